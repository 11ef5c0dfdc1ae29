#include "updates/updater.h"

#include <charconv>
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
// The most of an error page's body a download reads.
constexpr size_t kErrorPageLimit = 64 * 1024;

std::unexpected<Error> downloadRefused(std::string_view why) {
    return fail("update download refused: " + std::string(why));
}

uint64_t sizeOf(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

// How a request for the setup from some offset on was answered.
enum class Answer {
    taken,     // its bytes are in the part: all the rest, or up to a cut
    elsewhere, // a range other than the one asked for: nothing was kept
};

// The bytes of the offer's setup from `offset` on, appended to `part` (a
// site that sends the whole file instead has it written over the part).
// The answer's status and headers are judged before a byte is kept.
// Errors: a refusal (the part is deleted: it is not the feed's setup), or
// the site's answer or the transfer's failure (what arrived is kept for
// the next try).
Result<Answer> fetchInto(const std::string& url, const fs::path& part, uint64_t offset, uint64_t size,
                         const std::atomic<bool>* cancelled) {
    std::ofstream out;
    uint64_t written = offset;
    std::optional<std::string> refusal; // why the site's answer is not the setup
    bool elsewhere = false;
    int status = 0; // once its head was read
    const auto refuse = [&refusal](std::string why) -> Status {
        refusal = why;
        return downloadRefused(why);
    };
    net::HttpRequest request{"GET", url, {}, {}};
    if (offset != 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
    options.cancelled = cancelled;
    // The sink takes no byte past the setup's size; the limit bounds an
    // error page, kept in memory.
    options.bodyLimit = static_cast<size_t>(size) + kErrorPageLimit;
    options.onHead = [&](const net::HttpResponse& head) -> Status {
        status = head.status;
        if (head.status != 200 && head.status != 206) return {}; // said once the answer is read
        uint64_t from = 0;
        if (head.status == 206) {
            // The one range that continues the part of this very setup.
            if (head.header("Content-Range") != fmt::format("bytes {}-{}/{}", offset, size - 1, size)) {
                elsewhere = true;
                return fail("the site answered with another range than bytes " + std::to_string(offset) + "-");
            }
            from = offset;
        }
        // The HTTP parser took only a well-formed length.
        const std::string length = head.header("Content-Length");
        uint64_t announced = 0;
        if (std::from_chars(length.data(), length.data() + length.size(), announced).ec == std::errc() &&
            announced != size - from) {
            return refuse(announced > size - from ? "the setup is larger than the feed says"
                                                  : "the setup is smaller than the feed says");
        }
        // From here on every byte is this answer's: a 200 is the whole
        // file, written over whatever the part held.
        written = from;
        out.open(part, std::ios::binary | (from == 0 ? std::ios::trunc : std::ios::app));
        if (!out) return fail("could not write " + platform::pathToUtf8(part));
        return {};
    };
    options.bodySink = [&](std::string_view chunk) -> Status {
        if (written + chunk.size() > size) return refuse("the setup is larger than the feed says");
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        out.flush();
        if (!out) return fail("could not write " + platform::pathToUtf8(part));
        written += chunk.size();
        return {};
    };
    auto response = net::httpSend(request, options);
    out.close();
    // Over the limit before its head was judged: a length announced far
    // past the setup's (an error page that large is taken for one too).
    if (!response && !refusal && response.error().is(Error::Kind::tooLarge) &&
        (status == 0 || status == 200 || status == 206)) {
        refusal = "the setup is larger than the feed says";
    }
    if (refusal) {
        std::error_code ec;
        fs::remove(part, ec);
        return downloadRefused(*refusal);
    }
    if (elsewhere) return Answer::elsewhere;
    if (!response) return fail(response.error());
    if (response->status != 200 && response->status != 206) {
        return fail(fmt::format("GET {}: status {}", url, response->status));
    }
    return Answer::taken;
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
        // A part that is whole already (the last try ended before it was
        // renamed) needs nothing more: its SHA-256 decides below.
        if (have < offer.size) {
            auto fetched = fetchInto(url, part, have, offer.size, cancelled);
            if (fetched && *fetched == Answer::elsewhere && have != 0) {
                logf("update download: the site did not resume at byte {}; starting again from the beginning", have);
                fetched = fetchInto(url, part, 0, offer.size, cancelled);
            }
            if (!fetched) return fail(fetched.error());
            if (*fetched == Answer::elsewhere) {
                return fail("update download: the site answered with another part of the setup than asked for");
            }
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

namespace {

// The newest "published" time this client believed, from `file`; none when
// there is none yet. A file that holds no such time is said and counts as
// none (it is written over by the next feed believed).
std::optional<int64_t> newestFeedSeen(const fs::path& file) {
    if (file.empty()) return std::nullopt;
    auto text = platform::readFile(file);
    if (!text) {
        if (!text.error().is(Error::Kind::notFound)) logf("update feed: {}", text.error());
        return std::nullopt;
    }
    auto seen = parseFeedTime(trimSpace(*text));
    if (!seen) logf("update feed: {} does not hold a time; ignored", platform::pathToUtf8(file));
    return seen;
}

} // namespace

Result<UpdateVerdict> fetchUpdateOffer(const UpdateSettings& settings, const std::atomic<bool>* cancelled) {
    net::HttpClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFeedLimit);
    options.cancelled = cancelled;
    // One byte more than the limit tells a feed that is too large.
    options.bodyLimit = kUpdateFeedLimit + 1;
    auto feed = net::httpSend({"GET", settings.feedURL, {{"Cache-Control", "no-cache"}}, {}}, options);
    if (!feed && feed.error().is(Error::Kind::tooLarge)) return fail("update feed refused: larger than 64 KiB");
    if (!feed) return fail(feed.error());
    if (feed->status == 404) {
        return fail(Error("update feed: none is published at " + settings.feedURL + " (no update)",
                          Error::Kind::notFound));
    }
    if (feed->status != 200) return fail(fmt::format("update feed: status {}", feed->status));
    auto signature = net::httpSend({"GET", settings.feedURL + ".sig", {{"Cache-Control", "no-cache"}}, {}}, options);
    if (!signature) return fail(signature.error());
    if (signature->status != 200) return fail("update feed refused: it has no signature");
    const auto seen = newestFeedSeen(settings.seenFile);
    auto verdict = judgeUpdateFeed(feed->body, signature->body, settings.publicKey, settings.currentVersion,
                                   settings.feedURL, seen);
    if (verdict && verdict->published && !settings.seenFile.empty() && (!seen || *verdict->published > *seen)) {
        Status st = platform::createDirectories(settings.seenFile.parent_path());
        if (st) st = platform::writeFileAtomic(settings.seenFile, formatFeedTime(*verdict->published) + "\n");
        if (!st) {
            logf("update feed: could not keep its time in {}: {}", platform::pathToUtf8(settings.seenFile), st.error());
        }
    }
    return verdict;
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
    auto verdict = fetchUpdateOffer(settings_, &stopping_);
    if (!verdict && verdict.error().is(Error::Kind::notFound)) {
        // The site has no updates: nothing to do, said once.
        if (!saidNoFeed_) logf("{}", verdict.error());
        saidNoFeed_ = true;
        return {};
    }
    if (!verdict) return fail(verdict.error());
    saidNoFeed_ = false;
    if (!verdict->published && !saidUnpublished_) {
        logf("update feed: it has no \"published\" time (signed before feeds had one); believed until one that has it "
             "is seen");
        saidUnpublished_ = true;
    }
    if (!verdict->offer) return {};
    UpdateOffer& offer = *verdict->offer;
    {
        std::lock_guard lock(mu_);
        if (ready_ && ready_->offer.version == offer.version) return {};
    }
    logf("update available: {} (this is {}); downloading", offer.version, settings_.currentVersion);
    auto setup = downloadUpdate(offer, settings_.feedURL, settings_.folder, &stopping_);
    if (!setup) return fail(setup.error());
    ReadyUpdate ready{std::move(offer), std::move(*setup)};
    logf("update {} downloaded and verified: {}", ready.offer.version, platform::pathToUtf8(ready.setup));
    {
        std::lock_guard lock(mu_);
        ready_ = ready;
    }
    if (onReady_) onReady_(ready);
    return {};
}

} // namespace morvia
