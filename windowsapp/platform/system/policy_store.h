// Where an administrator's policies for the client are kept, read as they
// are stored (the meaning of each value is state/policies.h's):
//
//   Windows: the values of HKLM\SOFTWARE\Policies\Morvia\Community (the
//            machine's, set by Group Policy, Intune or the MSI) and of the
//            same key under HKCU (the user's); REG_SZ is text, REG_DWORD a
//            number, any other type is reported as such.
//   Linux:   /etc/morvia/policies.json, one JSON object of the same names
//            (text, numbers, true/false), the machine's; there is no
//            user's. MORVIA_POLICY_FILE names another file (the tests';
//            Linux policies are a convenience, not a lock: a user can run
//            any other program anyway).
//
// Threading: any thread; nothing is cached (a policy changed meanwhile is
// read at the next start).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace morvia::platform {

// A value of a type the client does not read (REG_BINARY, a JSON array):
// named so the log can say what was there.
struct UnreadablePolicyValue {
    std::string type;
};

struct PolicyEntry {
    std::string name;
    std::variant<std::string, int64_t, bool, UnreadablePolicyValue> value;
};

struct PolicySource {
    // "HKLM\SOFTWARE\Policies\Morvia\Community", "/etc/morvia/policies.json".
    std::string where;
    std::vector<PolicyEntry> entries; // in the order stored
};

// The machine's policies, then the user's (the machine's win). A place that
// does not exist is an empty source; one that cannot be read, or a file
// that is not a JSON object, is an error naming it.
std::vector<Result<PolicySource>> readPolicySources();

} // namespace morvia::platform
