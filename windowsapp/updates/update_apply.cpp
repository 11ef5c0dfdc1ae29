#include "updates/update_apply.h"

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/system/install_place.h"

namespace morvia {

namespace fs = std::filesystem;

namespace {

constexpr char kHandOverFile[] = "apply-update.json";
constexpr char kFailureFile[] = "update-failed.json";
constexpr char kFailedVersionsFile[] = "update-failed-versions.txt";
// How long the helper waits for the client to end, and for the setup.
constexpr auto kClientEndLimit = std::chrono::minutes(2);

Status writeJson(const fs::path& file, const nlohmann::json& doc) {
    // Text that is not UTF-8 (an argument, an error's words) is written
    // with replacement characters rather than ending the process.
    return platform::writeFileAtomic(file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// `version` empty: the helper could not tell which update it was.
void noteFailure(const fs::path& folder, const std::string& version, const std::string& why) {
    (void)writeJson(folder / kFailureFile, {{"version", version}, {"why", why}});
    if (!version.empty()) std::ofstream(folder / kFailedVersionsFile, std::ios::app) << version << "\n";
}

std::string failureMessage(const std::string& version, const std::string& why) {
    return (version.empty() ? std::string("An update") : "The update to " + version) + " could not be installed (" +
           why + "). Morvia Community goes on with this version.";
}

// Member `name` of `doc` as text; errors name the file and the member.
Result<std::string> textMember(const nlohmann::json& doc, const char* file, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end()) return fail(fmt::format("{}: no \"{}\"", file, name));
    if (!it->is_string()) return fail(fmt::format("{}: \"{}\" is not text", file, name));
    return it->get<std::string>();
}

Result<nlohmann::json> jsonObject(std::string_view text, const char* file) {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return fail(fmt::format("{}: not JSON", file));
    if (!doc.is_object()) return fail(fmt::format("{}: not a JSON object", file));
    return doc;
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
    const fs::path folder = handOverFile.parent_path();
    auto read = parseUpdateHandOver(*text);
    std::error_code ec;
    fs::remove(handOverFile, ec);
    if (!read) {
        // Nothing in it is believed, not even its version: nothing runs.
        noteFailure(folder, "", read.error().message());
        return 2;
    }
    const UpdateHandOver& order = read->handOver;
    const fs::path& setup = order.setup;
    const std::string& version = order.version;
    const bool restart = order.restart;
    const std::vector<std::string>& arguments = order.arguments;
    const fs::path client = order.installFolder / platform::pathFromUtf8(read->executable);

    if (!platform::waitForProcessExit(order.clientPid, kClientEndLimit)) {
        noteFailure(folder, version, "the client did not end");
        return 3;
    }
    platform::ProcessOptions o;
    o.program = setup;
    o.args = {"/S", "/WAITFORCLIENT=60"};
    // /D= last and unquoted, though the folder holds spaces: NSIS reads it
    // only so, and a quoted one would install where the setup's default is.
    o.nsisInstallFolder = order.installFolder;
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

Result<UpdateHandOverFile> parseUpdateHandOver(std::string_view json) {
    constexpr char kName[] = "the hand-over file";
    auto doc = jsonObject(json, kName);
    if (!doc) return fail(doc.error());
    UpdateHandOverFile out;
    std::string setup, installFolder;
    for (auto [name, field] : {std::pair{"setup", &setup}, std::pair{"installFolder", &installFolder},
                               std::pair{"executable", &out.executable}, std::pair{"version", &out.handOver.version}}) {
        auto value = textMember(*doc, kName, name);
        if (!value) return fail(value.error());
        if (value->empty()) return fail(fmt::format("{}: \"{}\" is empty", kName, name));
        *field = std::move(*value);
    }
    // Only a name: the client is looked for in the install folder alone.
    const fs::path executable = platform::pathFromUtf8(out.executable);
    if (executable.filename() != executable || out.executable == "." || out.executable == "..") {
        return fail(fmt::format("{}: \"executable\" is not a file name", kName));
    }
    out.handOver.setup = platform::pathFromUtf8(setup);
    out.handOver.installFolder = platform::pathFromUtf8(installFolder);
    auto restart = doc->find("restart");
    if (restart == doc->end() || !restart->is_boolean()) {
        return fail(fmt::format("{}: \"restart\" is not true or false", kName));
    }
    out.handOver.restart = restart->get<bool>();
    auto pid = doc->find("clientPid");
    if (pid == doc->end() || !pid->is_number_integer()) {
        return fail(fmt::format("{}: \"clientPid\" is not a whole number", kName));
    }
    out.handOver.clientPid = pid->get<int64_t>();
    auto arguments = doc->find("arguments");
    if (arguments == doc->end() || !arguments->is_array()) {
        return fail(fmt::format("{}: \"arguments\" is not a list", kName));
    }
    for (const auto& a : *arguments) {
        if (!a.is_string()) return fail(fmt::format("{}: \"arguments\" holds something other than text", kName));
        out.handOver.arguments.push_back(a.get<std::string>());
    }
    return out;
}

Result<UpdateFailure> parseUpdateFailure(std::string_view json) {
    constexpr char kName[] = "the update's account";
    auto doc = jsonObject(json, kName);
    if (!doc) return fail(doc.error());
    auto version = textMember(*doc, kName, "version");
    if (!version) return fail(version.error());
    auto why = textMember(*doc, kName, "why");
    if (!why) return fail(why.error());
    return UpdateFailure{*version, failureMessage(*version, *why)};
}

Status handOverUpdate(const UpdateHandOver& handOver, const fs::path& updatesFolder) {
    auto exe = platform::executablePath();
    if (!exe) return fail(exe.error());
    if (auto st = platform::createDirectories(updatesFolder); !st) return fail(st.error());
    const fs::path helper = updatesFolder / platform::updateHelperName();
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
    auto failure = parseUpdateFailure(*text);
    if (failure) return *failure;
    return UpdateFailure{"", failureMessage("", "its account in " + platform::pathToUtf8(file) +
                                                    " could not be read: " + failure.error().message())};
}

bool updateFailedBefore(const fs::path& updatesFolder, const std::string& version) {
    std::ifstream in(updatesFolder / kFailedVersionsFile);
    for (std::string line; std::getline(in, line);) {
        if (line == version) return true;
    }
    return false;
}

} // namespace morvia
