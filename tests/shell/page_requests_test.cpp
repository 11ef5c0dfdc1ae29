#include <gtest/gtest.h>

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
        c.decidePermission(k.permission, k.origin, [&](bool allowed) { answer = allowed; });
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

} // namespace
} // namespace morvia
