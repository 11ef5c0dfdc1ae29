#include "updates/update_feed.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "net/url.h"
#include "platform/system/signature.h"

namespace morvia {

namespace {

Result<std::string> requiredText(const nlohmann::json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end()) return fail(std::string("update feed: no \"") + name + "\"");
    if (!it->is_string()) return fail(std::string("update feed: \"") + name + "\" is not text");
    return it->get<std::string>();
}

// scheme://host:port of an absolute https URL; nothing for anything else.
std::optional<std::string> httpsOrigin(std::string_view url) {
    auto parsed = net::parseURL(url);
    if (!parsed || parsed->scheme != "https" || !parsed->hasAuthority || parsed->hostAndPort.empty() ||
        parsed->hasUserinfo) {
        return std::nullopt;
    }
    return "https://" + toLowerAscii(parsed->hostname) + ":" + net::portOf(*parsed);
}

std::unexpected<Error> refused(std::string_view why) { return fail("update feed refused: " + std::string(why)); }

} // namespace

std::optional<std::vector<uint64_t>> parseClientVersion(std::string_view text) {
    std::vector<uint64_t> parts;
    size_t at = 0;
    for (;;) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at || end - at > 9) return std::nullopt;
        uint64_t value = 0;
        for (size_t i = at; i < end; ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        parts.push_back(value);
        if (end == text.size()) break;
        if (text[end] != '.' || parts.size() == 4) return std::nullopt;
        at = end + 1;
    }
    return parts;
}

int compareClientVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const uint64_t x = i < a.size() ? a[i] : 0;
        const uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<int64_t> parseFeedTime(std::string_view text) {
    // 2027-01-04T06:00:00Z: digits where the form has them, nothing else.
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != form.size()) return std::nullopt;
    for (size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == 'd' ? !digit : text[i] != form[i]) return std::nullopt;
    }
    const auto number = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    const int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
    if (number(0, 4) < 1970 || !day.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    const auto days = std::chrono::sys_days(day).time_since_epoch().count();
    return int64_t{days} * 86400 + hours * 3600 + minutes * 60 + seconds;
}

std::string formatFeedTime(int64_t seconds) {
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int64_t rest = seconds - days * 86400;
    const std::chrono::year_month_day day{std::chrono::sys_days(std::chrono::days(days))};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), rest / 3600,
                       rest / 60 % 60, rest % 60);
}

Result<UpdateOffer> parseUpdateFeed(std::string_view json) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception&) {
        return fail("update feed: not JSON");
    }
    if (!doc.is_object()) return fail("update feed: not a JSON object");
    UpdateOffer offer;
    for (auto [name, field] : {std::pair{"version", &offer.version}, std::pair{"setup", &offer.setupURL},
                               std::pair{"minimumVersion", &offer.minimumVersion}}) {
        auto text = requiredText(doc, name);
        if (!text) return fail(text.error());
        *field = *text;
    }
    for (const auto* name : {"version", "minimumVersion"}) {
        if (!parseClientVersion(doc[name].get<std::string>())) {
            return fail(std::string("update feed: \"") + name + "\" is not a version");
        }
    }
    auto digest = requiredText(doc, "sha256");
    if (!digest) return fail(digest.error());
    auto bytes = hexDecode(*digest);
    if (!bytes || bytes->size() != 32) return fail("update feed: \"sha256\" is not 64 hexadecimal digits");
    offer.sha256 = *bytes;
    auto size = doc.find("size");
    if (size == doc.end() || !size->is_number_unsigned() || size->get<uint64_t>() == 0) {
        return fail("update feed: \"size\" is not a byte count");
    }
    offer.size = size->get<uint64_t>();
    if (auto notes = doc.find("notes"); notes != doc.end()) {
        if (!notes->is_string()) return fail("update feed: \"notes\" is not text");
        offer.notes = notes->get<std::string>();
    }
    if (auto published = doc.find("published"); published != doc.end()) {
        if (!published->is_string()) return fail("update feed: \"published\" is not text");
        offer.published = parseFeedTime(published->get<std::string>());
        if (!offer.published) return fail("update feed: \"published\" is not a time such as 2027-01-04T06:00:00Z");
    }
    return offer;
}

std::string resolveSetupURL(std::string_view feedURL, std::string_view setup) {
    const std::string base(feedURL), reference(setup);
    if (reference.find("://") != std::string::npos) return reference;
    const size_t schemeEnd = base.find("://");
    const size_t pathStart = base.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
    const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (reference.starts_with("/")) return origin + reference;
    const std::string path =
        pathStart == std::string::npos ? "/" : base.substr(pathStart, base.find_first_of("?#", pathStart) - pathStart);
    return origin + path.substr(0, path.rfind('/') + 1) + reference;
}

std::string defaultUpdateFeedURL(std::string_view siteAddress, std::string_view platform) {
    return std::string(trimRightAll(trimSpace(siteAddress), '/')) + "/desktop/updates/" + std::string(platform) +
           ".json";
}

Result<UpdateVerdict> judgeUpdateFeed(std::string_view feed, std::string_view signatureBase64,
                                      std::string_view publicKeyPem, std::string_view current,
                                      std::string_view feedURL, std::optional<int64_t> newestSeen) {
    if (feed.size() > kUpdateFeedLimit) return refused("larger than 64 KiB");
    const auto signature = base64Decode(trimSpace(signatureBase64));
    if (!signature) return refused("its signature is not base64");
    auto verified = platform::verifyEcdsaP256Sha256(publicKeyPem, feed, *signature);
    if (!verified) return refused(verified.error().message());
    if (!*verified) return refused("its signature does not verify");
    auto offer = parseUpdateFeed(feed);
    if (!offer) return refused(offer.error().message());
    // A signed feed older than one already believed is an old one served
    // again, to hold this client at what it offered.
    if (newestSeen && !offer->published) {
        return refused("it has no \"published\" time, and this client has seen a feed published at " +
                       formatFeedTime(*newestSeen));
    }
    if (newestSeen && *offer->published < *newestSeen) {
        return refused("it was published at " + formatFeedTime(*offer->published) +
                       ", before the newest feed this client has seen (" + formatFeedTime(*newestSeen) + ")");
    }
    const auto mine = parseClientVersion(current);
    if (!mine) return refused("this client's version is not known");
    const int order = compareClientVersions(*parseClientVersion(offer->version), *mine);
    if (order < 0) return refused("version " + offer->version + " is older than this client's " + std::string(current));
    UpdateVerdict verdict{std::nullopt, offer->published};
    if (order == 0) return verdict;
    const auto feedOrigin = httpsOrigin(feedURL);
    if (!feedOrigin) return refused("it was not read over https");
    if (httpsOrigin(resolveSetupURL(feedURL, offer->setupURL)) != feedOrigin) {
        return refused("its setup " + offer->setupURL + " is not on the feed's own origin " + *feedOrigin);
    }
    if (compareClientVersions(*mine, *parseClientVersion(offer->minimumVersion)) < 0) {
        return refused("version " + offer->version + " updates version " + offer->minimumVersion +
                       " and newer; this client is " + std::string(current));
    }
    verdict.offer = std::move(*offer);
    return verdict;
}

} // namespace morvia
