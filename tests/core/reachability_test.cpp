#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/reachability.h"
#include "support/test_support.h"

namespace morvia {
namespace {

using namespace std::chrono_literals;
using Clock = Reachability::Clock;

// One attempt of a scripted run: when it happens (seconds after t0), how it
// went, and the wait the loop is then told (nothing: its own interval).
struct Attempt {
    int at;
    bool reached;
    std::optional<int> waitAfter;
};

struct Scenario {
    const char* name;
    std::vector<Attempt> attempts;
    std::vector<std::string> lines; // the log lines the run writes, in order
};

// The lines a log text holds after their "[time] " prefix.
std::vector<std::string> messagesOf(const std::string& log) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        const size_t text = line.find("] ");
        out.push_back(text == std::string::npos ? line : line.substr(text + 2));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

TEST(Reachability, BacksOffWhileUnreachableAndLogsEachRunOnce) {
    const auto runs = std::to_array<Scenario>({
        {"fail, fail, fail, succeed",
         {{0, false, 2}, {2, false, 4}, {6, false, 8}, {14, true, std::nullopt}},
         {"site unreachable: dial tcp 127.0.0.1:9: connection refused", "site reachable again after 14 s"}},
        {"success only", {{0, true, std::nullopt}, {3, true, std::nullopt}}, {}},
        {"the doubling stops at 60 s",
         {{0, false, 2}, {2, false, 4}, {6, false, 8}, {14, false, 16}, {30, false, 32}, {62, false, 60},
          {122, false, 60}, {182, true, std::nullopt}},
         {"site unreachable: dial tcp 127.0.0.1:9: connection refused", "site reachable again after 182 s"}},
        {"a second run starts from 2 s again",
         {{0, false, 2}, {2, true, std::nullopt}, {5, false, 2}, {7, false, 4}, {11, true, std::nullopt}},
         {"site unreachable: dial tcp 127.0.0.1:9: connection refused", "site reachable again after 2 s",
          "site unreachable: dial tcp 127.0.0.1:9: connection refused", "site reachable again after 6 s"}},
    });
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        test::ControllerFixture fx;
        Reachability reach;
        const auto t0 = Clock::time_point{} + 1000s;
        for (const auto& a : run.attempts) {
            const auto now = t0 + std::chrono::seconds(a.at);
            if (a.reached) {
                reach.reached(now);
            } else {
                reach.failed(now, "dial tcp 127.0.0.1:9: connection refused");
            }
            const auto wait = reach.retryDelay(now);
            ASSERT_EQ(wait.has_value(), a.waitAfter.has_value()) << "after the attempt at " << a.at << " s";
            if (wait) EXPECT_EQ(*wait, std::chrono::seconds(*a.waitAfter)) << "after the attempt at " << a.at << " s";
        }
        const std::string log = fx.logText();
        EXPECT_EQ(messagesOf(log), run.lines) << log;
    }
}

// Two loops share the tracker: the other loop's failure before the wait ran
// out does not double the wait; the whole seconds of the end line are cut,
// not rounded; a check now makes the next attempt due at once and starts the
// doubling again, without ending the run.
TEST(Reachability, SharedByTwoLoopsAndResetByACheckNow) {
    test::ControllerFixture fx;
    Reachability reach;
    const auto t0 = Clock::time_point{} + 1000s;
    reach.failed(t0, "time limit exceeded");
    reach.failed(t0 + 500ms, "time limit exceeded");
    EXPECT_EQ(reach.retryDelay(t0 + 500ms), 1500ms) << "the second loop waits for the same attempt";
    reach.failed(t0 + 2s, "time limit exceeded");
    EXPECT_EQ(reach.retryDelay(t0 + 2s), 4s);
    EXPECT_EQ(reach.retryDelay(t0 + 5s), 1s);
    EXPECT_EQ(reach.retryDelay(t0 + 9s), 0s) << "overdue: at once";

    reach.retryNow();
    EXPECT_EQ(reach.retryDelay(t0 + 3s), 0s);
    EXPECT_TRUE(reach.unreachable());
    reach.failed(t0 + 3s, "time limit exceeded");
    EXPECT_EQ(reach.retryDelay(t0 + 3s), 2s) << "the doubling starts again";

    EXPECT_TRUE(reach.reached(t0 + 4999ms)) << "the run ended";
    EXPECT_FALSE(reach.reached(t0 + 6s)) << "no run to end";
    EXPECT_FALSE(reach.unreachable());
    EXPECT_EQ(reach.retryDelay(t0 + 5s), std::nullopt);
    EXPECT_EQ(messagesOf(fx.logText()),
              (std::vector<std::string>{"site unreachable: time limit exceeded", "site reachable again after 4 s"}));
}

} // namespace
} // namespace morvia
