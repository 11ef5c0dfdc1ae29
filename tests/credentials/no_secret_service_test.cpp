#include <gtest/gtest.h>

#include "platform/system/data_protection.h"
#include "support/test_support.h"

namespace morvia {
namespace {

// Run without any D-Bus session: protection must fail clearly rather than
// fall back to anything weaker.
TEST(NoSecretService, ProtectionFailsClearly) {
    test::EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvia-test-bus");
    auto blob = platform::protectBytes("{\"identifier\":\"a\",\"password\":\"b\"}");
    ASSERT_FALSE(blob);
    EXPECT_TRUE(blob.error().message().starts_with("could not read the credential key from the Secret Service: "))
        << blob.error().message();
}

} // namespace
} // namespace morvia
