#include "shell/icons.h"

#include <mutex>

#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace morvia {

namespace {

void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

uint32_t bigEndian32(std::string_view s, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

} // namespace

Result<PngSize> readPngSize(std::string_view png) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (png.size() < 24) return fail("png: not enough data for the header");
    if (png.substr(0, 8) != signature) return fail("png: invalid format: not a PNG file");
    if (bigEndian32(png, 8) != 13 || png.substr(12, 4) != "IHDR") return fail("png: invalid format: missing IHDR");
    const uint32_t w = bigEndian32(png, 16);
    const uint32_t h = bigEndian32(png, 20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return fail("png: invalid format: bad dimensions");
    return PngSize{static_cast<int>(w), static_cast<int>(h)};
}

Result<std::string> buildICOFromPNG(std::string_view png, int width, int height) {
    if (png.empty()) return fail("style2.png was empty");
    if (width <= 0 || height <= 0) return fail("style2.png has invalid dimensions");
    std::string out;
    out.reserve(22 + png.size());
    put16(out, 0); // reserved
    put16(out, 1); // icon
    put16(out, 1); // one image
    out += static_cast<char>(width <= 255 ? width : 0);
    out += static_cast<char>(height <= 255 ? height : 0);
    out += '\0';    // palette size
    out += '\0';    // reserved
    put16(out, 1);  // colour planes
    put16(out, 32); // bits per pixel
    put32(out, static_cast<uint32_t>(png.size()));
    put32(out, 22); // data offset
    out.append(png);
    return out;
}

Result<std::filesystem::path> ensureStyle2IconFile(const std::filesystem::path& root) {
    // The tray and the window prepare the icon at the same time at start-up.
    static std::mutex mu;
    std::lock_guard lock(mu);
    const auto source = root / "media" / "style2.png";
    auto png = platform::readFile(source);
    if (!png) return failWrap(fmt::format("could not read {}", platform::pathToUtf8(source)), png.error());
    auto size = readPngSize(*png);
    if (!size) return failWrap(fmt::format("could not decode {}", platform::pathToUtf8(source)), size.error());
    auto ico = buildICOFromPNG(*png, size->width, size->height);
    if (!ico) return fail(ico.error());
    auto place = [&ico](const std::filesystem::path& target) -> Result<std::filesystem::path> {
        if (auto current = platform::readPrivateFile(target); !current || *current != *ico) {
            Status st = platform::createDirectories(target.parent_path());
            if (st) st = platform::writeFileAtomic(target, *ico, 0600);
            if (!st) {
                return failWrap(fmt::format("could not write {}", platform::pathToUtf8(target)), st.error());
            }
        }
        return target;
    };
    auto inRoot = place(root / "windowsapp" / "style2.ico");
    if (inRoot) return inRoot;
    // A read-only root (a system-wide install): the per-user state folder,
    // where the log goes too.
    if (auto state = platform::localStateDir()) {
        if (auto inState = place(*state / "morvia" / "style2.ico")) return inState;
    }
    return inRoot;
}

} // namespace morvia
