#include "platform/system/policy_store.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/files/paths.h"

namespace morvia::platform {

namespace {

constexpr char kPolicyFile[] = "/etc/morvia/policies.json";
// More than any set of these policies needs; a bigger file is not read.
constexpr std::streamoff kPolicyFileLimit = 64 * 1024;

Result<PolicySource> readPolicyFile(const std::string& path) {
    PolicySource source{path, {}};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return source;
        return fail(Error::fromErrno("could not read " + path, errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (text.tellp() > kPolicyFileLimit) return fail(path + ": larger than 64 KiB");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        return fail(path + ": not JSON: " + e.what());
    }
    if (!doc.is_object()) return fail(path + ": not a JSON object");
    for (const auto& [name, value] : doc.items()) {
        PolicyEntry entry{name, UnreadablePolicyValue{std::string(value.type_name())}};
        if (value.is_string()) entry.value = value.get<std::string>();
        else if (value.is_boolean()) entry.value = value.get<bool>();
        else if (value.is_number_integer()) entry.value = value.get<int64_t>();
        source.entries.push_back(std::move(entry));
    }
    return source;
}

} // namespace

std::vector<Result<PolicySource>> readPolicySources() {
    std::string path = getEnv("MORVIA_POLICY_FILE");
    if (path.empty()) path = kPolicyFile;
    std::vector<Result<PolicySource>> out;
    out.push_back(readPolicyFile(path));
    return out;
}

} // namespace morvia::platform
