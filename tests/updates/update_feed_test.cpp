// What the client believes of an update feed: signed feeds of every kind
// (tests/fixtures/make-update-fixtures.py, the tests' own key pair) judged
// as a client of version 1.0.0 that read them from the site.
#include <gtest/gtest.h>

#include <array>

#include "base/text.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "updates/update_feed.h"

namespace morvia {
namespace {

std::string fixture(const std::string& name) {
#ifdef _WIN32
    return platform::readFile(platform::pathFromUtf8(std::string("Z:") + MORVIA_UPDATE_FIXTURES) / name).value();
#else
    return platform::readFile(std::filesystem::path(MORVIA_UPDATE_FIXTURES) / name).value();
#endif
}

constexpr char kFeedURL[] = "https://www.morvia.localhost:8443/desktop/updates/windows-x64.json";

TEST(UpdateFeed, VersionsCompareByTheirNumbers) {
    EXPECT_EQ(parseClientVersion("1.10.2"), (std::vector<uint64_t>{1, 10, 2}));
    for (const char* bad : {"", "1.", ".1", "1..2", "1.2.3.4.5", "v1.0", "1.0-beta", "1.0 "}) {
        EXPECT_EQ(parseClientVersion(bad), std::nullopt) << bad;
    }
    EXPECT_LT(compareClientVersions(*parseClientVersion("1.9"), *parseClientVersion("1.10")), 0);
    EXPECT_EQ(compareClientVersions(*parseClientVersion("1.0"), *parseClientVersion("1.0.0")), 0);
    EXPECT_GT(compareClientVersions(*parseClientVersion("2"), *parseClientVersion("1.99.99")), 0);
}

// One verdict per feed: an offer, nothing to do, or the one reason it is
// refused; nothing refused is looked at further.
TEST(UpdateFeed, OnlyASignedNewerFeedFromItsOwnOriginIsAnOffer) {
    struct Case {
        const char* feed;
        const char* verdict; // "offer", "nothing", or the refusal's text
    };
    const auto cases = std::to_array<Case>({
        {"newer.json", "offer"},
        {"same.json", "nothing"},
        {"older.json", "update feed refused: version 0.9.0 is older than this client's 1.0.0"},
        {"tampered.json", "update feed refused: its signature does not verify"},
        {"wrong-key.json", "update feed refused: its signature does not verify"},
        {"elsewhere.json", "update feed refused: its setup https://elsewhere.example/setup.bin is not on the feed's own "
                           "origin https://www.morvia.localhost:8443"},
        {"too-new.json", "update feed refused: version 2.0.0 updates version 1.5.0 and newer; this client is 1.0.0"},
        {"large.json", "update feed refused: larger than 64 KiB"},
        {"garbled.json", "update feed refused: update feed: not JSON"},
    });
    const std::string key = fixture("public.pem");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        auto verdict = judgeUpdateFeed(fixture(c.feed), fixture(std::string(c.feed) + ".sig"), key, "1.0.0", kFeedURL,
                                       std::nullopt);
        if (std::string_view(c.verdict) == "offer") {
            ASSERT_TRUE(verdict) << verdict.error().message();
            ASSERT_TRUE(verdict->offer);
            EXPECT_EQ(verdict->offer->version, "2.0.0");
            EXPECT_EQ(verdict->offer->setupURL, "setup.bin");
            EXPECT_EQ(verdict->offer->size, 300u * 1024u);
            EXPECT_EQ(hexEncode(verdict->offer->sha256).size(), 64u);
            EXPECT_EQ(verdict->offer->notes, "The tests' release.");
            EXPECT_EQ(verdict->published, parseFeedTime("2027-01-02T03:04:05Z"));
        } else if (std::string_view(c.verdict) == "nothing") {
            ASSERT_TRUE(verdict) << verdict.error().message();
            EXPECT_FALSE(verdict->offer);
        } else {
            ASSERT_FALSE(verdict) << "taken";
            EXPECT_EQ(verdict.error().message(), c.verdict);
        }
    }
    // A feed read over plain http, and a signature that is not base64.
    auto plain = judgeUpdateFeed(fixture("newer.json"), fixture("newer.json.sig"), key, "1.0.0",
                                 "http://www.morvia.localhost/desktop/updates/windows-x64.json", std::nullopt);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "update feed refused: it was not read over https");
    auto garbled = judgeUpdateFeed(fixture("newer.json"), "not base64!", key, "1.0.0", kFeedURL, std::nullopt);
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().message(), "update feed refused: its signature is not base64");
}

