// Cookie and Set-Cookie parsing, the access-cookie removal and the session
// upsert the proxy applies to every request.
//
// Input: line 1 is a cookie name, line 2 a value, every further line one
// `Cookie` header line. All lines together are also read as `Cookie` lines
// and as `Set-Cookie` lines.
#include <algorithm>

#include "base/text.h"
#include "fuzz_support.h"
#include "net/cookies.h"

namespace {

using morvia::net::Cookie;
using morvia::fuzz::printable;

bool isValueByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool isValue(std::string_view v) { return std::all_of(v.begin(), v.end(), isValueByte); }

std::string show(const std::vector<Cookie>& cookies) {
    std::string out;
    for (const Cookie& c : cookies) out += "  [" + printable(c.name) + "] = [" + printable(c.value) + "]\n";
    return out;
}

std::string show(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "  " + printable(l) + "\n";
    return out;
}

bool same(const std::vector<Cookie>& a, const std::vector<Cookie>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Cookie& x, const Cookie& y) { return x.name == y.name && x.value == y.value; });
}

// One Cookie line holding `cookies`; a value with blanks at either end is
// quoted, as pairs are trimmed when read.
std::string joinPairs(const std::vector<Cookie>& cookies) {
    std::string line;
    for (const Cookie& c : cookies) {
        if (!line.empty()) line += "; ";
        const bool quote = !c.value.empty() && (c.value.front() == ' ' || c.value.back() == ' ');
        line += c.name + "=" + (quote ? "\"" + c.value + "\"" : c.value);
    }
    return line;
}

void checkParsers(const std::vector<std::string>& lines) {
    // Only pairs that keep to the grammar come out, and writing them again
    // as one Cookie line reads back the same.
    const auto cookies = morvia::net::parseRequestCookies(lines);
    for (const Cookie& c : cookies) {
        FUZZ_CHECK(morvia::net::isCookieName(c.name) && isValue(c.value), "lines:\n" + show(lines) + "parsed:\n" + show(cookies));
    }
    const auto again = morvia::net::parseRequestCookies({joinPairs(cookies)});
    FUZZ_CHECK(same(cookies, again), "lines:\n" + show(lines) + "parsed:\n" + show(cookies) + "written and read again:\n" + show(again));

    const auto set = morvia::net::parseSetCookies(lines);
    FUZZ_CHECK(set.size() <= lines.size(), "lines:\n" + show(lines) + "parsed:\n" + show(set));
    for (const Cookie& c : set) {
        FUZZ_CHECK(morvia::net::isCookieName(c.name) && isValue(c.value), "Set-Cookie lines:\n" + show(lines) + "parsed:\n" + show(set));
    }
}

void checkRemove(const std::vector<std::string>& lines, std::string_view name) {
    const auto kept = morvia::net::removeRequestCookie(lines, name);
    std::vector<Cookie> want;
    for (const Cookie& c : morvia::net::parseRequestCookies(lines)) {
        if (c.name != name) want.push_back(c);
    }
    const auto got = morvia::net::parseRequestCookies(kept);
    const std::string shown = "name: " + printable(name) + "\nlines:\n" + show(lines) + "kept lines:\n" + show(kept);
    FUZZ_CHECK(same(got, want), shown + "want:\n" + show(want) + "got:\n" + show(got));
    for (const std::string& line : kept) FUZZ_CHECK(!line.empty(), shown);
}

void checkUpsert(const std::vector<std::string>& lines, std::string_view name, std::string_view value) {
    const auto line = morvia::net::upsertRequestCookie(lines, name, value);
    const std::string_view n = morvia::trimSpace(name);
    const std::string_view v = morvia::trimSpace(value);
    const std::string shown = "name: " + printable(name) + "\nvalue: " + printable(value) + "\nlines:\n" + show(lines) +
                              "result: " + (line ? printable(*line) : std::string("(none)"));
    FUZZ_CHECK(line.has_value() == (!n.empty() && !v.empty()), shown);
    // A name or value outside the cookie grammar cannot be read back; the
    // proxy only upserts its own fixed name and stored session values.
    if (!line || !morvia::net::isCookieName(n) || !isValue(v)) return;

    // The first cookie of that name takes the value in its place, later ones
    // go, the others stay in order (values trimmed); appended when missing.
    std::vector<Cookie> want;
    bool placed = false;
    for (const Cookie& c : morvia::net::parseRequestCookies(lines)) {
        if (c.name == n) {
            if (!placed) want.push_back({std::string(n), std::string(v)});
            placed = true;
        } else {
            want.push_back({c.name, std::string(morvia::trimSpace(c.value))});
        }
    }
    if (!placed) want.push_back({std::string(n), std::string(v)});
    const auto got = morvia::net::parseRequestCookies({*line});
    FUZZ_CHECK(same(got, want), shown + "\nwant:\n" + show(want) + "got:\n" + show(got));
    FUZZ_CHECK(std::count_if(got.begin(), got.end(), [&](const Cookie& c) { return c.name == n; }) == 1, shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> all = morvia::fuzz::splitLines(morvia::fuzz::asText(data, size));
    checkParsers(all);
    const std::string name = all[0];
    const std::string value = all.size() > 1 ? all[1] : std::string();
    const std::vector<std::string> rest(all.begin() + std::min<size_t>(2, all.size()), all.end());
    checkRemove(rest, name);
    checkUpsert(rest, name, value);
    return 0;
}
