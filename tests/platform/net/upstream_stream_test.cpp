// The https upstream stream against real TLS servers
// (tests/fixtures/tls_server.py, pinned to TLS 1.2): Schannel on Windows,
// OpenSSL natively, with the same cases.
//
// Under Wine no Linux program can be started, so scripts/run-windows-tests
// starts the servers and passes their ports and CA in MORVIA_TLS_TEST_*;
// the CA goes into the Wine prefix's CurrentUser Root store for the run
// (Wine adds it without the prompt Windows would show).
// Natively the test program starts the servers itself and trusts the CA
// through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client.h"
#include "platform/net/network_proxy.h"
#include "platform/net/upstream_stream.h"
#include "platform/files/files.h"
#include "support/demo_site.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "support/trusted_ca.h"
#else
#include "platform/files/paths.h"
#include "platform/process/process.h"
#endif

namespace morvia {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::ProxyCredentials;
using platform::UpstreamStream;

// The certificates name morvia.localhost and *.morvia.localhost; every such
// name resolves to loopback.
constexpr const char* kHost = "tls.morvia.localhost";

struct Servers {
    std::string port;          // trusted CA, HTTP paths
    std::string untrustedPort; // unknown CA, leaf only
    std::string chainPort;     // unknown CA, whole chain sent
    std::string silentPort;    // never answers the handshake
};

std::optional<std::string> variable(const std::vector<std::pair<std::string, std::string>>& vars, const char* name) {
    for (const auto& [k, v] : vars) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Servers and CA from KEY=VALUE pairs (the environment or the ready file).
std::optional<std::pair<Servers, std::string>> serversFrom(
    const std::vector<std::pair<std::string, std::string>>& vars) {
    auto port = variable(vars, "MORVIA_TLS_TEST_PORT");
    auto untrusted = variable(vars, "MORVIA_TLS_TEST_UNTRUSTED_PORT");
    auto chain = variable(vars, "MORVIA_TLS_TEST_CHAIN_PORT");
    auto silent = variable(vars, "MORVIA_TLS_TEST_SILENT_PORT");
    auto ca = variable(vars, "MORVIA_TLS_TEST_CA");
    if (!port || !untrusted || !chain || !silent || !ca) return std::nullopt;
    return std::pair{Servers{*port, *untrusted, *chain, *silent}, *ca};
}

class UpstreamTls : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override { ASSERT_TRUE(servers_) << setupError_; }

    static inline std::optional<Servers> servers_;
    static inline std::string setupError_;
#ifdef _WIN32
    static inline std::optional<test::TrustedTestCa> ca_;
#else
    static inline std::optional<test::TempDir> dir_;
    static inline std::shared_ptr<platform::Process> server_;
#endif
};

#ifdef _WIN32

void UpstreamTls::SetUpTestSuite() {
    std::vector<std::pair<std::string, std::string>> vars;
    for (const char* name : {"MORVIA_TLS_TEST_PORT", "MORVIA_TLS_TEST_UNTRUSTED_PORT", "MORVIA_TLS_TEST_CHAIN_PORT",
                             "MORVIA_TLS_TEST_SILENT_PORT", "MORVIA_TLS_TEST_CA"}) {
        if (const char* v = std::getenv(name)) vars.emplace_back(name, v);
    }
    auto found = serversFrom(vars);
    if (!found) {
        setupError_ = "MORVIA_TLS_TEST_* are not set: run through scripts/run-windows-tests, which starts "
                      "tests/fixtures/tls_server.py";
        return;
    }
    ca_.emplace(found->second);
    if (!ca_->error().empty()) {
        setupError_ = ca_->error();
        return;
    }
    servers_ = found->first;
}

void UpstreamTls::TearDownTestSuite() { ca_.reset(); }

#else

// Starts tests/fixtures/`script` with the arguments `before`, the ready
// file's path and `after`, waits (up to 30 s) for the ready file and returns
// its KEY=VALUE lines. `process` keeps the fixture.
Result<std::vector<std::pair<std::string, std::string>>> startFixture(const std::string& script,
                                                                       std::vector<std::string> before,
                                                                       const std::filesystem::path& ready,
                                                                       std::shared_ptr<platform::Process>& process,
                                                                       std::vector<std::string> after = {}) {
    auto python = platform::findExecutableOnPath("python3");
    if (!python) return fail("python3 not found");
    platform::ProcessOptions o;
    o.program = *python;
    o.args = {(test::sourceDir() / "tests" / "fixtures" / script).string()};
    o.args.insert(o.args.end(), before.begin(), before.end());
    o.args.push_back(ready.string());
    o.args.insert(o.args.end(), after.begin(), after.end());
    o.environment = platform::environmentEntries();
    auto started = platform::startProcess(o);
    if (!started) return fail(started.error());
    process = *started;
    for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(50ms);
    std::vector<std::pair<std::string, std::string>> vars;
    std::ifstream in(ready);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return vars;
}

void UpstreamTls::SetUpTestSuite() {
    // One set of servers for the whole program: OpenSSL reads the CA file
    // once, so servers with a new CA would not be trusted.
    if (servers_) return;
    dir_.emplace();
    auto vars = startFixture("tls_server.py", {dir_->path().string()}, *dir_ / "ready", server_);
    if (!vars) {
        setupError_ = vars.error().message();
        return;
    }
    auto found = serversFrom(*vars);
    if (!found) {
        setupError_ = "tests/fixtures/tls_server.py did not get ready";
        return;
    }
    // OpenSSL reads it once, at the program's first https connection.
    platform::setEnv("SSL_CERT_FILE", found->second);
    servers_ = found->first;
}

// The servers outlive the suite (see above) and end with the program.
void UpstreamTls::TearDownTestSuite() {
    static const struct Stopper {
        ~Stopper() {
            if (server_) {
                server_->terminate();
                (void)server_->wait(); // killed: its exit status says so and matters not
            }
            server_.reset();
            dir_.reset();
        }
    } stopper;
}

#endif


// Runs `work` on a single-threaded io_context of its own. Empty when it has
// not finished within `limit`.
template <typename T>
std::optional<T> run(asio::awaitable<T> work, std::chrono::seconds limit = 90s) {
    asio::io_context ioc;
    std::optional<T> out;
    asio::co_spawn(ioc, std::move(work), [&out](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    ioc.run_for(limit);
    return out;
}

// One request and what came back for it.
struct Step {
    std::string request;
    std::size_t want = 0;    // response bytes to wait for; 0: until the stream ends
    bool endSending = false; // after the request: end the sending side, read on
};
struct Reply {
    std::string bytes;
    std::size_t written = 0;
    boost::system::error_code writeError;
    boost::system::error_code shutdownError;
    boost::system::error_code readError; // what ended the reading, if anything
};
struct Session {
    std::optional<Error> connectError;
    std::vector<Reply> replies;
    std::chrono::steady_clock::duration connectTime{};
    bool stalled = false; // the watchdog had to close the stream
};

asio::awaitable<void> writeAll(UpstreamStream& s, const Step& step, Reply& reply) {
    std::tie(reply.writeError, reply.written) =
        co_await asio::async_write(s, asio::buffer(step.request), platform::withErrorCode);
    if (step.endSending && !reply.writeError) {
        std::tie(reply.shutdownError) = co_await s.async_shutdown_send(platform::withErrorCode);
    }
}

asio::awaitable<void> readUpTo(UpstreamStream& s, std::size_t want, Reply& reply) {
    std::vector<char> chunk(7000); // not a multiple of any record size
    while (want == 0 || reply.bytes.size() < want) {
        const std::size_t room = want == 0 ? chunk.size() : std::min(chunk.size(), want - reply.bytes.size());
        auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk.data(), room), platform::withErrorCode);
        reply.bytes.append(chunk.data(), n);
        if (ec) {
            reply.readError = ec;
            break;
        }
    }
}

// Connects to `host`:`port` over https and runs `steps` in order on the one
// connection, each writing its request while already reading the reply (as
// the proxy's tunnel does). Stops at the first error. A stream still busy
// after `limit` is closed, which must end its pending operations.
asio::awaitable<Session> session(std::string host, std::string port, std::vector<Step> steps,
                                 std::chrono::milliseconds budget = 20s, std::chrono::seconds limit = 30s) {
    using namespace asio::experimental::awaitable_operators;
    Session out;
    const auto start = std::chrono::steady_clock::now();
    auto stream = co_await platform::connectUpstream(co_await asio::this_coro::executor, "https", host, port,
                                                     start + budget);
    out.connectTime = std::chrono::steady_clock::now() - start;
    if (!stream) {
        out.connectError = stream.error();
        co_return out;
    }
    UpstreamStream& s = **stream;
    // The handler touches `out` and `s` only when it fires, which is before
    // the steps end; cancelled, it runs later and touches nothing.
    asio::steady_timer watchdog(co_await asio::this_coro::executor, limit);
    watchdog.async_wait([&out, &s](boost::system::error_code ec) {
        if (ec) return;
        out.stalled = true;
        s.close();
    });
    for (const auto& step : steps) {
        Reply& reply = out.replies.emplace_back();
        co_await (writeAll(s, step, reply) && readUpTo(s, step.want, reply));
        if (reply.writeError || reply.readError) break;
    }
    watchdog.cancel();
    s.close();
    co_return out;
}

std::string get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", path, kHost); }
std::string ok(std::string_view body) { return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body); }

