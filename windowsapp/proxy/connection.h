// What the parts of the proxy share (proxy-internal; callers use
// desktop_proxy.h): the state of one running proxy (`ProxyContext`) and of
// one client connection (`Connection`).
//
// Threading: a connection lives on one I/O context (one thread) from accept
// to close, and only that thread touches its `Connection`. `ProxyContext` is
// fixed once the proxy listens, except for what it guards itself: the
// registry (its mutex), the one-time bootstrap flag (atomic), the offline
// page's reachability answer and the worker pool for blocking work
// (thread-safe).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/net/upstream_stream.h"
#include "proxy/desktop_proxy.h"
#include "proxy/proxy_state.h"
#include "proxy/reachable_check.h"

namespace morvia::proxy {

// The request handler and its parts await their operations with the error as
// a value.
using platform::withErrorCode;

// Body chunks and tunnelled bytes pass through buffers of this size.
inline constexpr size_t kRelayBufferSize = 64 * 1024;
// Room for a whole request header before the first read.
inline constexpr size_t kClientBufferSize = 16 * 1024;

// What shutdown needs to know of one client connection. Touched only under
// the registry's lock or on the connection's own (single-threaded) context.
struct SessionState {
    boost::asio::any_io_executor executor;
    boost::beast::tcp_stream* client = nullptr;
    platform::UpstreamStream* upstream = nullptr;
    bool idle = true;
};

// The open connections, shared by the server and every connection, so that
// a connection torn down late (its coroutine destroyed with the I/O context)
// still finds the registry alive.
struct Registry {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, std::shared_ptr<SessionState>> sessions;
    uint64_t nextId = 0;
    bool stopping = false;
};

// One running proxy, as the request handler and its parts see it. Owned by
// the server, which outlives every connection.
struct ProxyContext {
    ProxyContext(ProxyState& state, std::string startUpstream, std::string secret, std::string bootstrapToken,
                 std::string chooserToken, const ProxyLimits& limits)
        : state(state), startUpstream(std::move(startUpstream)), secret(std::move(secret)),
          bootstrapToken(std::move(bootstrapToken)), chooserToken(std::move(chooserToken)), limits(limits) {}

    ProxyState& state; // the client's state, as the proxy sees it
    const std::string startUpstream; // local mode's site
    const std::string secret;        // the access cookie's value
    const std::string bootstrapToken;
    const std::string chooserToken; // the chooser's forms carry it (LocalRequest::formToken)
    const ProxyLimits limits;
    // True once the client quits (the shell's closing flag; null: never);
    // the automatic sign-in ends early then. Set before listen().
    const std::atomic<bool>* quitting = nullptr;
    std::atomic<bool> bootstrapUsed{false};
    // Set once by listen(), before the first connection.
    std::string address; // "127.0.0.1:PORT"
    std::string origin;  // "http://127.0.0.1:PORT", as pages in the web view send it

    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    // The offline page's question, one check at a time (guards itself).
    // A waiting caller gives up after the longest a check can take: the
    // connection, a proxy sign-in the user answers, the automatic sign-in.
    ReachableCheck reachable{limits.reachableAnswerKept, std::chrono::minutes(7)};
    // File writes and Secret Service calls of the request handler, one at a
    // time and in order. Joined by the server's shutdown after the I/O
    // threads.
    boost::asio::thread_pool blocking{1};

    // True once shutdown began: answers then close their connection.
    bool stopping() const {
        std::lock_guard lock(registry->mu);
        return registry->stopping;
    }
    // Marks a connection idle (between requests) or busy; false once
    // stopping, when an idle connection is to end.
    enum class Activity { idle, busy };
    bool mark(SessionState& s, Activity activity) {
        std::lock_guard lock(registry->mu);
        s.idle = activity == Activity::idle;
        return !registry->stopping;
    }
    // Makes a connection's new upstream known to shutdown.
    void noteUpstream(SessionState& s, platform::UpstreamStream* upstream) {
        std::lock_guard lock(registry->mu);
        s.upstream = upstream;
    }

    // Runs blocking work (settings and credential files, the Secret
    // Service) on the worker thread and resumes the caller on its own
    // context when done; the I/O threads never block on them.
    template <typename F, typename R = std::invoke_result_t<F>>
    boost::asio::awaitable<R> runBlocking(F work) {
        // Not a coroutine itself, and the work reaches the coroutine below
        // behind a shared pointer: g++ 12 mishandles coroutine parameters of
        // lambda type (a capture is freed twice).
        auto job = std::make_shared<std::function<R()>>(std::move(work));
        return boost::asio::co_spawn(blocking, callOnce<R>(std::move(job)), boost::asio::use_awaitable);
    }

private:
    template <typename R>
    static boost::asio::awaitable<R> callOnce(std::shared_ptr<std::function<R()>> job) {
        co_return (*job)();
    }
};

// One client connection and the site connection it keeps for reuse.
struct Connection {
    boost::beast::tcp_stream client;
    boost::beast::flat_buffer clientBuffer;
    std::unique_ptr<platform::UpstreamStream> upstream;
    std::string upstreamKey; // the endpoint `upstream` is connected to
    boost::beast::flat_buffer upstreamBuffer;
    std::shared_ptr<SessionState> state;
    std::chrono::milliseconds idleTimeout;
    // Body chunks pass through here; allocated on the first body, once per
    // connection, so a connection that only idles stays small.
    std::vector<char> relayBuffer;

    // Pages read for the markup land here. Used as plain storage: its size
    // only grows (the page's own length is counted apart), so the bytes are
    // zeroed once and kept for the connection's next page (a fresh buffer
    // per page grows past the allocator's mmap threshold and pays page
    // faults each time).
    std::string page;

    std::vector<char>& relay() {
        if (relayBuffer.empty()) relayBuffer.resize(kRelayBufferSize);
        return relayBuffer;
    }

    // Closes and forgets the site connection; the next request connects
    // afresh.
    void dropUpstream() {
        if (upstream) upstream->close();
        upstream.reset();
        state->upstream = nullptr;
        upstreamBuffer.clear(); // keeps its capacity
        upstreamKey.clear();
    }
};

} // namespace morvia::proxy
