// Plain TCP connections for the upstream stream (shared by both platforms'
// upstream_stream sources).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/upstream_stream.h"

namespace morvia::platform {

// Resolves and connects, with TCP_NODELAY set, giving up at `deadline`.
// The name lookup runs on a thread of its own, so a stalled resolver cannot
// hold the caller past its deadline, nor hold up the destruction of the
// caller's I/O context. Its answer is kept for a short while (as browsers
// keep theirs), so that a site ending kept-alive connections does not cost
// a lookup per new one; when the kept addresses fail to connect, the name
// is looked up afresh once. Errors read "dial tcp host:port: ..."; running
// out of time is an error of kind timedOut.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTcp(boost::asio::any_io_executor executor,
                                                                     const std::string& host,
                                                                     const std::string& port,
                                                                     UpstreamDeadline deadline);

// Forgets the kept name lookups (the network changed: another resolver may
// answer otherwise). Any thread.
void forgetNameLookups();

std::unique_ptr<UpstreamStream> makeTcpUpstream(boost::asio::ip::tcp::socket socket);

// Runs `work`, which may block and cannot be cancelled (a name lookup, a
// certificate chain build), on a thread of its own and waits on `executor`
// until it has finished (true) or `deadline` has come (false). The thread
// owns `work`, so everything `work` touches must be owned by it: it may
// outlive the wait, the caller and the caller's I/O context. What `work`
// wrote is visible to the caller once this returned true.
boost::asio::awaitable<bool> runBlockingUntil(boost::asio::any_io_executor executor, UpstreamDeadline deadline,
                                              std::function<void()> work);

// Runs `onExpiry` once at `deadline` unless the guard is gone first. For
// operations without a time limit of their own (connect, TLS handshake):
// `onExpiry` closes what the operation waits on. The guard and the
// operation must share one single-threaded executor.
class DeadlineGuard {
public:
    DeadlineGuard(boost::asio::any_io_executor executor, UpstreamDeadline deadline, std::function<void()> onExpiry);
    ~DeadlineGuard();
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;
    bool fired() const;

private:
    struct State {
        std::function<void()> onExpiry;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
};

} // namespace morvia::platform
