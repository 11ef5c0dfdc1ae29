// The update's way in: the signed feed read from the demo site, the setup
// downloaded, resumed after a cut and checked against the feed; and the
// helper's account of a setup that failed.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/log.h"
#include "net/http_client.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/system/signature.h"
#include "support/demo_site.h"
#include "support/test_support.h"
#include "updates/update_apply.h"
#include "updates/updater.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

// The log's lines while it lives (the previous sink back afterwards).
class LogCapture : public LogSink {
public:
    static std::shared_ptr<LogCapture> install() {
        auto capture = std::make_shared<LogCapture>();
        capture->previous_ = setLogSink(capture);
        return capture;
    }
    ~LogCapture() override = default;
    void detach() { setLogSink(previous_); }
    void write(std::string_view line) override {
        std::lock_guard lock(mu_);
        text_ += line;
    }
    int count(std::string_view part) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) ++n;
        return n;
    }
    std::string text() const {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    mutable std::mutex mu_;
    std::string text_;
    std::shared_ptr<LogSink> previous_;
};

fs::path fixtures() {
#ifdef _WIN32
    return platform::pathFromUtf8(std::string("Z:") + MORVIA_UPDATE_FIXTURES);
#else
    return MORVIA_UPDATE_FIXTURES;
#endif
}

// The demo site (over https, as the client reads a feed) serving a folder
// of update files: the fixtures' setup and the feed given as the one the
// client asks for.
struct Updates : testing::Test {
    test::TempDir published;
    test::TempDir downloads;
    std::unique_ptr<test::DemoSite> site;

    void publish(const std::string& feed) {
        fs::copy_file(fixtures() / "setup.bin", published / "setup.bin", fs::copy_options::overwrite_existing);
        fs::copy_file(fixtures() / feed, published / "windows-x64.json", fs::copy_options::overwrite_existing);
        fs::copy_file(fixtures() / (feed + ".sig"), published / "windows-x64.json.sig",
                      fs::copy_options::overwrite_existing);
    }
    void SetUp() override {
        publish("newer.json");
        site = std::make_unique<test::DemoSite>(test::DemoSite::Scheme::https, published.path());
    }
    UpdateSettings settings() const {
        return {site->url() + "/desktop/updates/windows-x64.json", "1.0.0",
                platform::readFile(fixtures() / "public.pem").value(), downloads.path(), seen};
    }
    // How the site answers byte ranges from now on ("whole", "half", "asked").
    void answerRanges(const std::string& answer) const {
        auto r = net::httpSend({"POST", site->url() + "/__demo/updates/ranges",
                                {{"Content-Type", "application/json"}}, nlohmann::json{{"answer", answer}}.dump()},
                               {});
        ASSERT_TRUE(r && r->status == 204);
    }
    test::TempDir settingsFolder;
    fs::path seen = settingsFolder / "update-feed-published.txt";
    void cutNextAfter(size_t bytes) const {
        auto r = net::httpSend({"POST", site->url() + "/__demo/updates/cut", {{"Content-Type", "application/json"}},
                                fmt::format("{{\"after\": {}}}", bytes)},
                               {});
        ASSERT_TRUE(r && r->status == 204);
    }
};

TEST_F(Updates, ANewerSignedSetupIsDownloadedResumedAndVerified) {
    auto verdict = fetchUpdateOffer(settings());
    ASSERT_TRUE(verdict) << verdict.error().message();
    ASSERT_TRUE(verdict->offer);
    const auto& offer = verdict->offer;
    // Cut after 100 KiB: an error, and what came is kept.
    cutNextAfter(100 * 1024);
    auto cut = downloadUpdate(*offer, settings().feedURL, downloads.path());
    ASSERT_FALSE(cut) << "a cut download is no setup";
    const fs::path part = downloads / "MorviaCommunitySetup-2.0.0.exe.part";
    EXPECT_EQ(fs::file_size(part), 100u * 1024u);
    // The next try asks for the rest only.
    auto whole = downloadUpdate(*offer, settings().feedURL, downloads.path());
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, downloads / "MorviaCommunitySetup-2.0.0.exe");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(platform::sha256OfFile(*whole).value(), platform::sha256OfFile(fixtures() / "setup.bin").value());
    EXPECT_NE(site->logText().find("setup.bin asks for bytes=102400-"), std::string::npos) << site->logText();
    // Already there and whole: nothing is fetched again.
    EXPECT_TRUE(downloadUpdate(*offer, settings().feedURL, downloads.path()));
}

