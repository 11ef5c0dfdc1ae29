// The client's log: one time-stamped line per call, handed to the sink the
// application installs (the composition root writes it to
// <root>/windowsapp/morvia-windowsapp.log). Never logs identifiers,
// passwords or session values: callers pass only what may be read by anyone.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvia {

// Where log lines go. write() receives one whole line, line feed included;
// it is never called concurrently with itself (the log serialises writes).
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

// Makes `sink` the destination of every later line; null detaches it. Waits
// for a write in progress, so once setLogSink(nullptr) returns the previous
// sink receives nothing more and may be closed. Returns the previous sink.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// RFC 3339 at whole seconds: "2025-01-31T14:05:09+01:00", or "...Z" when
// `offsetSeconds` is zero. `local` holds the broken-down local time.
std::string formatRfc3339(const std::tm& local, long offsetSeconds);
// The current local time in that form.
std::string localTimestamp();

// "[time] message\n" as one write to the sink; nothing while no sink is
// installed. Control characters in `message` are escaped so every message
// stays one line. Callable from any thread; a failed write is ignored.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace morvia
