#include "platform/process/script.h"

#include <windows.h>

#include "platform/files/paths.h"
#include "platform/process/script_os.h"
#include "platform/win/win_text.h"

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

namespace {

// Whether cmd.exe reads `name` inside double quotes as the name and nothing
// else. Quotes make & | < > ( ) ^ and spaces literal, but not %...%
// (expanded even there), and a quote would end them.
bool safeInQuotes(std::wstring_view name) {
    for (wchar_t c : name) {
        if (c == L'%' || c == L'"' || c == L'!' || c < 0x20) return false;
    }
    return !name.empty();
}

} // namespace

Result<ProcessOptions> scriptInterpreter(const std::filesystem::path& script) {
    // The folder (which the user's name or a TEMP setting may fill with
    // anything, % included) never reaches cmd.exe's command line: cmd runs
    // in it and is given only the script's file name, which the client chose.
    const std::wstring name = script.filename().native();
    if (!safeInQuotes(name) || !script.has_parent_path()) {
        return fail("cmd.exe cannot be given the script " + pathToUtf8(script) + " safely");
    }
    std::string shell = getEnv("ComSpec");
    if (shell.empty()) shell = "C:\\Windows\\System32\\cmd.exe";
    ProcessOptions options;
    options.program = pathFromUtf8(shell);
    // /D: no AutoRun commands from the registry; /V:OFF: ! is no variable;
    // /S /C ""name"": cmd drops the outer pair of quotes and runs "name".
    options.rawArguments = "/D /V:OFF /S /C \"\"" + fromWide(name) + "\"\"";
    options.workingDirectory = script.parent_path();
    options.hideWindow = true;
    return options;
}

} // namespace morvia::platform
