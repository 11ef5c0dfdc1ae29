#include "proxy/reachable_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvia::proxy {

namespace asio = boost::asio;

// A caller waiting for another caller's check: its timer is cancelled on
// its own executor when the answer is in.
struct ReachableCheck::Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    std::optional<Answer> answer;     // guarded by the check's mu_
    Clock::time_point answerStarted{}; // guarded by the check's mu_
};

asio::awaitable<ReachableCheck::Answer> ReachableCheck::answer(Check check, bool fresh) {
    const auto asked = Clock::now();
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            // A fresh answer is one whose check started after the question.
            auto usable = [&](Clock::time_point started) { return !fresh || started >= asked; };
            if (waiter && waiter->answer && usable(waiter->answerStarted)) co_return *waiter->answer;
            if (last_ && usable(lastStarted_) && Clock::now() - lastDone_ < kept_) co_return *last_;
            if (!running_) {
                running_ = true;
                break;
            }
            waiter = std::make_shared<Waiter>(executor);
            waiters_.push_back(waiter);
        }
        waiter->timer.expires_after(waitLimit_);
        auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            std::lock_guard lock(mu_);
            if (!waiter->answer) co_return Answer{false, "The check did not end in time."};
        }
    }

    // This caller runs the check. The guard answers the waiting callers
    // also when the check ends without an answer (an exception, or the
    // coroutine destroyed as the proxy stops).
    struct Finish {
        ReachableCheck& self;
        Clock::time_point started;
        bool done = false;
        ~Finish() {
            if (!done) self.finish(Answer{false, "The check was stopped."}, started);
        }
    } guard{*this, Clock::now()};
    Answer answer = co_await check();
    guard.done = true;
    finish(answer, guard.started);
    co_return answer;
}

void ReachableCheck::finish(Answer answer, Clock::time_point started) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mu_);
        running_ = false;
        last_ = answer;
        lastStarted_ = started;
        lastDone_ = Clock::now();
        woken.swap(waiters_);
        for (auto& w : woken) {
            w->answer = answer;
            w->answerStarted = started;
        }
    }
    for (auto& w : woken) {
        asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    }
}

} // namespace morvia::proxy
