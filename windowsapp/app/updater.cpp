#include "app/updater.h"

#include <fstream>

#include "base/text.h"
#include "core/log.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/system/signature.h"

namespace morvia {

namespace fs = std::filesystem;

namespace {

// A download of a few megabytes over a slow line; the feed is small.
constexpr auto kDownloadLimit = std::chrono::minutes(30);
constexpr auto kFeedLimit = std::chrono::seconds(30);

std::unexpected<Error> downloadRefused(std::string_view why) {
    return fail("update download refused: " + std::string(why));
}

uint64_t sizeOf(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

// The bytes of the offer's setup from `offset` on, appended to `part`.
// Errors: the site's answer, or the transfer's failure (what arrived is
// kept for the next try).
Status fetchInto(const std::string& url, const fs::path& part, uint64_t offset, uint64_t size,
                 const std::atomic<bool>* cancelled) {
    std::ofstream out(part, std::ios::binary | (offset == 0 ? std::ios::trunc : std::ios::app));
    if (!out) return fail("could not write " + platform::pathToUtf8(part));
    uint64_t written = offset;
    net::HttpRequest request{"GET", url, {}, {}};
    if (offset != 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
    options.cancelled = cancelled;
    options.bodyLimit = static_cast<size_t>(size + 1);
    std::optional<int> status;
    options.bodySink = [&](std::string_view chunk) -> Status {
        if (written + chunk.size() > size) return downloadRefused("the setup is larger than the feed says");
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.flush();
        if (!out) return fail("could not write " + platform::pathToUtf8(part));
        written += chunk.size();
        return {};
    };
    auto response = net::httpSend(request, options);
    if (!response && response.error().message().find("body limit exceeded") != std::string::npos) {
        return downloadRefused("the setup is larger than the feed says");
    }
    if (!response) return fail(response.error());
    if (offset != 0 && response->status == 200) {
        // The site sent the whole file after all: start again from it.
        return fail("the site does not resume downloads");
    }
    if (response->status != 200 && response->status != 206) {
        return fail(fmt::format("GET {}: status {}", url, response->status));
    }
    if (response->status == 206 && !response->header("Content-Range").starts_with(fmt::format("bytes {}-", offset))) {
        return fail("the site resumed the download at another place");
    }
    return {};
}

} // namespace

Result<fs::path> downloadUpdate(const UpdateOffer& offer, const std::string& feedURL, const fs::path& folder,
                                const std::atomic<bool>* cancelled) {
    if (auto st = platform::createDirectories(folder); !st) return fail(st.error());
    const fs::path done = folder / ("MorviaCommunitySetup-" + offer.version + ".exe");
    const fs::path part = fs::path(done).concat(".part");
    const std::string url = resolveSetupURL(feedURL, offer.setupURL);
    if (sizeOf(done) != offer.size) {
        uint64_t have = sizeOf(part);
        if (have > offer.size) have = 0;
        auto fetched = fetchInto(url, part, have, offer.size, cancelled);
        if (!fetched && fetched.error().message() == "the site does not resume downloads") {
            fetched = fetchInto(url, part, 0, offer.size, cancelled);
        }
        if (!fetched) {
            // A refusal means the part is not the setup: it goes.
            if (fetched.error().message().starts_with("update download refused")) {
                std::error_code ec;
                fs::remove(part, ec);
            }
            return fail(fetched.error());
        }
        if (sizeOf(part) != offer.size) {
            return fail(fmt::format("update download incomplete: {} of {} bytes", sizeOf(part), offer.size));
        }
        std::error_code ec;
        fs::rename(part, done, ec);
        if (ec) return fail("could not keep the downloaded setup: " + ec.message());
    }
    auto digest = platform::sha256OfFile(done);
    if (!digest) return fail(digest.error());
    if (*digest != offer.sha256) {
        std::error_code ec;
        fs::remove(done, ec);
        return downloadRefused("the setup's SHA-256 " + hexEncode(*digest) + " is not the feed's " +
                               hexEncode(offer.sha256));
    }
    return done;
}

Result<std::optional<UpdateOffer>> fetchUpdateOffer(const UpdateSettings& settings, const std::atomic<bool>* cancelled) {
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFeedLimit);
    options.cancelled = cancelled;
    // One byte more than the limit tells a feed that is too large.
    options.bodyLimit = kUpdateFeedLimit + 1;
    auto feed = net::httpSend({"GET", settings.feedURL, {{"Cache-Control", "no-cache"}}, {}}, options);
    if (!feed && feed.error().message().find("body limit exceeded") != std::string::npos) {
        return fail("update feed refused: larger than 64 KiB");
    }
    if (!feed) return fail(feed.error());
    if (feed->status == 404) return std::optional<UpdateOffer>(); // no feed published: nothing to do
    if (feed->status != 200) return fail(fmt::format("update feed: status {}", feed->status));
    auto signature = net::httpSend({"GET", settings.feedURL + ".sig", {{"Cache-Control", "no-cache"}}, {}}, options);
    if (!signature) return fail(signature.error());
    if (signature->status != 200) return fail("update feed refused: it has no signature");
    return judgeUpdateFeed(feed->body, signature->body, settings.publicKey, settings.currentVersion, settings.feedURL);
}

Updater::Updater(UpdateSettings settings, std::function<void(const ReadyUpdate&)> onReady)
    : settings_(std::move(settings)), onReady_(std::move(onReady)) {}

Updater::~Updater() { stop(); }

void Updater::start() { schedule(settings_.firstCheck); }

void Updater::stop() {
    stopping_.store(true);
    runner_.stop();
}

std::optional<ReadyUpdate> Updater::ready() const {
    std::lock_guard lock(mu_);
    return ready_;
}

void Updater::schedule(std::chrono::milliseconds after) {
    (void)runner_.postAt(TaskRunner::Clock::now() + after, [this] {
        if (auto st = checkOnce(); !st) logf("{}", st.error());
        if (!stopping_.load()) schedule(settings_.interval);
    });
}

Status Updater::checkOnce() {
    auto offer = fetchUpdateOffer(settings_, &stopping_);
    if (!offer) return fail(offer.error());
    if (!*offer) return {};
    {
        std::lock_guard lock(mu_);
        if (ready_ && ready_->offer.version == (*offer)->version) return {};
    }
    logf("update available: {} (this is {}); downloading", (*offer)->version, settings_.currentVersion);
    auto setup = downloadUpdate(**offer, settings_.feedURL, settings_.folder, &stopping_);
    if (!setup) return fail(setup.error());
    ReadyUpdate ready{std::move(**offer), std::move(*setup)};
    logf("update {} downloaded and verified: {}", ready.offer.version, platform::pathToUtf8(ready.setup));
    {
        std::lock_guard lock(mu_);
        ready_ = ready;
    }
    if (onReady_) onReady_(ready);
    return {};
}

} // namespace morvia
