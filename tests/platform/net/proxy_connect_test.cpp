// The dial through a proxy (proxy_connect.cpp): the Basic answer's form
// here; CONNECT, its sign-ins (Basic, Negotiate, NTLM) and their failures
// through a real squid and KDC in upstream_stream_test.cpp.
#include <gtest/gtest.h>

#include "platform/net/network_proxy.h"

namespace morvia {
namespace {

TEST(ProxyAddress, BasicAuthorizationIsBase64OfUserAndPassword) {
    // RFC 7617's own example, and the padding lengths.
    EXPECT_EQ(platform::basicProxyAuthorization({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(platform::basicProxyAuthorization({"a", "b"}), "Basic YTpi");
    EXPECT_EQ(platform::basicProxyAuthorization({"ab", "c"}), "Basic YWI6Yw==");
    EXPECT_EQ(platform::basicProxyAuthorization({"ab", "cd"}), "Basic YWI6Y2Q=");
}

} // namespace
} // namespace morvia
