#include "core/log.h"

#include <chrono>

#include "core/controller.h"
#include "core/text.h"
#include "platform/paths.h"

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
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
#ifdef _WIN32
    localtime_s(&local, &now);
    gmtime_s(&utc, &now);
#else
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
#endif
    return formatRfc3339(local, static_cast<long>(secondsOf(local) - secondsOf(utc)));
}

Result<std::shared_ptr<platform::OutputFile>> openLogFile(const std::filesystem::path& root) {
    const auto dir = root / platform::pathFromUtf8(kLogDirName);
    if (auto st = platform::createDirectories(dir); !st) {
        return failWrap("could not prepare log directory", st.error());
    }
    const auto path = dir / platform::pathFromUtf8(kLogFileName);
    auto file = platform::openAppendFile(path);
    if (!file) return failWrap(fmt::format("could not open {}", platform::pathToUtf8(path)), file.error());
    return file;
}

void logLine(std::string_view message) {
    appController* c = activeController.load();
    if (c == nullptr || c->logger == nullptr) return;
    // Messages carry text from the site and from pages (names, error texts);
    // escaping control bytes keeps every message on its own single line.
    c->logger->write(fmt::format("[{}] {}\n", localTimestamp(), escapeControlCharacters(message)));
}

} // namespace morvia
