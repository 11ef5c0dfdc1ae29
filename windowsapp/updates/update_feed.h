// The update feed: what it says, and whether the client may believe it.
//
// The feed is a small JSON document on the site (or where a policy says),
// with a detached signature beside it (the feed's address + ".sig": the
// base64 of a DER ECDSA P-256 signature over the feed's exact bytes, as
// `openssl dgst -sha256 -sign` makes it; scripts/sign-release):
//
//   {"version": "1.0.1",
//    "setup": "https://www.morvia.chat/desktop/MorviaCommunitySetup-1.0.1.exe",
//    "sha256": "<64 hexadecimal digits of the setup>",
//    "size": 5123456,
//    "minimumVersion": "1.0.0",
//    "published": "2027-01-04T06:00:00Z",
//    "notes": "What is new, in one paragraph."}
//
// "minimumVersion" is the oldest installed version the setup may update;
// "published" is when the feed was signed (UTC, whole seconds, in exactly
// this form): a client refuses a feed older than the newest one it has
// believed, so an old signed feed cannot be served again to hold it back.
// "notes" may be left out, and so may "published" in a feed signed before
// it existed: such a feed counts as older than any feed that has one (see
// judgeUpdateFeed). Every other member is required. Nothing in it is
// trusted before its signature verifies with the key built into the client
// (app/build_identity.h, which the composition root hands down).
//
// Pure apart from the signature check; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvia {

// The feed's size limit: a feed is a few hundred bytes.
inline constexpr size_t kUpdateFeedLimit = 64 * 1024;

struct UpdateOffer {
    std::string version;
    std::string setupURL;
    std::string sha256; // 32 bytes
    uint64_t size = 0;
    std::string minimumVersion;
    std::string notes;
    std::optional<int64_t> published; // seconds since 1970 UTC; none in an older feed
};

// "2027-01-04T06:00:00Z" as seconds since 1970 (UTC, whole seconds, this
// form only, years 1970 to 9999); nothing for anything else.
std::optional<int64_t> parseFeedTime(std::string_view text);
// Seconds since 1970 in that form.
std::string formatFeedTime(int64_t seconds);

// "1.0.1" as numbers (one to four whole numbers); nothing otherwise.
std::optional<std::vector<uint64_t>> parseClientVersion(std::string_view text);
// <0, 0, >0 as a is older, the same, newer than b (missing parts are 0).
int compareClientVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// The feed's members, checked for form. Errors name the member.
Result<UpdateOffer> parseUpdateFeed(std::string_view json);

// The setup's address: the feed's "setup" as it is when absolute, on the
// feed's origin when it starts with "/", else beside the feed.
std::string resolveSetupURL(std::string_view feedURL, std::string_view setup);

// The default feed address for this platform on the public site's origin:
// <site>/desktop/updates/<platform>.json ("windows-x64" or "linux-x64").
std::string defaultUpdateFeedURL(std::string_view siteAddress, std::string_view platform);

// A feed's meaning: the offer (none: no newer version), and the feed's
// "published" time, which the caller keeps as the newest it has believed.
struct UpdateVerdict {
    std::optional<UpdateOffer> offer;
    std::optional<int64_t> published;
};

// What a feed means for a client of `current` version, once fetched from
// `feedURL`, when the newest feed this client believed before was
// published at `newestSeen` (none: it never saw one with that member): an
// offer to download, nothing (no newer version), or the one reason it is
// refused ("update feed refused: ..."): a signature that does not verify, a
// feed larger than the limit, a feed published before `newestSeen` or
// without "published" once the client saw one with it, a downgrade, a setup
// not on the feed's own https origin, a setup this version may not update
// with.
Result<UpdateVerdict> judgeUpdateFeed(std::string_view feed, std::string_view signatureBase64,
                                      std::string_view publicKeyPem, std::string_view current,
                                      std::string_view feedURL, std::optional<int64_t> newestSeen);

} // namespace morvia
