// Downloads: safe names, reserved files, and the client's side of a
// download the web view carries out (where it goes, and the notification
// when it is done). The file itself is never opened or run: the
// notification's action opens the folder.
#include "shell/downloads.h"

#include <cctype>
#include <utility>

#include "core/log.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/external.h"
#include "platform/tray/tray.h"
#include "state/controller.h"

namespace morvia {
namespace {

constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtensionBytes = 16;

// The byte length of the UTF-8 sequence starting at `text[at]`, or 0 when
// it is not a valid one.
size_t utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t n = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    else return 0;
    if (at + n > text.size()) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if (n == 3 && lead == 0xE0 && byte(at + 1) < 0xA0) return 0;
    if (n == 3 && lead == 0xED && byte(at + 1) >= 0xA0) return 0;
    if (n == 4 && lead == 0xF0 && byte(at + 1) < 0x90) return 0;
    if (n == 4 && lead == 0xF4 && byte(at + 1) >= 0x90) return 0;
    return n;
}

// `text` cut to at most `limit` bytes without splitting a character (the
// text is valid UTF-8 by then).
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool reservedDeviceName(std::string_view stem) {
    std::string upper;
    for (char ch : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const char* name : {"CON", "PRN", "AUX", "NUL"}) {
        if (upper == name) return true;
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// Splits at the last dot that is not the first character: ("report", ".txt").
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

} // namespace

std::string safeDownloadName(std::string_view suggested) {
    if (const size_t slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string name;
    for (size_t at = 0; at < suggested.size();) {
        const size_t n = utf8Length(suggested, at);
        if (n == 0) {
            name += '_';
            ++at;
            continue;
        }
        const unsigned char ch = static_cast<unsigned char>(suggested[at]);
        if (n == 1 && (ch < 0x20 || ch == 0x7F || std::string_view("<>:\"|?*").find(static_cast<char>(ch)) !=
                                                        std::string_view::npos)) {
            name += '_';
        } else {
            name.append(suggested.substr(at, n));
        }
        at += n;
    }
    const size_t first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty()) return "download";

    const auto [stem, extension] = splitExtension(name);
    const std::string prefix = reservedDeviceName(stem) ? "_" : "";
    if (prefix.size() + name.size() <= kMaxNameBytes) return prefix + name;
    if (extension.size() > kMaxExtensionBytes) {
        return prefix + std::string(cutAtCharacter(name, kMaxNameBytes - prefix.size()));
    }
    return prefix + std::string(cutAtCharacter(stem, kMaxNameBytes - prefix.size() - extension.size())) +
           std::string(extension);
}

Result<std::filesystem::path> reserveDownloadFile(const std::filesystem::path& folder, std::string_view name) {
    if (auto st = platform::createDirectories(folder); !st) return fail(st.error());
    const auto [stem, extension] = splitExtension(name);
    for (int n = 0; n < 10000; ++n) {
        const std::string candidate =
            n == 0 ? std::string(name) : std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
        const auto path = folder / platform::pathFromUtf8(candidate);
        auto created = platform::createNewFile(path);
        if (!created) return fail(created.error());
        if (*created) return path;
    }
    return fail("every name for " + std::string(name) + " is taken");
}

Result<std::filesystem::path> appController::reserveDownload(std::string_view suggestedName) {
    auto folder = platform::downloadsFolder();
    if (!folder) {
        logf("download refused: {}", folder.error());
        return fail(folder.error());
    }
    auto file = reserveDownloadFile(*folder, safeDownloadName(suggestedName));
    if (!file) logf("download refused: {}", file.error());
    return file;
}

void appController::downloadFinished(const std::filesystem::path& file, const Status& result) {
    const std::string name = platform::pathToUtf8(file.filename());
    if (!result) {
        // What was written of it is no use; the name is free again.
        (void)platform::removeFile(file);
        logf("download of {} failed: {}", name, result.error());
        return;
    }
    logf("download saved: {}", name);
    std::shared_ptr<platform::Tray> t;
    {
        std::shared_lock lock(mu);
        t = tray;
    }
    if (!t) return;
    const auto folder = file.parent_path();
    const auto showIt = [folder] {
        if (auto st = platform::showFolder(folder); !st) logf("downloads folder not shown: {}", st.error());
    };
    if (auto st = t->notify("Downloaded " + name, "Saved in " + platform::pathToUtf8(folder), showIt); !st) {
        logf("download notification failed: {}", st.error());
    }
}

} // namespace morvia
