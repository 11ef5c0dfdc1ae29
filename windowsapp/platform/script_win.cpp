#include "platform/script.h"

#include "platform/paths.h"
#include "platform/script_os.h"
#include "platform/win_text.h"

namespace morvia::platform {

ScriptLanguage nativeScriptLanguage() { return ScriptLanguage::windowsCommand; }
std::string_view nativeScriptExtension() { return "cmd"; }
std::string_view uninstallerFileName() { return "unins000.exe"; }

Result<std::string> encodeScript(std::string_view text) {
    // In the console code page, so a path such as C:\Users\Jörg\... reaches
    // the commands as it is.
    auto encoded = toOemCodePage(text);
    if (!encoded) return fail("the uninstall script's paths cannot be written in the console code page");
    return std::move(*encoded);
}

ProcessOptions scriptInterpreter(const std::filesystem::path& script) {
    std::string shell = getEnv("ComSpec");
    if (shell.empty()) shell = "C:\\Windows\\System32\\cmd.exe";
    ProcessOptions options;
    options.program = pathFromUtf8(shell);
    options.args = {"/C", pathToUtf8(script)};
    options.hideWindow = true;
    return options;
}

} // namespace morvia::platform
