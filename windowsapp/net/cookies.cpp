#include "net/cookies.h"

#include <cstring>

#include "base/text.h"

namespace morvia::net {

namespace {

bool isCookieValueByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The value without surrounding double quotes; false when a byte is not
// allowed in a cookie value.
bool parseCookieValue(std::string_view raw, std::string& out) {
    if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    for (char c : raw) {
        if (!isCookieValueByte(c)) return false;
    }
    out.assign(raw);
    return true;
}

// HTTP's optional white space: blanks and tabs (plus line ends, as header
// values are trimmed by the HTTP layer).
std::string_view trimOws(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
    return s;
}

template <typename Fn>
void forEachPair(std::string_view line, Fn&& fn) {
    line = trimOws(line);
    while (!line.empty()) {
        const size_t semi = line.find(';');
        std::string_view part = trimOws(line.substr(0, semi));
        line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
        if (!part.empty()) fn(part);
    }
}

} // namespace

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isCookieName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

std::vector<Cookie> parseRequestCookies(const std::vector<std::string>& cookieLines) {
    std::vector<Cookie> out;
    for (const std::string& line : cookieLines) {
        forEachPair(line, [&](std::string_view part) {
            const size_t eq = part.find('=');
            const std::string_view name = trimOws(part.substr(0, eq));
            const std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            std::string value;
            if (!isCookieName(name) || !parseCookieValue(raw, value)) return;
            out.push_back({std::string(name), std::move(value)});
        });
    }
    return out;
}

std::vector<Cookie> parseSetCookies(const std::vector<std::string>& setCookieLines) {
    std::vector<Cookie> out;
    for (const std::string& line : setCookieLines) {
        std::string_view first = trimOws(line);
        first = trimOws(first.substr(0, first.find(';')));
        const size_t eq = first.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = trimOws(first.substr(0, eq));
        std::string value;
        if (!isCookieName(name) || !parseCookieValue(first.substr(eq + 1), value)) continue;
        out.push_back({std::string(name), std::move(value)});
    }
    return out;
}

std::vector<std::string> removeRequestCookie(const std::vector<std::string>& cookieLines, std::string_view name) {
    std::vector<std::string> out;
    for (const std::string& line : cookieLines) {
        std::string kept;
        forEachPair(line, [&](std::string_view part) {
            if (trimOws(part.substr(0, part.find('='))) == name) return;
            if (!kept.empty()) kept += "; ";
            kept.append(part);
        });
        if (!kept.empty()) out.push_back(std::move(kept));
    }
    return out;
}

std::optional<std::string> upsertRequestCookie(const std::vector<std::string>& cookieLines, std::string_view name,
                                               std::string_view value) {
    const std::string_view n = trimSpace(name);
    const std::string_view v = trimSpace(value);
    if (n.empty() || v.empty()) return std::nullopt;

    std::string line;
    bool placed = false;
    auto append = [&](std::string_view k, std::string_view val) {
        if (!line.empty()) line += "; ";
        line.append(k);
        line += '=';
        line.append(val);
    };
    for (const Cookie& c : parseRequestCookies(cookieLines)) {
        const std::string_view cname = trimSpace(c.name);
        if (cname.empty()) continue;
        if (cname == n) {
            if (!placed) append(n, v);
            placed = true;
            continue;
        }
        append(cname, trimSpace(c.value));
    }
    if (!placed) append(n, v);
    return line;
}

} // namespace morvia::net