TEST_F(UpstreamTls, HandshakeSendsServerNameAndCarriesRequests) {
    const std::string sniReply = ok(kHost);
    const std::string helloReply = ok("hello over tls\n");
    auto s = run(session(kHost, servers_->port, {{get("/sni"), sniReply.size()}, {get("/hello"), helloReply.size()}}));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    ASSERT_EQ(s->replies.size(), 2u);
    EXPECT_EQ(s->replies[0].bytes, sniReply);
    EXPECT_EQ(s->replies[1].bytes, helloReply);
    for (const auto& r : s->replies) {
        EXPECT_FALSE(r.writeError) << r.writeError.message();
        EXPECT_FALSE(r.readError) << r.readError.message();
    }
}

// Several MiB each way: writes split into records, reads meet records that
// span socket reads and reads holding several records; the stream stays in
// step for a request after it. The write completion must count plaintext
// bytes, or async_write would resend or skip some.
TEST_F(UpstreamTls, LargeBodiesCrossRecordBoundariesByteForByte) {
    std::string body(5 * 1024 * 1024 + 12345, '\0');
    std::mt19937 random(7);
    for (auto& c : body) c = static_cast<char>(random());
    const std::string request =
        fmt::format("POST /echo HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", kHost, body.size()) + body;
    const std::string echoed = ok(body);
    const std::string helloReply = ok("hello over tls\n");
    auto s = run(session(kHost, servers_->port, {{request, echoed.size()}, {get("/hello"), helloReply.size()}}));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    ASSERT_EQ(s->replies.size(), 2u);
    EXPECT_EQ(s->replies[0].written, request.size());
    ASSERT_EQ(s->replies[0].bytes.size(), echoed.size());
    EXPECT_TRUE(s->replies[0].bytes == echoed) << "echoed body differs";
    EXPECT_EQ(s->replies[1].bytes, helloReply);
}

