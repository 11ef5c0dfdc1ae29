// Loopback helpers for the tests of the proxy and of the HTTP client: a
// site whose connections run a script, for answers the demo site cannot
// give, and a reader for the headers the demo site's echo page saw.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/http_client.h"

namespace morvia::test {

namespace asio = boost::asio;

inline std::vector<std::string> echoedHeader(const net::HttpResponse& res, std::string_view name) {
    std::vector<std::string> out;
    const auto doc = nlohmann::json::parse(res.body);
    for (const auto& h : doc["headers"]) {
        if (equalFoldAscii(h[0].get<std::string>(), name)) out.push_back(h[1].get<std::string>());
    }
    return out;
}

// A loopback site whose every connection runs a script, for answers the
// demo site cannot give (interim answers, closes at chosen moments, huge
// headers). Scripts use blocking sockets on a thread per connection; the
// destructor closes every connection and joins them.
class ScriptedSite {
public:
    using Script = std::function<void(asio::ip::tcp::socket&)>;
    explicit ScriptedSite(Script script) : script_(std::move(script)) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedSite() {
        stopping_ = true;
        {
            // Wakes the blocking accept.
            asio::io_context ioc;
            asio::ip::tcp::socket poke(ioc);
            boost::system::error_code ec;
            poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        }
        acceptThread_.join();
        {
            std::lock_guard lock(mu_);
            for (auto* s : open_) {
                boost::system::error_code ec;
                s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            }
        }
        for (auto& t : workers_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }

    // The next request head on `s`; "" when the peer closed first.
    static std::string readHead(asio::ip::tcp::socket& s) {
        std::string head;
        char c;
        boost::system::error_code ec;
        while (!head.ends_with("\r\n\r\n")) {
            if (s.read_some(asio::buffer(&c, 1), ec) != 1 || ec) return {};
            head += c;
        }
        return head;
    }
    static std::string readBytes(asio::ip::tcp::socket& s, size_t n) {
        std::string out(n, '\0');
        boost::system::error_code ec;
        const size_t got = asio::read(s, asio::buffer(out), ec);
        out.resize(got);
        return out;
    }
    static void send(asio::ip::tcp::socket& s, std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(bytes), ec);
    }
    static size_t contentLength(std::string_view head) {
        const size_t at = head.find("Content-Length: ");
        return at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 16)));
    }

private:
    void acceptLoop() {
        for (;;) {
            auto socket = std::make_unique<asio::ip::tcp::socket>(ioc_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) return;
            ++connections_;
            std::lock_guard lock(mu_);
            open_.push_back(socket.get());
            workers_.emplace_back([this, s = std::move(socket)]() mutable {
                script_(*s);
                std::lock_guard lock(mu_);
                std::erase(open_, s.get());
            });
        }
    }

    Script script_;
    asio::io_context ioc_;
    asio::ip::tcp::acceptor acceptor_{ioc_};
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<asio::ip::tcp::socket*> open_;
    std::vector<std::thread> workers_;
    std::thread acceptThread_;
};

// Answers every request on the connection with `answer` (kept alive).
inline ScriptedSite::Script answerEach(std::string answer) {
    return [answer](asio::ip::tcp::socket& s) {
        for (;;) {
            const std::string head = ScriptedSite::readHead(s);
            if (head.empty()) return;
            ScriptedSite::readBytes(s, ScriptedSite::contentLength(head));
            ScriptedSite::send(s, answer);
        }
    };
}

} // namespace morvia::test
