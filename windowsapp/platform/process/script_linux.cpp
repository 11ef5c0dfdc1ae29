#include "platform/process/script.h"

#include "platform/files/paths.h"
#include "platform/process/script_os.h"

namespace morvia::platform {

ScriptLanguage nativeScriptLanguage() { return ScriptLanguage::posixShell; }
std::string_view nativeScriptExtension() { return "sh"; }
std::string_view uninstallerFileName() { return "morvia-uninstall"; }

Result<std::string> encodeScript(std::string_view text) { return std::string(text); }

Result<ProcessOptions> scriptInterpreter(const std::filesystem::path& script) {
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {pathToUtf8(script)};
    return options;
}

} // namespace morvia::platform
