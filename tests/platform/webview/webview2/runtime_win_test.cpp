// Where the host finds the WebView2 runtime, under Wine: copies of the
// stand-in runtime (tests/support/webview2_standin) put where a real one
// would be, the registry written as EdgeUpdate writes it, and the runtime's
// entry point asked as the loader asks it (the stand-in records its own
// path, the running-instance check and the runtime type). Each case is a
// fresh process (the test child in "webview" mode, copied where it must sit
// beside a runtime): a loaded runtime stays loaded, as with the real one.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/text.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/webview/webview2/runtime_win.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClientState[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kClients[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

fs::path standinDll() {
    return platform::pathFromUtf8(std::string("Z:") + MORVIA_WEBVIEW2_STANDIN_DIR) / "EBWebView" / "x64" /
           "EmbeddedBrowserWebView.dll";
}

// A runtime folder: `folder`\EBWebView\x64\EmbeddedBrowserWebView.dll.
void placeRuntime(const fs::path& folder) {
    fs::create_directories(folder / "EBWebView" / "x64");
    fs::copy_file(standinDll(), folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll",
                  fs::copy_options::overwrite_existing);
}

// A REG_SZ value in EdgeUpdate's 32-bit registry view; the key goes at the
// end of the test.
struct RegistryValue {
    HKEY hive;
    const wchar_t* key;
    RegistryValue(HKEY h, const wchar_t* k, const wchar_t* name, const std::wstring& value) : hive(h), key(k) {
        HKEY opened = nullptr;
        EXPECT_EQ(RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &opened,
                                  nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(opened);
    }
    ~RegistryValue() { RegDeleteKeyExW(hive, key, KEY_WOW64_32KEY, 0); }
};

TEST(WebView2Runtime, VersionsAreFourWholeNumbers) {
    EXPECT_EQ(platform::parseRuntimeVersion(L"120.0.2210.91"), (std::vector<unsigned long>{120, 0, 2210, 91}));
    for (const wchar_t* bad : {L"", L"120.0.2210", L"120.0.2210.91.1", L"120.0.x.91", L"Application", L"1..2.3",
                               L"120.0.2210.91 "}) {
        EXPECT_EQ(platform::parseRuntimeVersion(bad), std::nullopt) << platform::pathToUtf8(bad);
    }
}

// Each place the loader looks, alone: which DLL is started, as which
// runtime type; a runtime too old or none at all is refused with what to do.
TEST(WebView2Runtime, FoundWhereTheLoaderLooksAndStartedAsItsKind) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<std::vector<std::shared_ptr<void>>()> arrange; // what stays until the case ends
        fs::path dll;         // expected to be loaded; empty: refused
        int runtimeType = 0;
        std::vector<std::string> says; // the refusal's words
        std::optional<std::string> variable = std::nullopt; // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
        std::optional<fs::path> besideExe = std::nullopt;   // the child runs from this folder
    };
    const auto value = [](HKEY hive, const wchar_t* key, const wchar_t* name, const fs::path& folder) {
        return std::static_pointer_cast<void>(std::make_shared<RegistryValue>(hive, key, name, folder.wstring()));
    };
    const fs::path hklm = dir / "hklm" / "120.0.2210.91";
    const fs::path hkcu = dir / "hkcu" / "121.0.2277.83";
    const fs::path clients = dir / "clients";
    const fs::path old = dir / "old" / "85.0.564.40";
    const fs::path app = dir / "app";
    for (const auto& folder : {hklm, hkcu, clients / "119.0.2151.58", old}) placeRuntime(folder);
    const std::vector<Case> cases{
        {"Evergreen per machine",
         [&] { return std::vector{value(HKEY_LOCAL_MACHINE, kClientState, L"EBWebView", hklm)}; },
         hklm / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 0, {}},
        {"Evergreen per user",
         [&] { return std::vector{value(HKEY_CURRENT_USER, kClientState, L"EBWebView", hkcu)}; },
         hkcu / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 0, {}},
        {"per machine before per user",
         [&] {
             return std::vector{value(HKEY_LOCAL_MACHINE, kClientState, L"EBWebView", hklm),
                                value(HKEY_CURRENT_USER, kClientState, L"EBWebView", hkcu)};
         },
         hklm / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 0, {}},
        {"per machine too old, per user new enough",
         [&] {
             return std::vector{value(HKEY_LOCAL_MACHINE, kClientState, L"EBWebView", old),
                                value(HKEY_CURRENT_USER, kClientState, L"EBWebView", hkcu)};
         },
         hkcu / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 0, {}},
        {"only the Clients values",
         [&] {
             return std::vector{value(HKEY_CURRENT_USER, kClients, L"pv", L"119.0.2151.58"),
                                value(HKEY_CURRENT_USER, kClients, L"location", clients)};
         },
         clients / "119.0.2151.58" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 0, {}},
        {"a Fixed Version folder by variable, before the installed one",
         [&] { return std::vector{value(HKEY_CURRENT_USER, kClientState, L"EBWebView", hkcu)}; },
         standinDll(), 1, {}, std::string("Z:") + MORVIA_WEBVIEW2_STANDIN_DIR},
        {"a Fixed Version folder beside the executable, before the installed one",
         [&] {
             placeRuntime(app / "WebView2");
             return std::vector{value(HKEY_CURRENT_USER, kClientState, L"EBWebView", hkcu)};
         },
         app / "WebView2" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 1, {}, std::nullopt, app},
        {"too old",
         [&] { return std::vector{value(HKEY_CURRENT_USER, kClientState, L"EBWebView", old)}; },
         {}, 0,
         {"the WebView2 Runtime found (85.0.564.40, HKCU ClientState EBWebView) is older than 86.0.616.0, the "
          "oldest this client works with. Update the Microsoft Edge WebView2 Runtime",
          "https://go.microsoft.com/fwlink/p/?LinkId=2124703"}},
        {"none", [] { return std::vector<std::shared_ptr<void>>{}; }, {}, 0,
         {"the Microsoft Edge WebView2 Runtime is not installed", "https://go.microsoft.com/fwlink/p/?LinkId=2124703"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = dir / fmt::format("runtime-{}.log", ++n);
        const fs::path out = dir / fmt::format("child-{}.txt", n);
        const auto held = c.arrange();
        platform::ProcessOptions o;
        o.program = c.besideExe ? *c.besideExe / "probe.exe" : test::testChildPath();
        if (c.besideExe) fs::copy_file(test::testChildPath(), o.program, fs::copy_options::overwrite_existing);
        for (const auto& entry : platform::environmentEntries()) {
            if (!entry.starts_with("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=")) o.environment.push_back(entry);
        }
        o.environment.push_back("MORVIA_CHILD_MODE=webview");
        o.environment.push_back("MORVIA_WEBVIEW2_STANDIN_LOG=" + platform::pathToUtf8(log));
        o.environment.push_back("LOCALAPPDATA=" + platform::pathToUtf8(dir / "local"));
        if (c.variable) o.environment.push_back("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=" + *c.variable);
        {
            auto output = platform::openAppendFile(out).value();
            o.outputHandle = output->nativeHandle();
            auto child = platform::startProcess(o);
            ASSERT_TRUE(child) << child.error().message();
            (void)(*child)->wait(); // its output says how it went
        }
        const std::string said = test::readText(out);
        if (c.dll.empty()) {
            EXPECT_TRUE(said.starts_with("refused: ")) << said;
            for (const auto& words : c.says) EXPECT_NE(said.find(words), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(said, "created\n");
        std::ifstream in(log);
        std::string environment, loaded;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("environment ")) environment = line;
            if (line.starts_with("runtime-dll ")) loaded = line.substr(12);
        }
        EXPECT_TRUE(environment.starts_with(
            "environment check-running=1 runtime-type=" + std::to_string(c.runtimeType) + " "))
            << environment;
        // The log writes a backslash as two; either slash may name a folder.
        const auto normal = [](std::string path) {
            std::string outPath;
            for (size_t i = 0; i < path.size(); ++i) {
                if (path.compare(i, 2, "\\\\") == 0) ++i;
                outPath += path[i] == '/' || path[i] == '\\' ? '\\' : path[i];
            }
            return toLowerAscii(outPath);
        };
        EXPECT_EQ(normal(loaded), normal(platform::pathToUtf8(c.dll)));
    }
}

} // namespace
} // namespace morvia
