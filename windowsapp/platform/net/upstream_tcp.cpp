#include "platform/net/upstream_tcp.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvia::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class TcpUpstream final : public UpstreamStream {
public:
    explicit TcpUpstream(tcp::socket socket) : socket_(std::move(socket)) {}
    executor_type get_executor() override { return socket_.get_executor(); }
    void close() override {
        boost::system::error_code ec;
        socket_.close(ec);
    }
    bool isOpen() const override { return socket_.is_open() && !sendShut_; }

protected:
    void readSome(asio::mutable_buffer b, Completion done) override { socket_.async_read_some(b, std::move(done)); }
    void writeSome(const WriteBuffers& b, Completion done) override { socket_.async_write_some(b, std::move(done)); }
    void shutdownSend(std::function<void(boost::system::error_code)> done) override {
        // The kernel sends the FIN after the bytes it already holds.
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        sendShut_ = true;
        asio::post(socket_.get_executor(), [done = std::move(done), ec] { done(ec); });
    }

private:
    tcp::socket socket_;
    bool sendShut_ = false;
};

// One name lookup's outcome, written by the lookup's thread; read once the
// wait says it finished.
struct Lookup {
    boost::system::error_code error;
    std::vector<tcp::endpoint> endpoints;
};

// Name lookups' answers for "host:port", kept for kLookupLifetime (the
// system resolver gives no record lifetimes). Failed lookups are not kept.
// Threading: any thread, under the mutex. Never destroyed: a dial may
// still run on another thread while the process exits.
constexpr auto kLookupLifetime = std::chrono::seconds(30);
constexpr size_t kKeptLookups = 64;
struct KeptLookups {
    struct Entry {
        std::vector<tcp::endpoint> endpoints;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex mu;
    std::map<std::string, Entry> entries;

    static KeptLookups& instance() {
        static auto* kept = new KeptLookups;
        return *kept;
    }
    std::optional<std::vector<tcp::endpoint>> find(const std::string& key) {
        std::lock_guard lock(mu);
        auto it = entries.find(key);
        if (it == entries.end()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= it->second.expires) {
            entries.erase(it);
            return std::nullopt;
        }
        return it->second.endpoints;
    }
    void keep(const std::string& key, const std::vector<tcp::endpoint>& endpoints) {
        std::lock_guard lock(mu);
        const auto now = std::chrono::steady_clock::now();
        if (entries.size() >= kKeptLookups) {
            std::erase_if(entries, [now](const auto& e) { return now >= e.second.expires; });
            if (entries.size() >= kKeptLookups) entries.clear();
        }
        entries[key] = Entry{endpoints, now + kLookupLifetime};
    }
    void forget(const std::string& key) {
        std::lock_guard lock(mu);
        entries.erase(key);
    }
    void forgetAll() {
        std::lock_guard lock(mu);
        entries.clear();
    }
};

// Addresses for host:port and whether they came from a kept lookup.
struct Resolved {
    std::vector<tcp::endpoint> endpoints;
    bool kept = false;
};

// `useKept`: a kept answer will do; else the system's resolver is asked.
asio::awaitable<Result<Resolved>> resolve(asio::any_io_executor executor, const std::string& host,
                                          const std::string& port, UpstreamDeadline deadline, bool useKept) {
    const std::string where = host + ":" + port;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        // A literal address needs no lookup (local mode, tests, benchmarks).
        unsigned long number = 0;
        try {
            number = std::stoul(port);
        } catch (const std::exception&) {
            number = 65536;
        }
        if (number > 65535) co_return fail(fmt::format("dial tcp {}: invalid port", where));
        co_return Resolved{{tcp::endpoint(address, static_cast<unsigned short>(number))}};
    }
    if (useKept) {
        if (auto kept = KeptLookups::instance().find(where)) co_return Resolved{std::move(*kept), true};
    }