// The server leaves the TCP connection open after close_notify: only the
// alert itself can end the read.
TEST_F(UpstreamTls, CloseNotifyEndsTheStreamCleanly) {
    auto s = run(session(kHost, servers_->port, {{get("/close"), 0}}, 20s, 10s));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->stalled) << "close_notify did not end the read";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    ASSERT_EQ(s->replies.size(), 1u);
    EXPECT_EQ(s->replies[0].bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbye");
    EXPECT_EQ(s->replies[0].readError, asio::error::eof) << s->replies[0].readError.message();
}

// Ending the sending side while a read is pending (as the proxy's tunnel
// does): the server gets every byte and then close_notify, not a bare TCP
// close, and its answer written after that still arrives, ended cleanly.
TEST_F(UpstreamTls, EndingTheSendingSideLeavesTheReadingSideOpen) {
    std::string body(300 * 1024, '\0'); // many records
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string request = fmt::format("POST /drain HTTP/1.1\r\nHost: {}\r\n\r\n", kHost) + body;
    auto s = run(session(kHost, servers_->port, {{request, 0, true}}, 20s, 10s));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->stalled) << "the server's answer after the end never came, or never ended";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    ASSERT_EQ(s->replies.size(), 1u);
    const Reply& r = s->replies[0];
    EXPECT_FALSE(r.writeError) << r.writeError.message();
    EXPECT_FALSE(r.shutdownError) << r.shutdownError.message();
    EXPECT_EQ(r.bytes, fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{} bytes, then close_notify", body.size()));
    EXPECT_EQ(r.readError, asio::error::eof) << r.readError.message();
}

// Half a record, then a TCP close: the bytes before it arrive, then an
// error that is not a clean end.
TEST_F(UpstreamTls, CloseInsideARecordIsAnError) {
    auto s = run(session(kHost, servers_->port, {{get("/cut"), 0}}, 20s, 10s));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->stalled) << "hung on a connection closed inside a record";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    ASSERT_EQ(s->replies.size(), 1u);
    EXPECT_EQ(s->replies[0].bytes, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst part");
    EXPECT_TRUE(s->replies[0].readError);
    EXPECT_NE(s->replies[0].readError, asio::error::eof);
}

