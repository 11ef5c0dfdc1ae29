// Keeping a per-user install current by itself: the signed feed is read at
// start and every few hours (through the client's one network path, the
// system's or the configured proxy included), a newer setup is downloaded
// in the background into the per-user updates folder, resumed after an
// interruption, and checked against the feed's size and SHA-256 before it
// is offered. What then applies it is updates/update_apply.h; what decides
// whether this copy runs one at all, and the hand-over, is
// updates/self_update.h.
//
// Every refusal is one log line ("update feed refused: ...", "update
// download refused: ..."), and nothing refused is ever run. A check that
// cannot reach the feed is logged once per check, quietly retried at the
// next one; a site that publishes no feed (404) is said once, until it
// publishes one. The newest "published" time of a feed believed is kept in
// a small file of the client's own (UpdateSettings::seenFile), so that no
// older signed feed is believed again, across starts too.
//
// Threading: the checks run on the updater's own thread (a download can
// take minutes and must not hold up the client's other background work);
// start(), stop() and ready() may be called from any thread. stop() joins
// it; a download in progress is abandoned with its part kept for the next
// start.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updates/update_feed.h"
#include "base/error.h"
#include "core/task_runner.h"

namespace morvia {

struct UpdateSettings {
    std::string feedURL;        // https
    std::string currentVersion; // this executable's
    std::string publicKey;      // PEM, built in
    std::filesystem::path folder;
    // The newest feed's "published" time, kept between checks and starts
    // (one line); empty: kept for this process only.
    std::filesystem::path seenFile;
    std::chrono::milliseconds firstCheck{std::chrono::seconds(10)};
    std::chrono::milliseconds interval{std::chrono::hours(4)};
};

struct ReadyUpdate {
    UpdateOffer offer;
    std::filesystem::path setup; // verified, in the updates folder
};

// Downloads the setup `offer` names (relative to `feedURL` when it is
// relative) into `folder` as MorviaCommunitySetup-<version>.exe, resuming
// from "<name>.part" when an earlier try left one; the path of the whole,
// verified file. A site or proxy that ignores the range asked for (the
// whole file, or another part of it) is noticed before a byte of its
// answer is kept: the download then starts again from the beginning at
// once. A setup whose size or SHA-256 differs from the offer's is deleted
// and refused: "update download refused: ...". A cut transfer keeps its
// part. No redirect is followed: the setup comes from the feed's origin.
Result<std::filesystem::path> downloadUpdate(const UpdateOffer& offer, const std::string& feedURL,
                                             const std::filesystem::path& folder,
                                             const std::atomic<bool>* cancelled = nullptr);

// The feed, its signature and the verdict (judgeUpdateFeed, against the
// time in settings.seenFile, which a newer believed feed moves on): an
// offer newer than this version, nothing, or the refusal. No feed at the
// address (404) is an error of kind notFound.
Result<UpdateVerdict> fetchUpdateOffer(const UpdateSettings& settings, const std::atomic<bool>* cancelled = nullptr);

class Updater {
public:
    // `onReady` runs on the updater's thread, once per version made ready,
    // and must only queue work.
    Updater(UpdateSettings settings, std::function<void(const ReadyUpdate&)> onReady);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void start();
    void stop();
    // The verified setup waiting to be applied, if any.
    std::optional<ReadyUpdate> ready() const;
    // One check on the calling thread: fetch, judge, download. For tests
    // and for start(); an error is what was logged.
    Status checkOnce();

private:
    void schedule(std::chrono::milliseconds after);

    const UpdateSettings settings_;
    const std::function<void(const ReadyUpdate&)> onReady_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::optional<ReadyUpdate> ready_; // guarded by mu_
    // What was said once; only checkOnce touches them (never two at once).
    bool saidNoFeed_ = false;
    bool saidUnpublished_ = false;
    TaskRunner runner_;
};

} // namespace morvia
