#include "platform/script.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace morvia::platform {

ScriptLanguage nativeScriptLanguage() { return ScriptLanguage::posixShell; }
std::string_view nativeScriptExtension() { return "sh"; }
std::string_view uninstallerFileName() { return "morvia-uninstall"; }

Status startDetachedScript(const std::filesystem::path& script, std::string_view text) {
    if (auto st = writeFileAtomic(script, text, 0600); !st) return st;
    ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {pathToUtf8(script)};
    options.environment = environmentEntries();
    options.workingDirectory = tempDir();
    auto started = startProcess(options);
    if (!started) return fail(started.error());
    return {}; // not waited for: the script outlives the client
}

} // namespace morvia::platform
