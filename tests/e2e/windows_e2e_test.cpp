// The real morvia-community.exe under Wine (tests/e2e/windows_client.h):
// its window, tray, second instance, automatic sign-in and incoming requests.
#include "e2e/windows_client.h"
#include "credentials/session_cookie.h"

namespace morvia {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

TEST_F(WindowsClient, WithoutARuntimeTheFailureSaysWhatIsMissing) {
    Client& c = start({}, /*withRuntime=*/false);
    HWND box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = windowOf(c.pid(), L"#32770", L"Morvia failed to start")) != nullptr; }))
        << home.log();
    const std::string text = dialogText(box);
    EXPECT_NE(text.find("the Microsoft Edge WebView2 Runtime is not installed"), std::string::npos) << text;
    EXPECT_NE(text.find("https://go.microsoft.com/fwlink/p/?LinkId=2124703"), std::string::npos) << text;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(c.exitWithin(15s), "exit status 1");
    EXPECT_TRUE(lockIsFree());
}

TEST_F(WindowsClient, WindowTrayAndSecondInstance) {
    Client& c = start();
    HWND window = nullptr;
    ASSERT_TRUE(waitFor([&] { return shown(window = mainWindow(c)); })) << home.log();
    // Centred as the placement rules compute for a 1920 x 1080 work area.
    RECT r{};
    GetWindowRect(window, &r);
    EXPECT_EQ((std::vector<long>{r.left, r.top, r.right - r.left, r.bottom - r.top}),
              (std::vector<long>{288, 108, 1344, 864}));
    ASSERT_TRUE(waitFor([&] { return home.runtime().find("navigate http://127.0.0.1:") != std::string::npos; }))
        << "the web view opens the proxy's bootstrap address: " << home.runtime();
    EXPECT_NE(home.runtime().find("/__desktop/bootstrap?token="), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return windowOf(c.pid(), L"MorviaCommunityTray") != nullptr; }));
    // Under Wine (no panel on this X server) the notification area is
    // Wine's standalone tray window; the client's icon is its child.
    HWND icon = nullptr;
    ASSERT_TRUE(waitFor([&] { return (icon = wineTrayIcon()) != nullptr; })) << "the icon is in the notification area";

    // A second start with --hidden ends at once, silently; without it, a
    // notice says so and closing it ends that process with 0.
    Client& hidden = start({"--hidden"});
    EXPECT_EQ(hidden.exitWithin(20s), "0");
    Client& third = start();
    HWND box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = windowOf(third.pid(), L"#32770", L"Morvia already running")) != nullptr; }));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(third.exitWithin(15s), "0");

    // The close button hides the window; the client stays.
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(waitFor([&] { return !shown(window); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(c.exitWithin(10ms)) << "still running";
    // A left click on the icon shows it again; Ctrl+W in the page hides it.
    clickIcon(icon, WM_LBUTTONDOWN, WM_LBUTTONUP);
    EXPECT_TRUE(waitFor([&] { return shown(window); })) << home.log();
    EXPECT_TRUE(runtimeCommand(window, "key 87 0 ctrl"));
    EXPECT_TRUE(waitFor([&] { return !shown(window); }));
    EXPECT_NE(home.runtime().find("key 87 handled=1"), std::string::npos);

    // The tray menu: Show, Hide, Start at sign-in, Uninstall, (separator), Quit.
    ASSERT_TRUE(pickFromTrayMenu(c, icon, 1)) << "Show Morvia";
    EXPECT_TRUE(waitFor([&] { return shown(window); }));
    ASSERT_TRUE(pickFromTrayMenu(c, icon, 2)) << "Hide Morvia";
    EXPECT_TRUE(waitFor([&] { return !shown(window); }));
    ASSERT_TRUE(pickFromTrayMenu(c, icon, 5)) << "Quit Morvia";
    EXPECT_EQ(c.exitWithin(20s), "0") << home.log();
    EXPECT_TRUE(waitFor([] { return wineTrayIcon() == nullptr; })) << "the icon is removed";
    EXPECT_TRUE(lockIsFree()) << "the single-instance mutex is gone with the process";
}

TEST_F(WindowsClient, SignsInByItselfAndAnIncomingRequestBringsTheWindowUp) {
    {
        // A community chosen earlier, its session expired, its sign-in
        // saved (through DPAPI, as the client saves it).
        test::EnvOverride appData("AppData", platform::pathToUtf8(home.roaming));
        test::EnvOverride base("MORVIA_PUBLIC_BASE_URL", site->url());
        test::EnvOverride domain("MORVIA_TENANT_BASE_DOMAIN", std::string(test::kTestBaseDomain) + ":" + port);
        test::EnvOverride mode("PELLMAR_DESKTOP_LOCAL_SERVER", "0");
        appController c;
        ASSERT_TRUE(c.loadSettings());
        ASSERT_TRUE(c.updateTenantSelection("club"));
        setSavedSession(c, "expired-session");
        ASSERT_TRUE(saveStoredLoginCredentials(c, "ann@example.com", "morvia-demo"));
    }
    Client& c = start({"--hidden"});
    ASSERT_TRUE(waitFor([&] { return home.logHas("] desktop auto login succeeded for tenant club"); }, 30s))
        << home.log();
    HWND window = nullptr;
    ASSERT_TRUE(waitFor([&] { return (window = mainWindow(c)) != nullptr; }));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(shown(window)) << "started hidden";

    auto queued = net::httpSend({"POST", "https://club.morvia.localhost:" + port + "/__demo/incoming",
                                 {{"Content-Type", "application/json"}},
                                 R"({"kind":"chat","sender_name":"Linus","room_name":"Kernel"})"},
                                {.timeout = 5s});
    ASSERT_TRUE(queued && queued->status == 200) << (queued ? queued->body : queued.error().message());
    EXPECT_TRUE(waitFor([&] { return shown(window); }, 30s)) << home.log();
    EXPECT_TRUE(waitFor([&] {
        const std::string r = home.runtime();
        return r.find("execute ") != std::string::npos && r.find("/chat") != std::string::npos;
    })) << "the page is sent to the chat: " << home.runtime();

    // The session ends: the same shutdown as a quit, finished before the
    // window procedure returns.
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_TRUE(home.logHas("] desktop session ending: shutting down")) << home.log();
    EXPECT_EQ(c.exitWithin(20s), "0");
    EXPECT_TRUE(lockIsFree());
    const auto settings = nlohmann::json::parse(test::readText(home.roaming / "morvia" / "chat.settings"), nullptr, false);
    EXPECT_FALSE(settings.is_discarded()) << "the settings file is whole";
    const std::string log = home.log();
    for (const char* secret : {"morvia-demo", "ann@example.com"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

} // namespace
} // namespace morvia
