#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core/log.h"
#include "support/test_support.h"

namespace morvia {
namespace {

// Builds a std::tm from ordinary calendar numbers. The struct counts years from 1900 and months
// from 0, so January 2025 is stored as 125 and 0. The weekday and day of the year stay zero.
std::tm civil(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

TEST(Log, Rfc3339Offsets) {
    struct Case {
        long offset;
        const char* want;
    };
    // Offsets are seconds east of UTC. -(5 * 3600 + 30 * 60) is -19800, which must read -05:30,
    // with one sign for hours and minutes together.
    const auto cases = std::to_array<Case>({
        {3600, "2025-01-31T14:05:09+01:00"},
        {0, "2025-01-31T14:05:09Z"},
        {-(5 * 3600 + 30 * 60), "2025-01-31T14:05:09-05:30"},
        {13 * 3600 + 45 * 60, "2025-01-31T14:05:09+13:45"},
    });
    for (const auto& c : cases) EXPECT_EQ(formatRfc3339(civil(2025, 1, 31, 14, 5, 9), c.offset), c.want);
}

TEST(Log, LinesAreTimeStampedAppendedAndWholeAcrossThreads) {
    test::ControllerFixture fx;
    logf("startup registration {}", "updated");
    // Text from the site must not forge a line of its own.
    logf("sender {}", "Grace\n[2026-01-01T00:00:00Z] forged\r\x1b[2J\x7f\tend");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) logf("writer {} line {} {}", t, i, std::string(200, 'x'));
        });
    }
    // The log is read only after every writer has ended, otherwise lines could still be on their
    // way.
    for (auto& w : writers) w.join();

    const std::string text = fx.logText();
    const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] )");
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // Two lines from above plus 4 threads times 50. An unescaped newline or a split line would
    // change the count, and the fatal check guards the indexing below.
    ASSERT_EQ(all.size(), 2u + 200u);
    EXPECT_TRUE(std::regex_search(all[0], stamp));
    EXPECT_TRUE(all[0].ends_with("] startup registration updated"));
    EXPECT_TRUE(all[1].ends_with("] sender Grace\\n[2026-01-01T00:00:00Z] forged\\r\\x1b[2J\\x7f\\tend")) << all[1];
    // The order between threads is left open. A stamp in front and 200 x at the end show that no
    // other line was mixed into this one.
    for (size_t i = 2; i < all.size(); ++i) {
        EXPECT_TRUE(std::regex_search(all[i], stamp)) << all[i];
        EXPECT_TRUE(all[i].ends_with(std::string(200, 'x'))) << all[i];
    }
}

TEST(Log, WithoutASinkNothingIsWritten) {
    test::ControllerFixture fx;
    // setLogSink hands back the previous sink, and putting it back lets the second message prove
    // that logging resumes.
    auto kept = setLogSink(nullptr);
    logf("nobody hears this");
    setLogSink(kept);
    logf("heard");
    const std::string text = fx.logText();
    EXPECT_EQ(text.find("nobody"), std::string::npos);
    EXPECT_NE(text.find("] heard\n"), std::string::npos);
}

// A test's client takes its log with it only after both runners end: a
// question still being asked then writes into that test's log, never into
// the sink that was there before the test (another test's, or none).
TEST(Log, FixtureEndsBothRunnersBeforeItsLogGoes) {
    struct Lines : LogSink {
        std::mutex mu;
        std::string text;
        void write(std::string_view line) override {
            std::lock_guard lock(mu);
            text += line;
        }
    };
    auto outer = std::make_shared<Lines>();
    auto kept = setLogSink(outer);
    std::atomic<bool> logged{false};
    {
        auto fx = std::make_unique<test::ControllerFixture>();
        std::promise<void> asking;
        fx->client().questions.post([&asking, &logged] {
            asking.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the box open while the test ends
            logf("question answered late");
            logged.store(true);
        });
        asking.get_future().wait();
    }
    setLogSink(kept);
    EXPECT_TRUE(logged.load()) << "a running question is waited for, not dropped";
    EXPECT_EQ(outer->text.find("question answered late"), std::string::npos) << outer->text;
}

} // namespace
} // namespace morvia