TEST_F(UpstreamTls, UntrustedCertificatesAreRefused) {
    struct Case {
        const char* name;
        std::string host;
        std::string port;
        const char* reason; // the Schannel stream's words; OpenSSL has its own
    };
    const Case cases[] = {
        {"name outside the certificate", "localhost", servers_->port, "not valid for this host name"},
        {"unknown CA, leaf only", kHost, servers_->untrustedPort, "unknown authority"},
        {"unknown CA, whole chain sent", kHost, servers_->chainPort, "unknown authority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = run(session(c.host, c.port, {{get("/hello"), 1}}));
        ASSERT_TRUE(s) << "did not finish";
        ASSERT_TRUE(s->connectError) << "connected";
        const std::string& message = s->connectError->message();
        EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
#ifdef _WIN32
        EXPECT_TRUE(message.starts_with(fmt::format("tls: certificate verify failed ({}): ", c.host))) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
#endif
    }
}

TEST_F(UpstreamTls, SilentServerHitsTheDeadline) {
    auto s = run(session(kHost, servers_->silentPort, {}, 1000ms));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_TRUE(s->connectError) << "connected";
    EXPECT_TRUE(s->connectError->is(Error::Kind::timedOut)) << s->connectError->message();
    EXPECT_NE(s->connectError->message().find("time limit exceeded"), std::string::npos) << s->connectError->message();
    EXPECT_LT(s->connectTime, 10s);
}

#ifndef _WIN32
// A new connection resumes the TLS session of an earlier one to the same
// host name and port, also after a resumed one (TLS 1.2 announces no new
// session then) and with each connection ended by close(): OpenSSL never
// resumes a session whose connection ended without close_notify. Another
// name on the same server gets a session of its own. (Schannel keeps its
// own cache, by rules of its own.)
TEST_F(UpstreamTls, ConnectionsResumeTheSessionOfTheSameHostOnly) {
    constexpr const char* resumedHost = "resume.morvia.localhost";
    constexpr const char* otherHost = "other.morvia.localhost";
    const struct {
        const char* host;
        bool resumed;
    } steps[] = {{resumedHost, false}, {resumedHost, true}, {resumedHost, true}, {otherHost, false},
                 {resumedHost, true}};
    for (const auto& step : steps) {
        const std::string want = ok(step.resumed ? "resumed 1" : "resumed 0");
        const std::string request = fmt::format("GET /resumed HTTP/1.1\r\nHost: {}\r\n\r\n", step.host);
        auto s = run(session(step.host, servers_->port, {{request, want.size()}}));
        ASSERT_TRUE(s) << "did not finish";
        ASSERT_FALSE(s->connectError) << s->connectError->message();
        ASSERT_EQ(s->replies.size(), 1u);
        EXPECT_EQ(s->replies[0].bytes, want) << step.host;
    }
}
#endif

// The same servers reached through a real forward proxy
// (tests/fixtures/forward_proxy.py: Debian's squid with an open port and
// one that asks for Basic sign-in). squid's access log shows which
// connections went through it.
struct ProxyPorts {
    std::string open, basic, user, password, log;
    // The Kerberos realm's proxies (forward_proxy.py --domain).
    std::string negotiate, negotiateBasic, ntlm, ntlmUser, negotiateLog, krbConfig, krbCcache, krbUser;
};

class UpstreamThroughProxy : public UpstreamTls {
protected:
    static void SetUpTestSuite() {
        UpstreamTls::SetUpTestSuite();
        if (!servers_) return;
        std::vector<std::pair<std::string, std::string>> vars;
#ifdef _WIN32
        for (const char* name : {"MORVIA_PROXY_OPEN", "MORVIA_PROXY_BASIC", "MORVIA_PROXY_USER", "MORVIA_PROXY_PASSWORD",
                                 "MORVIA_PROXY_LOG", "MORVIA_PROXY_NEGOTIATE", "MORVIA_PROXY_NEGOTIATE_BASIC",
                                 "MORVIA_PROXY_NTLM", "MORVIA_NTLM_USER",
                                 "MORVIA_PROXY_NEGOTIATE_LOG", "MORVIA_KRB5_CONFIG", "MORVIA_KRB5_CCACHE",
                                 "MORVIA_KRB5_USER"}) {
            if (const char* v = std::getenv(name)) vars.emplace_back(name, v);
        }
#else
        proxyDir_.emplace();
        auto started = startFixture("forward_proxy.py", {"--domain"}, *proxyDir_ / "ready", proxy_, {kHost});
        if (!started) {
            proxyError_ = started.error().message();
            return;
        }
        vars = std::move(*started);
#endif
        auto open = variable(vars, "MORVIA_PROXY_OPEN");
        auto basic = variable(vars, "MORVIA_PROXY_BASIC");
        auto user = variable(vars, "MORVIA_PROXY_USER");
        auto password = variable(vars, "MORVIA_PROXY_PASSWORD");
        auto log = variable(vars, "MORVIA_PROXY_LOG");
        auto negotiate = variable(vars, "MORVIA_PROXY_NEGOTIATE");
        auto negotiateBasic = variable(vars, "MORVIA_PROXY_NEGOTIATE_BASIC");
        auto ntlm = variable(vars, "MORVIA_PROXY_NTLM");
        auto ntlmUser = variable(vars, "MORVIA_NTLM_USER");
        auto negotiateLog = variable(vars, "MORVIA_PROXY_NEGOTIATE_LOG");
        auto krbConfig = variable(vars, "MORVIA_KRB5_CONFIG");
        auto krbCcache = variable(vars, "MORVIA_KRB5_CCACHE");
        auto krbUser = variable(vars, "MORVIA_KRB5_USER");
        if (!open || !basic || !user || !password || !log || !negotiate || !negotiateBasic || !ntlm || !ntlmUser || !negotiateLog ||
            !krbConfig || !krbCcache || !krbUser) {
            proxyError_ = "tests/fixtures/forward_proxy.py did not get ready (are squid and krb5-kdc installed?)";
            return;
        }
        ports_ = ProxyPorts{*open,      *basic,          *user,     *password,     *log,
                            *negotiate, *negotiateBasic, *ntlm,     *ntlmUser,     *negotiateLog,
                            *krbConfig, *krbCcache,      *krbUser};
#ifndef _WIN32
        // The realm for GSSAPI; which ticket cache is the test's choice.
        platform::setEnv("KRB5_CONFIG", ports_->krbConfig);
#endif
    }
    static void TearDownTestSuite() {
#ifndef _WIN32
        if (proxy_) {
            // SIGINT: the script stops squid (which, started as root, drops
            // privileges and with them the parent-death signal).
            proxy_->interrupt();
            (void)proxy_->wait(); // ended by the test: its status says nothing
        }
        proxy_.reset();
        proxyDir_.reset();
#endif
        UpstreamTls::TearDownTestSuite();
    }
    void SetUp() override {
        UpstreamTls::SetUp();
        ASSERT_TRUE(ports_) << proxyError_;
    }
    void TearDown() override { ASSERT_TRUE(platform::configureNetworkProxy({})); }

    // How many CONNECTs to `port` of the test host squid has logged.
    static int tunnelsLogged(const std::string& port) {
        auto text = platform::readFile(ports_->log);
        if (!text) return 0;
        const std::string needle = fmt::format("CONNECT {}:{} ", kHost, port);
        int n = 0;
        for (size_t at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) ++n;
        return n;
    }
    // Whether squid's log at `path` holds `line`, waiting a little for it
    // (squid writes a tunnel's line when the tunnel ends).
    static testing::AssertionResult loggedEventually(const std::string& path, const std::string& line) {
        std::string text;
        for (int i = 0; i < 100; ++i) {
            text = platform::readFile(path).value_or("");
            if (text.find(line) != std::string::npos) return testing::AssertionSuccess();
            std::this_thread::sleep_for(50ms);
        }
        return testing::AssertionFailure() << "no \"" << line << "\" in\n" << text;
    }
    // squid writes its log line when a tunnel ends; waits a little for it.
    static int tunnelsLoggedAtLeast(const std::string& port, int want) {
        int n = 0;
        for (int i = 0; i < 100 && (n = tunnelsLogged(port)) < want; ++i) std::this_thread::sleep_for(50ms);
        return n;
    }

    static inline std::optional<ProxyPorts> ports_;
    static inline std::string proxyError_;
#ifndef _WIN32
    static inline std::optional<test::TempDir> proxyDir_;
    static inline std::shared_ptr<platform::Process> proxy_;
#endif
};

TEST_F(UpstreamThroughProxy, AnExplicitProxyCarriesTheTlsConnection) {
    ASSERT_TRUE(platform::configureNetworkProxy({.explicitProxy = "http://" + ports_->open}));
    const int before = tunnelsLogged(servers_->port);
    const std::string helloReply = ok("hello over tls\n");
    const std::string sniReply = ok(kHost);
    auto s = run(session(kHost, servers_->port, {{get("/sni"), sniReply.size()}, {get("/hello"), helloReply.size()}}));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    ASSERT_EQ(s->replies.size(), 2u);
    EXPECT_EQ(s->replies[0].bytes, sniReply); // the site's name, not the proxy's, in the handshake
    EXPECT_EQ(s->replies[1].bytes, helloReply);
    EXPECT_EQ(tunnelsLoggedAtLeast(servers_->port, before + 1), before + 1);
}

// Basic sign-in: asked once and kept for the next connection; a refused
// answer is asked again once (and said to be refused); a declined question
// or a second refusal ends the attempt without a loop.
TEST_F(UpstreamThroughProxy, BasicSignInIsAskedOnceAndNeverLoops) {
    const ProxyCredentials right{ports_->user, ports_->password};
    const ProxyCredentials wrong{ports_->user, "not the password"};
    struct Case {
        const char* name;
        std::vector<std::optional<ProxyCredentials>> answers; // in the order asked
        int connections;
        const char* error; // "" when every connection succeeds
        size_t asked;
    };
    const Case cases[] = {
        {"right at once, kept", {right}, 2, "", 1},
        {"wrong, then right", {wrong, right}, 1, "", 2},
        {"wrong twice", {wrong, wrong, right}, 1, "sign-in refused", 2},
        {"declined", {std::nullopt}, 1, "sign-in needed and none given", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::ProxyChallenge> asked;
        std::mutex mu;
        ASSERT_TRUE(platform::configureNetworkProxy(
            {.explicitProxy = ports_->basic,
             .credentials = [&](const platform::ProxyChallenge& challenge) -> std::optional<ProxyCredentials> {
                 std::lock_guard lock(mu);
                 asked.push_back(challenge);
                 return asked.size() <= c.answers.size() ? c.answers[asked.size() - 1] : std::nullopt;
             }}));
        for (int i = 0; i < c.connections; ++i) {
            auto s = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
            ASSERT_TRUE(s) << "did not finish";
            if (*c.error == '\0') {
                ASSERT_FALSE(s->connectError) << s->connectError->message();
                EXPECT_EQ(s->replies.at(0).bytes, ok("hello over tls\n"));
            } else {
                ASSERT_TRUE(s->connectError) << "connected";
                EXPECT_EQ(s->connectError->message(), fmt::format("proxy {}: {}", ports_->basic, c.error));
            }
        }
        std::lock_guard lock(mu);
        ASSERT_EQ(asked.size(), c.asked);
        EXPECT_EQ(asked[0].realm, "Morvia test proxy");
        EXPECT_EQ(asked[0].proxy.hostPort(), ports_->basic);
        EXPECT_FALSE(asked[0].refused);
        if (asked.size() > 1) {
            EXPECT_TRUE(asked[1].refused);
        }
    }
}

// A proxy that signs users in by Negotiate (squid with Kerberos, as in a
// Windows domain) gets the user's own ticket: nothing is asked, and the
// proxy names the user. Without a ticket a Basic offer is the way in, and
// without one either the error says whose sign-in failed. A proxy that took
// the ticket gets it with the first CONNECT of the next connection.
TEST_F(UpstreamThroughProxy, NegotiateSignsInWithTheUsersOwnTicket) {
    struct Case {
        const char* name;
        std::string proxy;
        bool ticket;
        const char* error; // the start of the error; "" when connected
        size_t asked;      // Basic questions
    };
    const Case cases[] = {
        {"Negotiate only, with a ticket", ports_->negotiate, true, "", 0},
        {"Negotiate or Basic, with a ticket", ports_->negotiateBasic, true, "", 0},
        {"Negotiate or Basic, no ticket", ports_->negotiateBasic, false, "", 1},
        {"Negotiate only, no ticket", ports_->negotiate, false,
         "sign-in with the user's own account failed: Negotiate: ", 0},
    };
    const auto refusalsLogged = [this] {
        auto text = platform::readFile(ports_->negotiateLog);
        return text ? test::countOccurrences(*text, "TCP_DENIED/407") : 0u;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        // Wine's Kerberos reads the ticket cache named in the Unix
        // environment it started with (scripts/run-windows-tests).
        if (!c.ticket) continue;
#else
        platform::setEnv("KRB5CCNAME", c.ticket ? ports_->krbCcache : "FILE:" + (*proxyDir_ / "no-ticket").string());
#endif
        size_t asked = 0;
        ASSERT_TRUE(platform::configureNetworkProxy(
            {.explicitProxy = c.proxy, .credentials = [&](const platform::ProxyChallenge&) {
                 ++asked;
                 return std::optional<ProxyCredentials>(ProxyCredentials{ports_->user, ports_->password});
             }}));
        auto s = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
        ASSERT_TRUE(s) << "did not finish";
        EXPECT_EQ(asked, c.asked);
        if (*c.error != '\0') {
            ASSERT_TRUE(s->connectError) << "connected";
            EXPECT_TRUE(s->connectError->message().starts_with(fmt::format("proxy {}: {}", c.proxy, c.error)))
                << s->connectError->message();
            continue;
        }
        ASSERT_FALSE(s->connectError) << s->connectError->message();
        EXPECT_EQ(s->replies.at(0).bytes, ok("hello over tls\n"));
        if (!c.ticket) continue;
        const size_t refusals = refusalsLogged();
        auto again = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
        ASSERT_TRUE(again && !again->connectError);
        EXPECT_EQ(refusalsLogged(), refusals) << "the second tunnel carried the ticket at once";
        EXPECT_TRUE(loggedEventually(ports_->negotiateLog,
                                     fmt::format("CONNECT {}:{} {} ", kHost, servers_->port, ports_->krbUser)));
    }
#ifndef _WIN32
    platform::unsetEnv("KRB5CCNAME");
#endif
}

#ifndef _WIN32
// NTLM's three steps (offer, the proxy's challenge, the answer) on the one
// connection the challenge came on, through GSSAPI's NTLM mechanism
// (gss-ntlmssp, credentials from NTLM_USER_FILE as a domain member's
// would be); the proxy checks the password. Wine's NTLM needs Samba's
// winbind, which it does not have here.
TEST_F(UpstreamThroughProxy, NtlmAnswersTheChallengeOnTheSameConnection) {
    const std::string wrong = ports_->ntlmUser.substr(0, ports_->ntlmUser.rfind(':')) + ":not-the-password";
    for (const auto& [users, error] : {std::pair{ports_->ntlmUser, ""},
                                       std::pair{wrong, "sign-in with the user's own account failed: NTLM refused"}}) {
        SCOPED_TRACE(users);
        const auto file = *proxyDir_ / "ntlm-users";
        {
            std::ofstream out(file);
            out << users << "\n";
        }
        platform::setEnv("NTLM_USER_FILE", file.string());
        size_t asked = 0;
        ASSERT_TRUE(platform::configureNetworkProxy({.explicitProxy = ports_->ntlm,
                                                     .credentials = [&](const platform::ProxyChallenge&) {
                                                         ++asked;
                                                         return std::optional<ProxyCredentials>();
                                                     }}));
        auto s = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
        platform::unsetEnv("NTLM_USER_FILE");
        ASSERT_TRUE(s) << "did not finish";
        EXPECT_EQ(asked, 0u);
        if (*error != '\0') {
            ASSERT_TRUE(s->connectError) << "connected";
            EXPECT_EQ(s->connectError->message(), fmt::format("proxy {}: {}", ports_->ntlm, error));
            continue;
        }
        ASSERT_FALSE(s->connectError) << s->connectError->message();
        EXPECT_EQ(s->replies.at(0).bytes, ok("hello over tls\n"));
        // squid writes the backslash doubled, and the line once the tunnel ended.
        EXPECT_TRUE(loggedEventually(ports_->negotiateLog,
                                     fmt::format("CONNECT {}:{} MORVIA\\\\ntlm-user ", kHost, servers_->port)));
    }
}
#endif

// A declined Basic question is remembered: the connections waiting behind
// the dialog, and those after it, fail at once (Error::Kind::declined)
// without a dialog of their own, until the user acts (Retry) and it is
// asked once more.
TEST_F(UpstreamThroughProxy, ADeclinedSignInIsAskedAgainOnlyOnTheUsersRetry) {
    const ProxyCredentials right{ports_->user, ports_->password};
    std::mutex mu;
    std::vector<platform::ProxyChallenge> asked;
    ASSERT_TRUE(platform::configureNetworkProxy(
        {.explicitProxy = ports_->basic,
         .credentials = [&](const platform::ProxyChallenge& challenge) -> std::optional<ProxyCredentials> {
             size_t n = 0;
             {
                 std::lock_guard lock(mu);
                 asked.push_back(challenge);
                 n = asked.size();
             }
             if (n > 1) return right;
             // The user takes a moment to say no: the other connections
             // meanwhile wait for the same question.
             std::this_thread::sleep_for(500ms);
             return std::nullopt;
         }}));
    auto connectOnce = [] { return run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}})); };
    std::vector<std::optional<Session>> parallel(4);
    {
        std::vector<std::thread> threads;
        for (auto& slot : parallel) threads.emplace_back([&slot, &connectOnce] { slot = connectOnce(); });
        for (auto& t : threads) t.join();
    }
    for (int i = 0; i < 2; ++i) parallel.push_back(connectOnce()); // later ones, as a page's retries
    for (const auto& s : parallel) {
        ASSERT_TRUE(s) << "did not finish";
        ASSERT_TRUE(s->connectError) << "connected";
        EXPECT_TRUE(s->connectError->is(Error::Kind::declined)) << s->connectError->message();
        EXPECT_EQ(s->connectError->message(), fmt::format("proxy {}: sign-in needed and none given", ports_->basic));
    }
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(asked.size(), 1u) << "a declined question came back";
    }

    EXPECT_TRUE(platform::askProxySignInAgain());
    EXPECT_FALSE(platform::askProxySignInAgain()) << "nothing is declined any more";
    auto retried = connectOnce();
    ASSERT_TRUE(retried) << "did not finish";
    ASSERT_FALSE(retried->connectError) << retried->connectError->message();
    EXPECT_EQ(retried->replies.at(0).bytes, ok("hello over tls\n"));
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[1].refused);
}

