#include "platform/system/signature.h"

#include <fstream>

#include "base/text.h"

namespace morvia::platform {

namespace {

// One DER length at `at` (short or long form, at most 4 bytes); advances.
std::optional<size_t> derLength(std::string_view der, size_t& at) {
    if (at >= der.size()) return std::nullopt;
    const auto first = static_cast<unsigned char>(der[at++]);
    if (first < 0x80) return first;
    const size_t count = first & 0x7f;
    if (count == 0 || count > 4 || at + count > der.size()) return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[at++]);
    if (length < 0x80) return std::nullopt; // not the shortest form: not DER
    return length;
}

// A non-negative INTEGER at `at` as exactly `half` bytes, big-endian.
std::optional<std::string> derUnsigned(std::string_view der, size_t& at, size_t half) {
    if (at >= der.size() || der[at++] != 0x02) return std::nullopt;
    auto length = derLength(der, at);
    if (!length || *length == 0 || at + *length > der.size()) return std::nullopt;
    std::string_view value = der.substr(at, *length);
    at += *length;
    if (static_cast<unsigned char>(value[0]) & 0x80) return std::nullopt; // negative
    // One leading zero only where the next byte's top bit is set.
    if (value.size() > 1 && value[0] == 0 && !(static_cast<unsigned char>(value[1]) & 0x80)) return std::nullopt;
    if (value.size() > 1 && value[0] == 0) value.remove_prefix(1);
    if (value.size() > half) return std::nullopt;
    return std::string(half - value.size(), '\0') + std::string(value);
}

} // namespace

std::optional<std::string> pemBody(std::string_view pem, std::string_view label) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const size_t from = pem.find(begin);
    if (from == std::string_view::npos) return std::nullopt;
    const size_t to = pem.find(end, from + begin.size());
    if (to == std::string_view::npos) return std::nullopt;
    std::string text;
    for (char c : pem.substr(from + begin.size(), to - from - begin.size())) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text += c;
    }
    return base64Decode(text);
}

std::optional<std::string> derSignatureToRaw(std::string_view der, size_t half) {
    size_t at = 0;
    if (der.empty() || der[at++] != 0x30) return std::nullopt;
    auto length = derLength(der, at);
    if (!length || at + *length != der.size()) return std::nullopt;
    auto r = derUnsigned(der, at, half);
    if (!r) return std::nullopt;
    auto s = derUnsigned(der, at, half);
    if (!s || at != der.size()) return std::nullopt;
    return *r + *s;
}

std::optional<std::string> p256PointOfPublicKey(std::string_view spki) {
    // SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING 04 X Y }:
    // for this one curve the encoding is fixed up to the point.
    static constexpr unsigned char kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                                0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01,
                                                0x07, 0x03, 0x42, 0x00, 0x04};
    const std::string_view prefix(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
    if (spki.size() != prefix.size() + 64 || !spki.starts_with(prefix)) return std::nullopt;
    return std::string(spki.substr(prefix.size()));
}

Result<std::string> sha256OfFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("could not read " + file.string());
    auto digest = startSha256();
    if (!digest) return fail(digest.error());
    std::string piece(256 * 1024, '\0');
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (in.gcount() > 0) (*digest)->update(std::string_view(piece.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) return fail("could not read " + file.string());
    return (*digest)->finish();
}

} // namespace morvia::platform