// A site or proxy that does not resume where it is asked to (the whole file
// again, or a range from elsewhere) is noticed before a byte of its answer
// is kept: the download starts again from the beginning at once and ends
// with the feed's setup, not a part that fails its SHA-256 at every check.
TEST_F(Updates, ASiteThatDoesNotResumeWhereAskedStartsAgainAtOnce) {
    const UpdateOffer offer = fetchUpdateOffer(settings()).value().offer.value();
    const fs::path part = downloads / "MorviaCommunitySetup-2.0.0.exe.part";
    const fs::path done = downloads / "MorviaCommunitySetup-2.0.0.exe";
    for (const std::string answer : {"whole", "half"}) {
        SCOPED_TRACE(answer);
        answerRanges("asked");
        cutNextAfter(100 * 1024);
        ASSERT_FALSE(downloadUpdate(offer, settings().feedURL, downloads.path()));
        ASSERT_EQ(fs::file_size(part), 100u * 1024u);
        answerRanges(answer);
        auto whole = downloadUpdate(offer, settings().feedURL, downloads.path());
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(platform::sha256OfFile(done).value(), platform::sha256OfFile(fixtures() / "setup.bin").value());
        EXPECT_FALSE(fs::exists(part));
        fs::remove(done);
    }
    answerRanges("asked");
}

// A setup that is not the feed's (other bytes of the same size, or more
// bytes) is refused and not kept.
TEST_F(Updates, ASetupOtherThanTheFeedsIsRefusedAndDeleted) {
    auto offer = fetchUpdateOffer(settings()).value().offer.value();
    std::string other = platform::readFile(published / "setup.bin").value();
    other[1000] ^= 0x5a;
    test::writeText(published / "setup.bin", other);
    auto tampered = downloadUpdate(offer, settings().feedURL, downloads.path());
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().message().starts_with("update download refused: the setup's SHA-256 "))
        << tampered.error().message();
    EXPECT_TRUE(fs::is_empty(downloads.path()));

    test::writeText(published / "setup.bin", other + "more");
    auto larger = downloadUpdate(offer, settings().feedURL, downloads.path());
    ASSERT_FALSE(larger);
    EXPECT_EQ(larger.error().message(), "update download refused: the setup is larger than the feed says");
    EXPECT_TRUE(fs::is_empty(downloads.path()));
}

// A setup so much larger than the feed says that its announced length is
// past what the download reads at all is refused before its body, and the
// part an earlier try left goes with it (it is not this setup's start). The
// HTTP client's error of kind tooLarge tells it, not its words.
TEST_F(Updates, ASetupFarLargerThanTheFeedSaysIsRefusedBeforeItsBody) {
    const UpdateOffer offer = fetchUpdateOffer(settings()).value().offer.value();
    const fs::path part = downloads / "MorviaCommunitySetup-2.0.0.exe.part";
    cutNextAfter(100 * 1024);
    ASSERT_FALSE(downloadUpdate(offer, settings().feedURL, downloads.path()));
    ASSERT_EQ(fs::file_size(part), 100u * 1024u);
    std::string larger = platform::readFile(published / "setup.bin").value();
    larger.append(1024 * 1024, 'x');
    test::writeText(published / "setup.bin", larger);
    for (const char* resumed : {"from the part", "from the beginning"}) {
        SCOPED_TRACE(resumed);
        auto refused = downloadUpdate(offer, settings().feedURL, downloads.path());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "update download refused: the setup is larger than the feed says");
        EXPECT_TRUE(fs::is_empty(downloads.path()));
    }
    EXPECT_NE(site->logText().find("setup.bin asks for bytes=102400-"), std::string::npos) << site->logText();
}

