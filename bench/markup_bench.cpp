// Markup injection throughput on pages of several sizes (bytes per second
// of page processed, to compare with memory bandwidth).
#include <benchmark/benchmark.h>

#include <string>

#include "proxy/shell_markup.h"

namespace {

std::string page(size_t size) {
    std::string body = "<!doctype html><html><head><title>x</title></head><body>";
    while (body.size() + 20 < size) body += "<p>community news</p>";
    return body + "</body></html>";
}

void BM_InjectDesktopShellMarkup(benchmark::State& state) {
    const std::string html = page(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string out = morvia::proxy::injectDesktopShellMarkup(html);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_InjectDesktopShellMarkup)->Arg(1 << 10)->Arg(100 << 10)->Arg(4 << 20);

void BM_CopyOnly(benchmark::State& state) {
    const std::string html = page(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string out = html;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_CopyOnly)->Arg(100 << 10)->Arg(4 << 20);

} // namespace

BENCHMARK_MAIN();