// The user's own credentials (Negotiate, here with a Kerberos ticket) go
// only to a proxy the settings name. One that automatic detection found may
// be any machine that answered the detection: it gets Basic, which the user
// sees asked, or a clear error; the same proxy, configured, gets the ticket.
TEST_F(UpstreamThroughProxy, AProxyFoundByDetectionGetsNoSignInWithTheUsersOwnAccount) {
#ifndef _WIN32
    platform::setEnv("KRB5CCNAME", ports_->krbCcache);
#endif
    struct Case {
        const char* name;
        std::string proxy;
        platform::ProxyOrigin origin;
        const char* error; // "" when connected
        size_t asked;      // Basic questions
    };
    const Case cases[] = {
        {"detected, Negotiate only", ports_->negotiate, platform::ProxyOrigin::discovered,
         "sign-in with the user's own account failed: Negotiate is given only to a proxy the settings name, and "
         "automatic detection found this one",
         0},
        {"detected, Negotiate or Basic", ports_->negotiateBasic, platform::ProxyOrigin::discovered, "", 1},
        {"configured, Negotiate only", ports_->negotiate, platform::ProxyOrigin::configured, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t asked = 0;
        ASSERT_TRUE(platform::configureNetworkProxy({.credentials = [&](const platform::ProxyChallenge&) {
            ++asked;
            return std::optional<ProxyCredentials>(ProxyCredentials{ports_->user, ports_->password});
        }}));
        auto route = platform::parseProxyRoute(c.proxy).value();
        route.origin = c.origin;
        auto dialed = run([](platform::ProxyRoute route, std::string port) -> asio::awaitable<std::optional<Error>> {
            auto socket = co_await platform::dialViaRoute(co_await asio::this_coro::executor, route, kHost, port,
                                                          std::chrono::steady_clock::now() + 20s);
            co_return socket ? std::nullopt : std::optional<Error>(socket.error());
        }(route, servers_->port));
        ASSERT_TRUE(dialed) << "did not finish";
        EXPECT_EQ(asked, c.asked);
        if (*c.error != '\0') {
            ASSERT_TRUE(*dialed) << "connected";
            EXPECT_EQ((*dialed)->message(), fmt::format("proxy {}: {}", c.proxy, c.error));
        } else {
            EXPECT_FALSE(*dialed) << (*dialed)->message();
        }
    }
#ifndef _WIN32
    platform::unsetEnv("KRB5CCNAME");
#endif
}

TEST_F(UpstreamThroughProxy, RefusalsAndUnreachableProxiesAreClearErrors) {
    ASSERT_TRUE(platform::configureNetworkProxy({.explicitProxy = ports_->open}));
    auto refused = run(session("refused.morvia.localhost", servers_->port, {}));
    ASSERT_TRUE(refused && refused->connectError);
    EXPECT_EQ(refused->connectError->message(),
              fmt::format("proxy {} refused CONNECT refused.morvia.localhost:{}: 403 Forbidden", ports_->open,
                          servers_->port));

    auto port = net::reserveLoopbackPort();
    ASSERT_TRUE(port);
    ASSERT_TRUE(platform::configureNetworkProxy({.explicitProxy = fmt::format("127.0.0.1:{}", *port)}));
    auto dead = run(session(kHost, servers_->port, {}));
    ASSERT_TRUE(dead && dead->connectError);
    EXPECT_TRUE(dead->connectError->message().starts_with(fmt::format("proxy 127.0.0.1:{}: dial tcp", *port)))
        << dead->connectError->message();
}

#ifdef _WIN32
// The user's Internet settings as Windows keeps them (the binary
// DefaultConnectionSettings value: version, counter, flags, then the
// proxy, the bypass list and the PAC address, each a length and ASCII),
// read back through WinHTTP.
struct InternetSettings {
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    // A manual proxy and its bypass list, or (`pac` given) the address of
    // a proxy auto-config script instead.
    InternetSettings(const std::string& proxy, const std::string& bypass, const std::string& pac = "") {
        std::string blob;
        auto dword = [&blob](uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
        auto text = [&](const std::string& t) {
            dword(static_cast<uint32_t>(t.size()));
            blob += t;
        };
        dword(0x46);
        dword(1);
        dword(pac.empty() ? 0x1 | 0x2 : 0x1 | 0x4); // direct allowed, manual proxy or PAC address
        text(proxy);
        text(bypass);
        text(pac);
        blob.append(32, '\0');
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), 0);
        EXPECT_EQ(RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size())),
                  0);
        RegCloseKey(key);
    }
    ~InternetSettings() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"DefaultConnectionSettings"); }
};

