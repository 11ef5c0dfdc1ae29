// The offline page's question shared by its callers: one check at a time,
// its answer given to everyone who waited for it and, for a moment, to
// those who ask after; a fresh answer only from a check that began after
// the question; waiting callers answered also when the check is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/reachable_check.h"

namespace morvia::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = ReachableCheck::Answer;

// An I/O context on a thread of its own, as the proxy runs them.
struct Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread thread{[this] { ioc.run(); }};
    ~Loop() { stop(); }
    void stop() {
        work.reset();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
};

// A check that takes `takes`, counts its runs and answers with its number.
struct SlowCheck {
    std::chrono::milliseconds takes;
    std::atomic<int> runs{0};
    ReachableCheck::Check check() {
        return [this]() -> asio::awaitable<Answer> { return run(this); };
    }
    static asio::awaitable<Answer> run(SlowCheck* self) {
        const int n = ++self->runs;
        asio::steady_timer timer(co_await asio::this_coro::executor, self->takes);
        co_await timer.async_wait(asio::use_awaitable);
        co_return Answer{false, "check " + std::to_string(n)};
    }
};

// The answers of callers started on `loops` in turn, as they arrive.
struct Answers {
    std::mutex mu;
    std::vector<Answer> got;
    void ask(ReachableCheck& reach, SlowCheck& slow, asio::io_context& ioc, bool fresh = false) {
        asio::co_spawn(ioc, reach.answer(slow.check(), fresh), [this](std::exception_ptr e, Answer a) {
            if (e) std::rethrow_exception(e);
            std::lock_guard lock(mu);
            got.push_back(std::move(a));
        });
    }
    bool waitFor(size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mu);
                if (got.size() >= n) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(ReachableCheck, ManyCallersOnSeveralThreadsShareOneCheck) {
    Loop a, b;
    ReachableCheck reach(2s, 60s);
    SlowCheck slow{200ms};
    Answers answers;
    for (int i = 0; i < 30; ++i) answers.ask(reach, slow, i % 2 ? a.ioc : b.ioc);
    ASSERT_TRUE(answers.waitFor(30));
    EXPECT_EQ(slow.runs.load(), 1);
    for (const auto& got : answers.got) EXPECT_EQ(got.reason, "check 1");
    // Asked again within the answer's time: the same answer, no check.
    answers.ask(reach, slow, a.ioc);
    ASSERT_TRUE(answers.waitFor(31));
    EXPECT_EQ(slow.runs.load(), 1);
}

TEST(ReachableCheck, AnAnswerIsKeptOnlyForItsTime) {
    Loop a;
    ReachableCheck reach(50ms, 60s);
    SlowCheck slow{1ms};
    Answers answers;
    answers.ask(reach, slow, a.ioc);
    ASSERT_TRUE(answers.waitFor(1));
    std::this_thread::sleep_for(100ms);
    answers.ask(reach, slow, a.ioc);
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(slow.runs.load(), 2);
    EXPECT_EQ(answers.got[1].reason, "check 2");
}

TEST(ReachableCheck, AFreshQuestionWaitsForTheRunningCheckThenRunsItsOwn) {
    Loop a, b;
    ReachableCheck reach(10s, 60s);
    SlowCheck slow{200ms};
    Answers answers;
    answers.ask(reach, slow, a.ioc);
    std::this_thread::sleep_for(50ms); // the first check runs
    answers.ask(reach, slow, b.ioc, true);
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(slow.runs.load(), 2) << "one check at a time, the fresh one after the first";
    EXPECT_EQ(answers.got[0].reason, "check 1");
    EXPECT_EQ(answers.got[1].reason, "check 2");
    // A fresh question right after a fresh answer still gets a check of
    // its own; a plain one takes the kept answer.
    answers.ask(reach, slow, a.ioc);
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(answers.got[2].reason, "check 2");
    EXPECT_EQ(slow.runs.load(), 2);
}

TEST(ReachableCheck, WaitingCallersAreAnsweredWhenTheCheckIsStopped) {
    auto leader = std::make_unique<Loop>();
    Loop other;
    ReachableCheck reach(2s, 60s);
    SlowCheck slow{60s};
    Answers answers;
    answers.ask(reach, slow, leader->ioc);
    std::this_thread::sleep_for(50ms);
    answers.ask(reach, slow, other.ioc);
    std::this_thread::sleep_for(50ms);
    // The proxy stops: the check's coroutine is destroyed unfinished.
    leader.reset();
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_FALSE(answers.got[0].reachable);
    EXPECT_EQ(answers.got[0].reason, "The check was stopped.");
}

} // namespace
} // namespace morvia::proxy