// What the site publishes decides: no feed is nothing to do; a feed without
// its signature, or a tampered one, is refused; the updater's one check
// makes a ready update of an offer.
TEST_F(Updates, TheFeedAsPublished) {
    fs::remove(published / "windows-x64.json.sig");
    auto unsigned_ = fetchUpdateOffer(settings());
    ASSERT_FALSE(unsigned_);
    EXPECT_EQ(unsigned_.error().message(), "update feed refused: it has no signature");
    publish("tampered.json");
    auto tampered = fetchUpdateOffer(settings());
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message(), "update feed refused: its signature does not verify");
    publish("large.json");
    auto large = fetchUpdateOffer(settings());
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message(), "update feed refused: larger than 64 KiB");
    fs::remove(published / "windows-x64.json");
    auto none = fetchUpdateOffer(settings());
    ASSERT_FALSE(none) << "no feed is no offer";
    EXPECT_TRUE(none.error().is(Error::Kind::notFound)) << none.error().message();

    // The updater says a missing feed once (not at every check), and does
    // nothing about it.
    auto log = LogCapture::install();
    int told = 0;
    Updater updater(settings(), [&](const ReadyUpdate& ready) {
        ++told;
        EXPECT_EQ(ready.offer.version, "2.0.0");
    });
    EXPECT_TRUE(updater.checkOnce());
    EXPECT_TRUE(updater.checkOnce());
    const std::string missing = "update feed: none is published at " + settings().feedURL + " (no update)";
    EXPECT_EQ(log->count(missing), 1) << log->text();
    publish("newer.json");
    ASSERT_TRUE(updater.checkOnce());
    ASSERT_TRUE(updater.checkOnce()) << "the same version again: nothing new";
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(updater.ready());
    EXPECT_TRUE(fs::exists(updater.ready()->setup));
    log->detach();
}

// Once a feed published at some time was believed, an older signed feed
// (one served again to hold the client back) is refused, after a restart
// too: the time is kept in the client's own file. A feed without the time
// (signed before feeds had one) counts as older than any that has it; it
// is believed only while none with it was seen, and that is said once.
TEST_F(Updates, AFeedOlderThanTheNewestSeenIsRefused) {
    const std::string before = "update feed refused: it was published at 2027-01-01T03:04:05Z, before the newest "
                               "feed this client has seen (2027-01-02T03:04:05Z)";
    const std::string unpublished = "update feed refused: it has no \"published\" time, and this client has seen a "
                                    "feed published at 2027-01-02T03:04:05Z";
    auto first = fetchUpdateOffer(settings());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->offer);
    EXPECT_EQ(test::readText(seen), "2027-01-02T03:04:05Z\n");
    for (const auto& [feed, says] : {std::pair{"earlier.json", before}, std::pair{"unpublished.json", unpublished}}) {
        SCOPED_TRACE(feed);
        publish(feed);
        auto replayed = fetchUpdateOffer(settings());
        ASSERT_FALSE(replayed) << "believed";
        EXPECT_EQ(replayed.error().message(), says);
        // A new start of the client reads the same file.
        Updater restarted(settings(), [](const ReadyUpdate&) { ADD_FAILURE() << "made ready"; });
        auto check = restarted.checkOnce();
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().message(), says);
        EXPECT_EQ(test::readText(seen), "2027-01-02T03:04:05Z\n") << "the newest stays";
    }
    publish("newer.json");
    EXPECT_TRUE(fetchUpdateOffer(settings())) << "the same feed again is no replay";

    // A client that never saw a published time believes the older feed, and
    // says so once.
    fs::remove(seen);
    publish("unpublished.json");
    auto log = LogCapture::install();
    Updater fresh(settings(), {});
    EXPECT_TRUE(fresh.checkOnce());
    EXPECT_TRUE(fresh.checkOnce());
    EXPECT_EQ(log->count("update feed: it has no \"published\" time"), 1) << log->text();
    log->detach();
    EXPECT_TRUE(fresh.ready());
    EXPECT_FALSE(fs::exists(seen)) << "nothing to keep";
    // A file that does not hold a time is said, and counts as none.
    test::writeText(seen, "yesterday\n");
    publish("newer.json");
    auto overwritten = fetchUpdateOffer(settings());
    ASSERT_TRUE(overwritten) << overwritten.error().message();
    EXPECT_EQ(test::readText(seen), "2027-01-02T03:04:05Z\n");
}