TEST_F(UpstreamThroughProxy, TheUsersInternetSettingsChooseTheProxyAndItsBypassList) {
    InternetSettings settings(ports_->open, "*.bypass.localhost;<local>");
    platform::forgetProxyRoutes();
    auto routes = platform::systemProxyRoutes(fmt::format("https://{}:{}/", kHost, servers_->port));
    ASSERT_TRUE(routes) << routes.error().message();
    ASSERT_EQ(routes->size(), 1u);
    ASSERT_TRUE((*routes)[0].proxy);
    EXPECT_EQ((*routes)[0].proxy->hostPort(), ports_->open);
    for (const char* bypassed : {"https://wiki.bypass.localhost/", "https://intranet/"}) {
        auto direct = platform::systemProxyRoutes(bypassed);
        ASSERT_TRUE(direct) << direct.error().message();
        EXPECT_FALSE(direct->at(0).proxy) << bypassed;
    }
    const int before = tunnelsLogged(servers_->port);
    auto s = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    EXPECT_EQ(s->replies.at(0).bytes, ok("hello over tls\n"));
    EXPECT_EQ(tunnelsLoggedAtLeast(servers_->port, before + 1), before + 1);
}

// A PAC address in the user's settings: WinHTTP fetches the script (from
// the demo site) and runs it; the connection goes through its answer's
// proxy, and what the script sends direct goes direct. Windows gives the
// answer's whole list (tried in order: a dead proxy, then DIRECT); Wine's
// WinHTTP gives only its first proxy (the list's order is tested on Linux
// and on the checklist for Windows).
TEST_F(UpstreamThroughProxy, ThePacScriptOfTheUsersSettingsChoosesTheProxy) {
    test::DemoSite site(test::DemoSite::Scheme::http);
    auto dead = net::reserveLoopbackPort();
    ASSERT_TRUE(dead);
    const std::string answer = fmt::format("PROXY {}; PROXY 127.0.0.1:{}; DIRECT", ports_->open, *dead);
    std::string query;
    for (char ch : answer) query += ch == ' ' ? std::string("%20") : ch == ';' ? std::string("%3B") : std::string(1, ch);
    InternetSettings settings("", "", site.url() + "/__demo/proxy.pac?answer=" + query);
    platform::forgetProxyRoutes();
    const auto routes = platform::proxyRoutesFor("https", kHost, servers_->port).value();
    const auto open = platform::parseProxyRoute(ports_->open).value();
    const auto deadRoute = platform::parseProxyRoute(fmt::format("127.0.0.1:{}", *dead)).value();
    const std::vector<platform::ProxyRoute> whole{open, deadRoute, platform::ProxyRoute{}};
    EXPECT_TRUE(routes == whole || routes == std::vector<platform::ProxyRoute>{open})
        << routes.size() << " routes, the first " << platform::proxyRouteText(routes.at(0));
    EXPECT_FALSE(platform::proxyRoutesFor("https", "direct.morvia.localhost", "443").value().at(0).proxy);
    EXPECT_NE(site.logText().find("GET /__demo/proxy.pac?answer="), std::string::npos) << "the script came from the site";

    const int before = tunnelsLogged(servers_->port);
    auto s = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    EXPECT_EQ(s->replies.at(0).bytes, ok("hello over tls\n"));
    EXPECT_EQ(tunnelsLoggedAtLeast(servers_->port, before + 1), before + 1);
    platform::forgetProxyRoutes();
}
// A PAC address in the user's settings whose script cannot be had (its
// server is down) and nothing else configured: no silent direct
// connection around the administrator's proxies. The connection fails
// with an error that names the script, said once in the notes however
// many connections meet it.
TEST_F(UpstreamThroughProxy, APacScriptThatCannotBeHadIsNoSilentDirectConnection) {
    auto dead = net::reserveLoopbackPort();
    ASSERT_TRUE(dead);
    const std::string pac = fmt::format("http://127.0.0.1:{}/proxy.pac", *dead);
    InternetSettings settings("", "", pac);
    std::vector<std::string> notes;
    std::mutex mu;
    ASSERT_TRUE(platform::configureNetworkProxy({.note = [&](std::string_view line) {
        std::lock_guard lock(mu);
        notes.emplace_back(line);
    }}));
    const std::string says = fmt::format("proxy settings: the proxy script \"{}\" could not be used: ", pac);
    const auto routes = platform::proxyRoutesFor("https", kHost, servers_->port);
    ASSERT_FALSE(routes) << platform::proxyRouteText(routes->at(0));
    EXPECT_TRUE(routes.error().is(Error::Kind::unreachable));
    EXPECT_TRUE(routes.error().message().starts_with(says)) << routes.error().message();
    for (int i = 0; i < 2; ++i) {
        auto s = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
        ASSERT_TRUE(s) << "did not finish";
        ASSERT_TRUE(s->connectError) << "went around the script";
        EXPECT_NE(s->connectError->message().find(says), std::string::npos) << s->connectError->message();
    }
    EXPECT_FALSE(platform::proxyRoutesFor("https", "other.morvia.localhost", "443"));
    std::lock_guard lock(mu);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with(says)) << notes[0];
}
#endif

