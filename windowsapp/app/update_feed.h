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
//    "notes": "What is new, in one paragraph."}
//
// "minimumVersion" is the oldest installed version the setup may update;
// "notes" may be left out. Every other member is required. Nothing in it is
// trusted before its signature verifies with the key built into the client
// (app/build_identity.h).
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
};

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

// What a feed means for a client of `current` version, once fetched from
// `feedURL`: an offer to download, nothing (no newer version), or the one
// reason it is refused ("update feed refused: ..."): a signature that does
// not verify, a feed larger than the limit, a downgrade, a setup not on
// the feed's own https origin, a setup this version may not update with.
Result<std::optional<UpdateOffer>> judgeUpdateFeed(std::string_view feed, std::string_view signatureBase64,
                                                   std::string_view publicKeyPem, std::string_view current,
                                                   std::string_view feedURL);

} // namespace morvia
