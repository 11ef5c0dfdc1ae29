// The offline page's words for what failed: every kind of connection error
// the client's network code reports gets its own plain sentence.
#include <gtest/gtest.h>

#include "proxy/offline_page.h"

namespace morvia::proxy {
namespace {

TEST(OfflinePage, SaysWhatFailedInPlainWords) {
    struct Case {
        Error error;
        const char* starts;
    };
    const Case cases[] = {
        {Error("dial tcp site.example:443: lookup site.example: Host not found (authoritative)"),
         "The address site.example could not be looked up."},
        {Error("dial tcp site.example:443: Connection refused"), "The site refused the connection."},
        {Error("dial tcp site.example:443: connect: time limit exceeded", Error::Kind::timedOut),
         "The site did not answer in time."},
        {Error("dial tcp 10.1.1.1:443: Network is unreachable"), "This computer is not connected to a network"},
        {Error("tls: certificate verify failed (site.example): expired"), "A secure connection to the site could not"},
        {Error("proxy 10.0.0.8:3128: dial tcp 10.0.0.8:3128: Connection refused"),
         "The network's proxy server cannot be reached."},
        {Error("proxy 10.0.0.8:3128 refused CONNECT site.example:443: 403 Forbidden"),
         "The network's proxy server refused the connection"},
        {Error("proxy 10.0.0.8:3128: sign-in refused"), "The network's proxy server asks for a sign-in"},
        {Error("proxy 10.0.0.8:3128: sign-in needed and none given", Error::Kind::declined),
         "The network's proxy server asks for a sign-in, which was declined. Choose Retry"},
        {Error::wrap("dial tcp site.example:443",
                     Error("proxy 10.0.0.8:3128: sign-in needed and none given", Error::Kind::declined)),
         "The network's proxy server asks for a sign-in, which was declined. Choose Retry"},
        {Error("something else"), "The site cannot be reached."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_TRUE(plainReachReason(c.error, "site.example").starts_with(c.starts))
            << plainReachReason(c.error, "site.example");
    }
}

TEST(OfflinePage, EscapesTheHostAndTheErrorText) {
    const std::string page = offlinePage("a<b>.example", Error("dial tcp x: <script>alert(1)</script>"));
    EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
    EXPECT_EQ(page.find("a<b>"), std::string::npos);
    EXPECT_NE(page.find("a&lt;b&gt;.example cannot be reached"), std::string::npos);
}

} // namespace
} // namespace morvia::proxy