#ifndef _WIN32
// The desktop's settings through GIO (libproxy here: the environment and a
// PAC script). A PAC answer's proxies are tried in order, the dead one
// first; DIRECT comes last. Runs last in the program: libproxy keeps what
// it read.
TEST_F(UpstreamThroughProxy, SystemSettingsWithAPacScriptAreTriedInOrder) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // libproxy's PAC runner (JavaScriptCore, not built with the sanitizers)
    // releases its objects through this program's instrumented copy of
    // std::shared_ptr, whose vptr check cannot see the library's types: a
    // false report inside a system library. The plain build runs this.
    GTEST_SKIP() << "the PAC runner trips UBSan's vptr check inside JavaScriptCore";
#endif
#endif
    auto dead = net::reserveLoopbackPort();
    ASSERT_TRUE(dead);
    const auto pac = *proxyDir_ / "proxy.pac";
    {
        std::ofstream out(pac);
        out << "function FindProxyForURL(url, host) {\n"
               "  if (host == \"direct.morvia.localhost\") return \"DIRECT\";\n"
               "  return \"PROXY 127.0.0.1:" << *dead << "; PROXY " << ports_->open << "; DIRECT\";\n}\n";
    }
    platform::setEnv("https_proxy", "pac+file://" + pac.string());
    platform::unsetEnv("GIO_USE_PROXY_RESOLVER");
    platform::forgetProxyRoutes();
    const auto routes = platform::proxyRoutesFor("https", kHost, servers_->port).value();
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].proxy->hostPort(), fmt::format("127.0.0.1:{}", *dead));
    EXPECT_EQ(routes[1].proxy->hostPort(), ports_->open);
    EXPECT_FALSE(routes[2].proxy);
    EXPECT_FALSE(platform::proxyRoutesFor("https", "direct.morvia.localhost", "443").value().at(0).proxy);
    // Loopback addresses never go through a proxy.
    EXPECT_FALSE(platform::proxyRoutesFor("https", "127.0.0.1", servers_->port).value().at(0).proxy);

    const int before = tunnelsLogged(servers_->port);
    auto s = run(session(kHost, servers_->port, {{get("/hello"), ok("hello over tls\n").size()}}));
    platform::unsetEnv("https_proxy");
    ASSERT_TRUE(s) << "did not finish";
    ASSERT_FALSE(s->connectError) << s->connectError->message();
    EXPECT_EQ(s->replies.at(0).bytes, ok("hello over tls\n"));
    EXPECT_EQ(tunnelsLoggedAtLeast(servers_->port, before + 1), before + 1);
}
#endif

} // namespace
} // namespace morvia
