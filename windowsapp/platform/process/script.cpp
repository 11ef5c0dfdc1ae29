#include "platform/process/script.h"

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/process/script_os.h"

namespace morvia::platform {

Status startDetachedScript(const std::filesystem::path& script, std::string_view text) {
    auto encoded = encodeScript(text);
    if (!encoded) return fail(encoded.error());
    auto interpreter = scriptInterpreter(script);
    if (!interpreter) return fail(interpreter.error()); // before anything is written
    if (auto st = writeFileAtomic(script, *encoded, 0600); !st) return st;
    ProcessOptions options = std::move(*interpreter);
    options.environment = environmentEntries();
    if (options.workingDirectory.empty()) options.workingDirectory = tempDir();
    // The script runs the uninstaller after the client has ended.
    options.endWithClient = false;
    auto started = startProcess(options);
    if (!started) return fail(started.error());
    return {}; // not waited for: the script outlives the client
}

} // namespace morvia::platform