// A signed feed judged against the newest "published" time this client
// believed before: not older than it, and, once a time was seen, with one.
TEST(UpdateFeed, AFeedOlderThanTheNewestBelievedIsRefused) {
    struct Case {
        const char* feed;
        const char* newestSeen; // "" for none
        const char* verdict;    // "offer", or the refusal's text
        const char* published;  // the verdict's, "" for none
    };
    const auto cases = std::to_array<Case>({
        {"newer.json", "", "offer", "2027-01-02T03:04:05Z"},
        {"newer.json", "2027-01-02T03:04:05Z", "offer", "2027-01-02T03:04:05Z"},
        {"newer.json", "2026-06-30T23:59:59Z", "offer", "2027-01-02T03:04:05Z"},
        {"newer.json", "2027-01-02T03:04:06Z",
         "update feed refused: it was published at 2027-01-02T03:04:05Z, before the newest feed this client has seen "
         "(2027-01-02T03:04:06Z)",
         ""},
        {"earlier.json", "2027-01-02T03:04:05Z",
         "update feed refused: it was published at 2027-01-01T03:04:05Z, before the newest feed this client has seen "
         "(2027-01-02T03:04:05Z)",
         ""},
        {"unpublished.json", "", "offer", ""},
        {"unpublished.json", "1970-01-01T00:00:00Z",
         "update feed refused: it has no \"published\" time, and this client has seen a feed published at "
         "1970-01-01T00:00:00Z",
         ""},
    });
    const std::string key = fixture("public.pem");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.feed) + " after " + c.newestSeen);
        const auto seen = *c.newestSeen ? parseFeedTime(c.newestSeen) : std::nullopt;
        ASSERT_EQ(seen.has_value(), *c.newestSeen != '\0');
        auto verdict =
            judgeUpdateFeed(fixture(c.feed), fixture(std::string(c.feed) + ".sig"), key, "1.0.0", kFeedURL, seen);
        if (std::string_view(c.verdict) == "offer") {
            ASSERT_TRUE(verdict) << verdict.error().message();
            EXPECT_TRUE(verdict->offer);
            EXPECT_EQ(verdict->published, *c.published ? parseFeedTime(c.published) : std::nullopt);
        } else {
            ASSERT_FALSE(verdict) << "taken";
            EXPECT_EQ(verdict.error().message(), c.verdict);
        }
    }
}

TEST(UpdateFeed, PublishedTimesReadOnlyInTheirOneForm) {
    EXPECT_EQ(parseFeedTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parseFeedTime("2027-01-04T06:00:00Z"), 1799042400);
    EXPECT_EQ(parseFeedTime("2028-02-29T23:59:59Z"), 1835481599);
    for (const int64_t t : {int64_t{0}, int64_t{1799042400}, int64_t{1835481599}, int64_t{253402300799}}) {
        EXPECT_EQ(parseFeedTime(formatFeedTime(t)), t) << formatFeedTime(t);
    }
    EXPECT_EQ(formatFeedTime(253402300799), "9999-12-31T23:59:59Z");
    for (const char* bad : {"", "2027-01-04", "2027-01-04T06:00:00", "2027-01-04T06:00:00+00:00",
                            "2027-01-04 06:00:00Z", "2027-01-04T06:00:00.5Z", "2027-13-01T00:00:00Z",
                            "2027-02-29T00:00:00Z", "2027-01-32T00:00:00Z", "2027-01-04T24:00:00Z",
                            "2027-01-04T06:60:00Z", "2027-01-04T06:00:60Z", "1969-12-31T23:59:59Z",
                            "+027-01-04T06:00:00Z", "2027-01-04t06:00:00z", "2027-0a-04T06:00:00Z"}) {
        EXPECT_EQ(parseFeedTime(bad), std::nullopt) << bad;
    }
}

// The feed's form, member by member, once its signature verified.
TEST(UpdateFeed, EachMemberIsCheckedForItsForm) {
    const std::string good = R"({"version":"1.0.1","setup":"s.exe","sha256":")" + std::string(64, 'a') +
                             R"(","size":10,"minimumVersion":"1.0.0"})";
    EXPECT_TRUE(parseUpdateFeed(good));
    struct Case {
        std::string from, to, error;
    };
    const auto cases = std::to_array<Case>({
        {R"("version":"1.0.1")", R"("version":"next")", R"(update feed: "version" is not a version)"},
        {R"("setup":"s.exe",)", "", R"(update feed: no "setup")"},
        {std::string(64, 'a'), std::string(63, 'a'), R"(update feed: "sha256" is not 64 hexadecimal digits)"},
        {R"("size":10)", R"("size":-1)", R"(update feed: "size" is not a byte count)"},
        {R"("size":10)", R"("size":"10")", R"(update feed: "size" is not a byte count)"},
        {R"("minimumVersion":"1.0.0")", R"("minimumVersion":1)", R"(update feed: "minimumVersion" is not text)"},
        {R"("minimumVersion":"1.0.0")", R"("minimumVersion":"1.0.0","published":1799042400)",
         R"(update feed: "published" is not text)"},
        {R"("minimumVersion":"1.0.0")", R"("minimumVersion":"1.0.0","published":"2027-01-04 06:00:00")",
         R"(update feed: "published" is not a time such as 2027-01-04T06:00:00Z)"},
    });
    for (const auto& c : cases) {
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        auto parsed = parseUpdateFeed(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), c.error);
    }
    EXPECT_EQ(defaultUpdateFeedURL("https://www.morvia.chat/", "windows-x64"),
              "https://www.morvia.chat/desktop/updates/windows-x64.json");
}

} // namespace
} // namespace morvia
