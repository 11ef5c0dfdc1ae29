// The precedence of the proxy settings (see proxy_setting.h).
#include "state/proxy_setting.h"

#include "base/text.h"

namespace morvia {

std::string_view proxySettingSourceName(ProxySettingSource source) {
    switch (source) {
    case ProxySettingSource::policy: return "the policy";
    case ProxySettingSource::commandLine: return "the command line";
    case ProxySettingSource::settings: return "the settings";
    case ProxySettingSource::system: break;
    }
    return "the system's settings";
}

std::optional<std::string> proxyArgument(const std::vector<std::string>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view a = trimSpace(arguments[i]);
        if (a.starts_with("--proxy=")) return std::string(a.substr(8));
        if (a == "--proxy" && i + 1 < arguments.size()) return arguments[i + 1];
    }
    return std::nullopt;
}

ProxySetting chooseProxySetting(const std::optional<std::string>& policy,
                                const std::optional<std::string>& commandLine,
                                const std::optional<std::string>& settings) {
    ProxySetting out;
    std::optional<std::string> chosen;
    if (policy) {
        // The administrator's choice comes before the user's own.
        out.commandLineIgnored = commandLine.has_value();
        chosen = policy;
        out.source = ProxySettingSource::policy;
    } else if (commandLine) {
        chosen = commandLine;
        out.source = ProxySettingSource::commandLine;
    } else {
        chosen = settings;
        out.source = ProxySettingSource::settings;
    }
    if (chosen) out.value = std::string(trimSpace(*chosen));
    if (out.value.empty()) out.source = ProxySettingSource::system;
    return out;
}

} // namespace morvia