    // getaddrinfo cannot be cancelled: the lookup owns only the shared
    // record and a copy of the names, and ends when the system's resolver
    // answers or gives up.
    auto lookup = std::make_shared<Lookup>();
    // Named before the co_await: g++ 12 mishandles a temporary closure
    // passed straight into a coroutine call.
    std::function<void()> work = [lookup, host, port] {
        asio::io_context ioc;
        tcp::resolver resolver(ioc);
        auto results = resolver.resolve(host, port, lookup->error);
        for (const auto& r : results) lookup->endpoints.push_back(r.endpoint());
    };
    const bool finished = co_await runBlockingUntil(executor, deadline, std::move(work));
    if (!finished) {
        co_return fail(Error(fmt::format("dial tcp {}: lookup {}: time limit exceeded", where, host),
                             Error::Kind::timedOut));
    }
    if (lookup->error) co_return fail(fmt::format("dial tcp {}: lookup {}: {}", where, host, lookup->error.message()));
    if (lookup->endpoints.empty()) co_return fail(fmt::format("dial tcp {}: lookup {}: no address", where, host));
    KeptLookups::instance().keep(where, lookup->endpoints);
    co_return Resolved{std::move(lookup->endpoints)};
}

} // namespace

asio::awaitable<bool> runBlockingUntil(asio::any_io_executor executor, UpstreamDeadline deadline,
                                       std::function<void()> work) {
    struct Progress {
        std::mutex mu;
        bool done = false;
    };
    auto progress = std::make_shared<Progress>();
    std::thread([progress, work = std::move(work)] {
        work();
        std::lock_guard lock(progress->mu);
        progress->done = true;
    }).detach();

    // Waits in growing steps: most such work answers within a millisecond
    // or two, and a stalled one costs a wake-up every 50 ms at most.
    asio::steady_timer timer(executor);
    auto step = std::chrono::microseconds(250);
    for (;;) {
        {
            std::lock_guard lock(progress->mu);
            if (progress->done) co_return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        timer.expires_at(std::min<UpstreamDeadline>(deadline, now + step));
        co_await timer.async_wait(withErrorCode);
        step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(50));
    }
}

DeadlineGuard::DeadlineGuard(asio::any_io_executor executor, UpstreamDeadline deadline, std::function<void()> onExpiry)
    : state_(std::make_shared<State>(State{std::move(onExpiry)})), timer_(executor, deadline) {
    // The handler holds the state, never the guard: a timer that fires while
    // the guard is being torn down finds onExpiry cleared.
    timer_.async_wait([state = state_](boost::system::error_code ec) {
        if (ec || !state->onExpiry) return;
        state->fired = true;
        auto run = std::move(state->onExpiry);
        state->onExpiry = nullptr;
        run();
    });
}

DeadlineGuard::~DeadlineGuard() {
    state_->onExpiry = nullptr;
    timer_.cancel();
}

bool DeadlineGuard::fired() const { return state_->fired; }

void forgetNameLookups() { KeptLookups::instance().forgetAll(); }

asio::awaitable<Result<tcp::socket>> dialTcp(asio::any_io_executor executor, const std::string& host,
                                             const std::string& port, UpstreamDeadline deadline) {
    const std::string where = host + ":" + port;
    tcp::socket socket(executor);
    boost::system::error_code cerr;
    bool expired = false;
    // A kept answer that no longer connects (the site moved, the network
    // changed) is dropped and the name looked up once more.
    for (bool useKept = true;; useKept = false) {
        auto resolved = co_await resolve(executor, host, port, deadline, useKept);
        if (!resolved) co_return fail(resolved.error());
        {
            DeadlineGuard guard(executor, deadline, [&socket] {
                boost::system::error_code ignored;
                socket.close(ignored);
            });
            std::tie(cerr, std::ignore) = co_await asio::async_connect(socket, resolved->endpoints, withErrorCode);
            expired = guard.fired();
        }
        if (!cerr || expired || !resolved->kept) break;
        KeptLookups::instance().forget(where);
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    if (expired) {
        co_return fail(Error(fmt::format("dial tcp {}: connect: time limit exceeded", where), Error::Kind::timedOut));
    }
    if (cerr) co_return fail(fmt::format("dial tcp {}: {}", where, cerr.message()));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return std::move(socket);
}

std::unique_ptr<UpstreamStream> makeTcpUpstream(tcp::socket socket) {
    return std::make_unique<TcpUpstream>(std::move(socket));
}

} // namespace morvia::platform
