#include "app/update_apply.h"

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"

namespace morvia {

namespace fs = std::filesystem;

namespace {

constexpr char kHandOverFile[] = "apply-update.json";
constexpr char kFailureFile[] = "update-failed.json";
constexpr char kFailedVersionsFile[] = "update-failed-versions.txt";
#ifdef _WIN32
constexpr char kHelperName[] = "morvia-update.exe";
#else
constexpr char kHelperName[] = "morvia-update";
#endif
// How long the helper waits for the client to end, and for the setup.
constexpr auto kClientEndLimit = std::chrono::minutes(2);

Status writeJson(const fs::path& file, const nlohmann::json& doc) {
    return platform::writeFileAtomic(file, doc.dump(2) + "\n");
}

void noteFailure(const fs::path& folder, const std::string& version, const std::string& why) {
    (void)writeJson(folder / kFailureFile, {{"version", version}, {"why", why}});
    std::ofstream(folder / kFailedVersionsFile, std::ios::app) << version << "\n";
}

// Starts the client at `exe` with `arguments`, not tied to the helper.
void startClient(const fs::path& exe, const std::vector<std::string>& arguments) {
    platform::ProcessOptions o;
    o.program = exe;
    o.args = arguments;
    o.environment = platform::environmentEntries();
    o.workingDirectory = exe.parent_path();
    o.endWithClient = false;
    (void)platform::startProcess(o);
}

int runHelper(const fs::path& handOverFile) {
    auto text = platform::readFile(handOverFile);
    if (!text) return 2;
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return 2;
    const fs::path folder = handOverFile.parent_path();
    const fs::path setup = platform::pathFromUtf8(doc.value("setup", ""));
    const fs::path installFolder = platform::pathFromUtf8(doc.value("installFolder", ""));
    const std::string version = doc.value("version", "");
    const bool restart = doc.value("restart", false);
    std::vector<std::string> arguments;
    for (const auto& a : doc.value("arguments", nlohmann::json::array())) {
        if (a.is_string()) arguments.push_back(a.get<std::string>());
    }
    const fs::path client = installFolder / fs::path(doc.value("executable", "")).filename();
    std::error_code ec;
    fs::remove(handOverFile, ec);

    if (!platform::waitForProcessExit(doc.value("clientPid", int64_t{0}), kClientEndLimit)) {
        noteFailure(folder, version, "the client did not end");
        return 3;
    }
    platform::ProcessOptions o;
    o.program = setup;
    // /D= comes last and unquoted, as NSIS reads it.
    o.args = {"/S", "/WAITFORCLIENT=60", "/D=" + platform::pathToUtf8(installFolder)};
    o.environment = platform::environmentEntries();
    o.workingDirectory = folder;
    o.endWithClient = false;
    auto started = platform::startProcess(o);
    if (!started) {
        noteFailure(folder, version, "the setup could not start: " + started.error().message());
    } else if (auto ended = (*started)->wait(); !ended) {
        noteFailure(folder, version, "the setup ended with " + ended.error().message());
    } else {
        fs::remove(setup, ec); // applied: the download is no longer needed
        if (restart) startClient(client, arguments);
        return 0;
    }
    // The old copy is whole: it goes on.
    if (restart) startClient(client, arguments);
    return 1;
}

} // namespace

Status handOverUpdate(const UpdateHandOver& handOver, const fs::path& updatesFolder) {
    auto exe = platform::executablePath();
    if (!exe) return fail(exe.error());
    if (auto st = platform::createDirectories(updatesFolder); !st) return fail(st.error());
    const fs::path helper = updatesFolder / kHelperName;
    std::error_code ec;
    fs::copy_file(*exe, helper, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("could not make the update helper " + platform::pathToUtf8(helper) + ": " + ec.message());
    nlohmann::json arguments = nlohmann::json::array();
    for (const auto& a : handOver.arguments) arguments.push_back(a);
    const fs::path file = updatesFolder / kHandOverFile;
    if (auto st = writeJson(file, {{"setup", platform::pathToUtf8(handOver.setup)},
                                   {"installFolder", platform::pathToUtf8(handOver.installFolder)},
                                   {"executable", platform::pathToUtf8(exe->filename())},
                                   {"version", handOver.version},
                                   {"restart", handOver.restart},
                                   {"arguments", arguments},
                                   {"clientPid", handOver.clientPid}});
        !st) {
        return fail(st.error());
    }
    platform::ProcessOptions o;
    o.program = helper;
    o.args = {"--apply-update", platform::pathToUtf8(file)};
    o.environment = platform::environmentEntries();
    o.workingDirectory = updatesFolder;
    o.hideWindow = true;
    o.endWithClient = false; // it outlives the client on purpose
    auto started = platform::startProcess(o);
    if (!started) return fail(started.error());
    return {};
}

std::optional<int> runUpdateHelperIfAsked(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2 || arguments[0] != "--apply-update") return std::nullopt;
    return runHelper(platform::pathFromUtf8(arguments[1]));
}

std::optional<UpdateFailure> takeUpdateFailure(const fs::path& updatesFolder) {
    const fs::path file = updatesFolder / kFailureFile;
    auto text = platform::readFile(file);
    if (!text) return std::nullopt;
    std::error_code ec;
    fs::remove(file, ec);
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    UpdateFailure failure{doc.value("version", ""), ""};
    failure.message = "The update to " + failure.version + " could not be installed (" + doc.value("why", "") +
                      "). Morvia Community goes on with this version.";
    return failure;
}

bool updateFailedBefore(const fs::path& updatesFolder, const std::string& version) {
    std::ifstream in(updatesFolder / kFailedVersionsFile);
    for (std::string line; std::getline(in, line);) {
        if (line == version) return true;
    }
    return false;
}

} // namespace morvia
