// Shared pieces of the libFuzzer targets: a property check that stops the
// run with a readable message (libFuzzer then saves the input as a crash),
// and the line splitting most targets use to cut one input into fields.
// Single-threaded unless a target says otherwise.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::fuzz {

// The input as text (any bytes, NUL included).
inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Text with control bytes and non-ASCII shown as \xNN, for failure messages.
inline std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

[[noreturn]] inline void propertyFailed(const char* expr, const char* file, int line, const std::string& detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, expr, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Checks a property of the code under test; on failure prints `detail`
// (a std::string expression, evaluated only then) and aborts.
#define FUZZ_CHECK(cond, detail)                                                            \
    do {                                                                                   \
        if (!(cond)) ::morvia::fuzz::propertyFailed(#cond, __FILE__, __LINE__, (detail));  \
    } while (0)

// Splits at "\n" into exactly `fields` parts: the first fields-1 lines and
// everything after them (which may hold further line feeds). Missing lines
// are empty.
inline std::vector<std::string_view> splitFields(std::string_view text, size_t fields) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < fields) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            text = {};
            continue;
        }
        out.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    out.push_back(text);
    return out;
}

// Every line of `text` ("\n"-separated; a final empty line is kept).
inline std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        const size_t nl = text.find('\n');
        out.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

} // namespace morvia::fuzz
