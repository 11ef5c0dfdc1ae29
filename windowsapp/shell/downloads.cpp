// Downloads: safe names, reserved files, and the client's side of a
// download the web view carries out (where it goes, and the notification
// when it is done). The file itself is never opened or run: the
// notification's action opens the folder.
#include "shell/downloads.h"

#include <cctype>
#include <utility>

#include "base/text.h"
#include "communities/tenant.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/external.h"
#include "platform/window/message_box.h"
#include "platform/tray/tray.h"
#include "shell/shell_window.h"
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

// Characters that change how a name is shown without showing themselves:
// bidirectional embeddings, overrides and isolates (which can make
// "invoice\u202Efdp.exe" read as "invoiceexe.pdf"), zero-width spaces and
// joiners, the byte order mark, invisible operators and the soft hyphen.
// They are dropped, not replaced: a visible "_" would only add confusion.
bool invisibleFormatCharacter(char32_t cp) {
    return cp == 0x00AD || cp == 0x034F || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// The code point of the valid UTF-8 sequence of `n` bytes at `text[at]`.
char32_t codePointAt(std::string_view text, size_t at, size_t n) {
    const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    switch (n) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// Whether Windows takes `name` for a device: the part before the first dot,
// without trailing spaces, is one of its device names in any case
// ("CON.tar.gz", "nul .txt", "CONIN$"), COM and LPT also with a superscript
// digit ("COM\u00B9"). Checked on every platform: files travel.
bool reservedDeviceName(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper;
    for (char ch : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == device) return true;
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3"; // superscript 1, 2, 3
}

// Trailing dots and spaces go: Windows drops them, so "a.exe." and "a.exe"
// would be one file there.
void trimTrailingDotsAndSpaces(std::string& name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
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
        if (invisibleFormatCharacter(codePointAt(suggested, at, n))) {
            // dropped
        } else if (n == 1 && (ch < 0x20 || ch == 0x7F || std::string_view("<>:\"|?*").find(static_cast<char>(ch)) !=
                                                        std::string_view::npos)) {
            name += '_';
        } else {
            name.append(suggested.substr(at, n));
        }
        at += n;
    }
    const size_t first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    trimTrailingDotsAndSpaces(name);
    if (name.empty()) return "download";

    const auto [stem, extension] = splitExtension(name);
    const std::string prefix = reservedDeviceName(name) ? "_" : "";
    std::string out;
    if (prefix.size() + name.size() <= kMaxNameBytes) out = prefix + name;
    else if (extension.size() > kMaxExtensionBytes) out = prefix + std::string(cutAtCharacter(name, kMaxNameBytes - prefix.size()));
    else {
        out = prefix + std::string(cutAtCharacter(stem, kMaxNameBytes - prefix.size() - extension.size())) +
              std::string(extension);
    }
    // A cut can end on a dot or space again.
    trimTrailingDotsAndSpaces(out);
    return out;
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

Result<std::filesystem::path> ShellWindow::reserveDownload(std::string_view suggestedName, bool userGesture) {
    const std::string name = safeDownloadName(suggestedName);
    // A page's script (or a frame's) could otherwise fill the Downloads
    // folder without the user ever asking for a file.
    if (!userGesture || ++downloadsOnPage > kDownloadsPerPage) {
        const std::string question = communityHostLabel(state_.currentTenantSlug(), state_.site) +
                                     " wants to save \"" + name + "\" in your Downloads folder.\n\nSave it?";
        if (!platform::confirmMessageBox(hwnd.load(), "Download", question)) {
            logf("download of {} refused: the user said no", name);
            return fail("the user refused the download");
        }
    }
    auto folder = platform::downloadsFolder();
    if (!folder) {
        logf("download refused: {}", folder.error());
        return fail(folder.error());
    }
    auto file = reserveDownloadFile(*folder, name);
    if (!file) logf("download refused: {}", file.error());
    return file;
}

void ShellWindow::downloadFinished(const std::filesystem::path& file, const Status& result) {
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
