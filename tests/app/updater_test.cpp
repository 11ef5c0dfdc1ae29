// The update's way in: the signed feed read from the demo site, the setup
// downloaded, resumed after a cut and checked against the feed; and the
// helper's account of a setup that failed.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/update_apply.h"
#include "app/updater.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"
#include "platform/system/signature.h"
#include "support/demo_site.h"
#include "support/test_support.h"

namespace morvia {
namespace {

namespace fs = std::filesystem;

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
                platform::readFile(fixtures() / "public.pem").value(), downloads.path()};
    }
    void cutNextAfter(size_t bytes) const {
        auto r = net::httpSend({"POST", site->url() + "/__demo/updates/cut", {{"Content-Type", "application/json"}},
                                fmt::format("{{\"after\": {}}}", bytes)},
                               {});
        ASSERT_TRUE(r && r->status == 204);
    }
};

TEST_F(Updates, ANewerSignedSetupIsDownloadedResumedAndVerified) {
    auto offer = fetchUpdateOffer(settings());
    ASSERT_TRUE(offer) << offer.error().message();
    ASSERT_TRUE(*offer);
    // Cut after 100 KiB: an error, and what came is kept.
    cutNextAfter(100 * 1024);
    auto cut = downloadUpdate(**offer, settings().feedURL, downloads.path());
    ASSERT_FALSE(cut) << "a cut download is no setup";
    const fs::path part = downloads / "MorviaCommunitySetup-2.0.0.exe.part";
    EXPECT_EQ(fs::file_size(part), 100u * 1024u);
    // The next try asks for the rest only.
    auto whole = downloadUpdate(**offer, settings().feedURL, downloads.path());
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, downloads / "MorviaCommunitySetup-2.0.0.exe");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(platform::sha256OfFile(*whole).value(), platform::sha256OfFile(fixtures() / "setup.bin").value());
    EXPECT_NE(site->logText().find("setup.bin asks for bytes=102400-"), std::string::npos) << site->logText();
    // Already there and whole: nothing is fetched again.
    EXPECT_TRUE(downloadUpdate(**offer, settings().feedURL, downloads.path()));
}

// A setup that is not the feed's (other bytes of the same size, or more
// bytes) is refused and not kept.
TEST_F(Updates, ASetupOtherThanTheFeedsIsRefusedAndDeleted) {
    auto offer = fetchUpdateOffer(settings()).value().value();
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
    fs::remove(published / "windows-x64.json");
    auto none = fetchUpdateOffer(settings());
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none);

    publish("newer.json");
    int told = 0;
    Updater updater(settings(), [&](const ReadyUpdate& ready) {
        ++told;
        EXPECT_EQ(ready.offer.version, "2.0.0");
    });
    ASSERT_TRUE(updater.checkOnce());
    ASSERT_TRUE(updater.checkOnce()) << "the same version again: nothing new";
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(updater.ready());
    EXPECT_TRUE(fs::exists(updater.ready()->setup));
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

} // namespace
} // namespace morvia