// The helper after the client ended: a setup that fails (here a child that
// exits with 2) leaves its reason for the next start, once, and that
// version is not applied again by itself; one that succeeds is removed.
TEST(UpdateHelper, ASetupThatFailsIsSaidOnceAndNotRetriedByItself) {
    test::TempDir folder;
    for (const auto& [exitCode, helperCode] : {std::pair{"2", 1}, std::pair{"0", 0}}) {
        SCOPED_TRACE(exitCode);
        const fs::path setup = folder / "setup-copy";
        fs::copy_file(test::testChildPath(), setup, fs::copy_options::overwrite_existing);
        test::EnvOverride mode{"MORVIA_CHILD_MODE", "exit"};
        test::EnvOverride code{"MORVIA_CHILD_EXIT", exitCode};
        const std::string handOver = platform::pathToUtf8(folder / "apply-update.json");
        test::writeText(folder / "apply-update.json",
                        nlohmann::json{{"setup", platform::pathToUtf8(setup)},
                                       {"installFolder", platform::pathToUtf8(folder / "install")},
                                       {"executable", "none"},
                                       {"version", "1.0.1"},
                                       {"restart", false},
                                       {"arguments", nlohmann::json::array()},
                                       {"clientPid", 0}}
                            .dump());
        EXPECT_EQ(runUpdateHelperIfAsked({"--apply-update", handOver}), helperCode);
        EXPECT_FALSE(fs::exists(folder / "apply-update.json"));
        auto failure = takeUpdateFailure(folder.path());
        if (helperCode == 0) {
            EXPECT_FALSE(failure);
            EXPECT_FALSE(fs::exists(setup)) << "applied: the download goes";
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "The update to 1.0.1 could not be installed (the setup ended with exit status 2). "
                                    "Morvia Community goes on with this version.");
        EXPECT_FALSE(takeUpdateFailure(folder.path())) << "said once";
        EXPECT_TRUE(updateFailedBefore(folder.path(), "1.0.1"));
        EXPECT_FALSE(updateFailedBefore(folder.path(), "1.0.2"));
    }
    EXPECT_EQ(runUpdateHelperIfAsked({"--hidden"}), std::nullopt) << "only its own arguments";
}

nlohmann::json handOverFor(const fs::path& setup, const fs::path& installFolder) {
    return {{"setup", platform::pathToUtf8(setup)},
            {"installFolder", platform::pathToUtf8(installFolder)},
            {"executable", "none"},
            {"version", "1.0.1"},
            {"restart", false},
            {"arguments", nlohmann::json::array({"--hidden"})},
            {"clientPid", 0}};
}

// The setup runs with the install folder last and unquoted, as an NSIS
// setup reads /D= (a quoted one is not seen, and the setup installs where
// its default is), though the folder's name holds a space.
TEST(UpdateHelper, TheInstallFolderGoesLastAndUnquotedThoughItHoldsASpace) {
    test::TempDir folder;
    const fs::path setup = folder / "setup-copy";
    fs::copy_file(test::testChildPath(), setup);
    const fs::path installFolder = folder / "Morvia Community";
    const fs::path record = folder / "command-line.txt";
    test::EnvOverride mode{"MORVIA_CHILD_MODE", "record"};
    test::EnvOverride to{"MORVIA_CHILD_RECORD", platform::pathToUtf8(record)};
    test::EnvOverride code{"MORVIA_CHILD_EXIT", "0"};
    test::writeText(folder / "apply-update.json", handOverFor(setup, installFolder).dump());
    ASSERT_EQ(runUpdateHelperIfAsked({"--apply-update", platform::pathToUtf8(folder / "apply-update.json")}), 0);
    const std::string line = test::readText(record);
#ifdef _WIN32
    // What the setup's own GetCommandLineW gives it.
    const std::string tail = " /S /WAITFORCLIENT=60 /D=" + platform::pathToUtf8(installFolder);
    EXPECT_TRUE(line.ends_with(tail)) << line;
#else
    EXPECT_EQ(line, "/S\n/WAITFORCLIENT=60\n/D=" + platform::pathToUtf8(installFolder) + "\n");
#endif
}

