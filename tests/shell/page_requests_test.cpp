#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <utility>

#include "shell/page_requests.h"
#include "support/shell_fixture.h"

namespace morvia {
namespace {

using test::Shell;

// Page permissions: notifications only for the proxy's own origin, and at
// once; kinds the client never asks about are refused at once; the others
// are asked with the origin named.
TEST_F(Shell, PagePermissionsAreDecidedByKindAndOrigin) {
    using platform::Permission;
    c.setProxyURL("http://127.0.0.1:4000");
    struct Case {
        Permission permission;
        std::string origin;
        bool allowed;
    };
    const Case immediate[] = {
        {Permission::notifications, "http://127.0.0.1:4000", true},
        {Permission::notifications, "http://127.0.0.1:4001", false},
        {Permission::notifications, "", false},
        {Permission::other, "http://127.0.0.1:4000", false},
    };
    for (const auto& k : immediate) {
        std::optional<bool> answer;
        shell.decidePermission(k.permission, k.origin, [&](bool allowed) { answer = allowed; });
        EXPECT_EQ(answer, k.allowed) << static_cast<int>(k.permission) << " " << k.origin;
    }
    const std::pair<Permission, const char*> asked[] = {
        {Permission::camera, "your camera"},
        {Permission::microphone, "your microphone"},
        {Permission::cameraAndMicrophone, "your camera and microphone"},
        {Permission::screen, "your screen"},
        {Permission::location, "your location"},
    };
    for (const auto& [permission, what] : asked) EXPECT_EQ(permissionDescription(permission), what);
    EXPECT_FALSE(permissionDescription(Permission::notifications));
    EXPECT_FALSE(permissionDescription(Permission::other));
    EXPECT_EQ(permissionQuestion("https://talk.example", "your camera"),
              "https://talk.example wants to use your camera.\n\nAllow it?");
    EXPECT_EQ(permissionQuestion("", "your location"), "This page wants to use your location.\n\nAllow it?");
}

#if !defined(_WIN32) // Windows shows a real box here, which no one would answer
// A question names the community's real site (not the proxy's origin all
// communities share), comes only for the community's own pages, folds the
// repeats that arrive while it is open, and a No holds until the next page.
// No display here: every box answers No at once.
TEST_F(Shell, PermissionQuestionsNameTheSiteComeOnceAndANoHoldsForThePage) {
    using platform::Permission;
    test::EnvOverride domain{"MORVIA_TENANT_BASE_DOMAIN", "example.chat"};
    c.setProxyURL("http://127.0.0.1:4000");
    ASSERT_TRUE(c.loadSettings());
    const auto chosen = c.updateTenantSelection("alpha");
    ASSERT_TRUE(chosen) << chosen.error().message();
    auto boxes = [&] {
        const std::string log = fx.logText();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("permission to use your camera denied for alpha.example.chat", at)) !=
                            std::string::npos;
             ++at) {
            ++n;
        }
        return n;
    };
    // The box for the first request waits behind another question.
    std::promise<void> gate;
    ASSERT_TRUE(fx.client().questions.post([opened = gate.get_future().share()] { opened.wait(); }));
    std::vector<std::optional<bool>> answers(3);
    shell.decidePermission(Permission::camera, "http://127.0.0.1:4000", [&](bool a) { answers[0] = a; });
    shell.decidePermission(Permission::camera, "http://127.0.0.1:4000", [&](bool a) { answers[1] = a; });
    shell.decidePermission(Permission::camera, "https://ads.example", [&](bool a) { answers[2] = a; });
    EXPECT_EQ(answers[2], false) << "a frame of another origin is refused without a question";
    EXPECT_FALSE(answers[0]) << "still waiting for the user";
    gate.set_value();
    fx.client().questions.waitIdle();
    EXPECT_EQ(answers[0], false);
    EXPECT_EQ(answers[1], false) << "the repeat is answered by the same box";
    EXPECT_EQ(boxes(), 1u);

    std::optional<bool> again;
    shell.decidePermission(Permission::camera, "http://127.0.0.1:4000", [&](bool a) { again = a; });
    EXPECT_EQ(again, false) << "the No holds on this page, without a box";
    fx.client().questions.waitIdle();
    EXPECT_EQ(boxes(), 1u);

    shell.pageStarted();
    std::optional<bool> reloaded;
    shell.decidePermission(Permission::camera, "http://127.0.0.1:4000", [&](bool a) { reloaded = a; });
    fx.client().questions.waitIdle();
    EXPECT_EQ(reloaded, false);
    EXPECT_EQ(boxes(), 2u) << "a new page is asked again";
    EXPECT_NE(fx.logText().find("refused for https://ads.example: not the community's own page"), std::string::npos);
}
#endif

} // namespace
} // namespace morvia
