// Which proxy setting is in force, decided from the places that can give
// one, highest first: the administrator's policy, the command line's
// --proxy, the settings file's "proxy", and otherwise the system's own
// settings. Only the choice is made here (pure, any thread); whether the
// chosen value parses, and what happens when it does not, is the network
// layer's (platform/net/network_proxy.h) and start-up's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvia {

enum class ProxySettingSource { policy, commandLine, settings, system };

struct ProxySetting {
    // The chosen value without surrounding white space; "" when the
    // system's settings apply (nothing given, or a blank value chosen).
    std::string value;
    ProxySettingSource source = ProxySettingSource::system;
    // A --proxy was given but a policy decides (the log says it is ignored).
    bool commandLineIgnored = false;

    bool operator==(const ProxySetting&) const = default;
};

// The log's name of a source: "the policy", "the command line", "the
// settings", "the system's settings".
std::string_view proxySettingSourceName(ProxySettingSource source);

// The value of "--proxy=X" or "--proxy X", if given (the first one).
std::optional<std::string> proxyArgument(const std::vector<std::string>& arguments);

// A present policy decides even when blank (the system's settings then), and
// a present command-line value, blank included, hides the settings file's.
ProxySetting chooseProxySetting(const std::optional<std::string>& policy,
                                const std::optional<std::string>& commandLine,
                                const std::optional<std::string>& settings);

} // namespace morvia
