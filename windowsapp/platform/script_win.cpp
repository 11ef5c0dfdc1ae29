#include "platform/script.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/win_text.h"

namespace morvia::platform {

ScriptLanguage nativeScriptLanguage() { return ScriptLanguage::windowsCommand; }
std::string_view nativeScriptExtension() { return "cmd"; }
std::string_view uninstallerFileName() { return "unins000.exe"; }

Status startDetachedScript(const std::filesystem::path& script, std::string_view text) {
    // In the console code page, so a path such as C:\Users\Jörg\... reaches
    // the commands as it is.
    const auto encoded = toOemCodePage(text);
    if (!encoded) return fail("the uninstall script's paths cannot be written in the console code page");
    if (auto st = writeFileAtomic(script, *encoded, 0600); !st) return st;
    std::string shell = getEnv("ComSpec");
    if (shell.empty()) shell = "C:\\Windows\\System32\\cmd.exe";
    ProcessOptions options;
    options.program = pathFromUtf8(shell);
    options.args = {"/C", pathToUtf8(script)};
    options.hideWindow = true;
    options.environment = environmentEntries();
    options.workingDirectory = tempDir();
    auto started = startProcess(options);
    if (!started) return fail(started.error());
    return {}; // not waited for: the script outlives the client
}

} // namespace morvia::platform
