#include <gtest/gtest.h>

#include "state/controller.h"

namespace morvia {
namespace {

TEST(Controller, ProxyURLIsTrimmed) {
    appController c;
    c.setProxyURL("  http://127.0.0.1:5123// \n");
    EXPECT_EQ(c.proxyURL, "http://127.0.0.1:5123");
    EXPECT_EQ(c.desktopProxyURL(), "http://127.0.0.1:5123");
}

} // namespace
} // namespace morvia
