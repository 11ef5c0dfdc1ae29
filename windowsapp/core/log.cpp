#include "core/log.h"

#include <mutex>
#include <utility>

#include "base/text.h"
#include "core/escape.h"
#include "platform/system/local_time.h"

namespace morvia {

namespace {

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm); used to get
// the UTC offset from two broken-down times without timegm, which mingw lacks.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long secondsOf(const std::tm& t) {
    return daysFromCivil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

} // namespace

std::string formatRfc3339(const std::tm& local, long offsetSeconds) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (offsetSeconds == 0) return out + "Z";
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    return out + fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

std::string localTimestamp() {
    std::tm local{};
    std::tm utc{};
    platform::breakDownTime(std::time(nullptr), local, utc);
    return formatRfc3339(local, static_cast<long>(secondsOf(local) - secondsOf(utc)));
}

namespace {

// Guards the sink and orders writes: a line is written whole or not at all,
// and detaching waits for the line in progress.
std::mutex sinkMu;
std::shared_ptr<LogSink> currentSink;

} // namespace

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMu);
    return std::exchange(currentSink, std::move(sink));
}

void logLine(std::string_view message) {
    // Messages carry text from the site and from pages (names, error texts);
    // escaping control bytes keeps every message on its own single line.
    const std::string line = fmt::format("[{}] {}\n", localTimestamp(), escapeControlCharacters(message));
    std::lock_guard lock(sinkMu);
    if (currentSink) currentSink->write(line);
}

} // namespace morvia
