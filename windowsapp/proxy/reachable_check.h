// The answer to the offline page's question (kProxyReachablePath), shared
// by every caller: a page may ask as often as it likes, but at most one
// check (a connection to the site, then the sign-in that waited for it,
// on the proxy's one blocking worker) runs at a time, and a question that
// comes within `kept` of the last answer gets that answer. Callers that
// arrive while a check runs wait for it and take its answer.
//
// A caller that asks for a fresh answer (the user's Retry after declining
// the proxy's sign-in) gets one from a check that started after it asked:
// it waits for a running check, then runs its own.
//
// Threading: any thread; callers may run on different I/O contexts. A
// waiting caller resumes on its own executor. The check runs in the
// coroutine of the caller that started it; when that coroutine ends without
// an answer (the proxy stops), the waiting callers are answered
// "unreachable" rather than left waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace morvia::proxy {

class ReachableCheck {
public:
    using Clock = std::chrono::steady_clock;

    struct Answer {
        bool reachable = false;
        std::string reason; // in plain words, when not reachable
    };
    using Check = std::function<boost::asio::awaitable<Answer>()>;

    // `kept`: how long an answer is given again; `waitLimit`: the longest a
    // caller waits for another caller's check (past it: unreachable).
    ReachableCheck(Clock::duration kept, Clock::duration waitLimit) : kept_(kept), waitLimit_(waitLimit) {}

    boost::asio::awaitable<Answer> answer(Check check, bool fresh = false);

private:
    struct Waiter;
    void finish(Answer answer, Clock::time_point started);

    const Clock::duration kept_;
    const Clock::duration waitLimit_;
    std::mutex mu_;
    bool running_ = false;                     // guarded by mu_
    std::optional<Answer> last_;               // guarded by mu_
    Clock::time_point lastStarted_{};          // when the last answer's check began; guarded by mu_
    Clock::time_point lastDone_{};             // guarded by mu_
    std::vector<std::shared_ptr<Waiter>> waiters_; // guarded by mu_; woken by finish()
};

} // namespace morvia::proxy
