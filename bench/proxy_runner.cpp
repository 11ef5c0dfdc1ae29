// Headless proxy for load measurements: starts the real desktop proxy in
// local mode in front of --upstream URL (settings in the usual per-user
// folder; XDG_CONFIG_HOME moves it), prints one JSON line
//   {"url": "http://127.0.0.1:PORT", "cookie": "NAME=SECRET",
//    "bootstrap": "http://127.0.0.1:PORT/__desktop/bootstrap?token=..."}
// (the bootstrap address lets a browser take the web view's own path: it
// sets the access cookie once, then redirects)
// and serves until SIGTERM or SIGINT. With --proxy http://HOST:PORT its
// connections to the upstream go through that HTTP proxy (CONNECT), as the
// client's do with the same option.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "app/client.h"
#include "platform/files/paths.h"
#include "platform/net/network_proxy.h"
#include "proxy/desktop_proxy.h"
#include "state/controller.h"

int main(int argc, char** argv) {
    std::string upstream, via;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--upstream") == 0) upstream = argv[i + 1];
        if (std::strcmp(argv[i], "--proxy") == 0) via = argv[i + 1];
    }
    if (upstream.empty()) {
        std::fprintf(stderr, "usage: %s --upstream URL [--proxy http://HOST:PORT]\n", argv[0]);
        return 2;
    }
    if (!via.empty()) {
        if (auto st = morvia::platform::configureNetworkProxy({.explicitProxy = via}); !st) {
            std::fprintf(stderr, "%s\n", st.error().message().c_str());
            return 2;
        }
    }
    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    morvia::platform::setEnv("PELLMAR_DESKTOP_LOCAL_SERVER", "1");
    static morvia::DesktopClient client;
    morvia::appController& controller = client.state;
    if (auto st = controller.loadSettings(); !st) std::fprintf(stderr, "settings load failed: %s\n", st.error().message().c_str());
    auto proxy = morvia::proxy::startDesktopProxy(client.proxyLink, upstream);
    if (!proxy) {
        std::fprintf(stderr, "%s\n", proxy.error().message().c_str());
        return 1;
    }
    controller.setProxyURL(proxy->url);
    nlohmann::ordered_json line{{"url", proxy->url}, {"cookie", proxy->accessCookie}, {"bootstrap", proxy->bootstrapURL}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    proxy->shutdown();
    return 0;
}