// The hand-over file is untrusted input: a member of the wrong type (or
// missing) runs nothing, ends nothing abruptly, and is said at the next
// start; so is an account of a failure whose members are not text.
TEST(UpdateHelper, WrongTypedMembersRunNothingAndAreSaid) {
    test::TempDir folder;
    const fs::path setup = folder / "setup-copy";
    fs::copy_file(test::testChildPath(), setup);
    const fs::path record = folder / "command-line.txt";
    test::EnvOverride mode{"MORVIA_CHILD_MODE", "record"};
    test::EnvOverride to{"MORVIA_CHILD_RECORD", platform::pathToUtf8(record)};
    struct Case {
        const char* member;
        nlohmann::json value; // null with `remove`: the member left out
        bool remove;
        const char* why;
    };
    const std::vector<Case> cases{
        {"setup", 5, false, R"(the hand-over file: "setup" is not text)"},
        {"installFolder", nullptr, false, R"(the hand-over file: "installFolder" is not text)"},
        {"executable", nlohmann::json::array(), false, R"(the hand-over file: "executable" is not text)"},
        {"executable", "../other.exe", false, R"(the hand-over file: "executable" is not a file name)"},
        {"version", 1.5, false, R"(the hand-over file: "version" is not text)"},
        {"version", nullptr, true, R"(the hand-over file: no "version")"},
        {"setup", "", false, R"(the hand-over file: "setup" is empty)"},
        {"restart", "yes", false, R"(the hand-over file: "restart" is not true or false)"},
        {"restart", 1, false, R"(the hand-over file: "restart" is not true or false)"},
        {"arguments", "--hidden", false, R"(the hand-over file: "arguments" is not a list)"},
        {"arguments", nlohmann::json::array({"--hidden", 7}), false,
         R"(the hand-over file: "arguments" holds something other than text)"},
        {"clientPid", "12", false, R"(the hand-over file: "clientPid" is not a whole number)"},
        {"clientPid", 1.5, false, R"(the hand-over file: "clientPid" is not a whole number)"},
        {"clientPid", nullptr, true, R"(the hand-over file: "clientPid" is not a whole number)"},
    };
    const auto helperSays = [&](const std::string& text, const std::string& why) {
        test::writeText(folder / "apply-update.json", text);
        EXPECT_EQ(runUpdateHelperIfAsked({"--apply-update", platform::pathToUtf8(folder / "apply-update.json")}), 2);
        EXPECT_FALSE(fs::exists(record)) << "the setup ran";
        EXPECT_FALSE(fs::exists(folder / "apply-update.json"));
        auto failure = takeUpdateFailure(folder.path());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->version, "");
        EXPECT_EQ(failure->message,
                  "An update could not be installed (" + why + "). Morvia Community goes on with this version.");
    };
    for (const auto& c : cases) {
        nlohmann::json doc = handOverFor(setup, folder / "install");
        if (c.remove) {
            doc.erase(c.member);
        } else {
            doc[c.member] = c.value;
        }
        SCOPED_TRACE(doc.dump());
        helperSays(doc.dump(), c.why);
    }
    for (const auto& [text, why] : {std::pair{"[]", "the hand-over file: not a JSON object"},
                                    std::pair{"{\"setup\": ", "the hand-over file: not JSON"}}) {
        SCOPED_TRACE(text);
        helperSays(text, why);
    }
    EXPECT_FALSE(fs::exists(folder / "update-failed-versions.txt")) << "no version is known to have failed";

    // The helper's account of a failure, as the next start reads it.
    const std::string where = platform::pathToUtf8(folder / "update-failed.json");
    for (const auto& [text, why] : {
             std::pair{R"({"version": 101, "why": "the setup ended with exit status 2"})",
                       R"(the update's account: "version" is not text)"},
             std::pair{R"({"version": "1.0.1", "why": {"code": 2}})", R"(the update's account: "why" is not text)"},
             std::pair{R"({"version": "1.0.1"})", R"(the update's account: no "why")"},
             std::pair{R"(["1.0.1"])", "the update's account: not a JSON object"},
         }) {
        SCOPED_TRACE(text);
        test::writeText(folder / "update-failed.json", text);
        auto failure = takeUpdateFailure(folder.path());
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->version, "");
        EXPECT_EQ(failure->message, "An update could not be installed (its account in " + where +
                                        " could not be read: " + why + "). Morvia Community goes on with this version.");
        EXPECT_FALSE(fs::exists(folder / "update-failed.json")) << "said once";
    }
}

} // namespace
} // namespace morvia
