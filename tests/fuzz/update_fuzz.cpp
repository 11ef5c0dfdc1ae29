// The update's files a client reads from disk or the network: the helper's
// hand-over file, the helper's account of a failure, and the feed (its form,
// as read once its signature verified). The whole input is given to each
// parser as the file's content, and to the feed's time reader as a time.
// None may throw or crash; what one accepts holds together.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "platform/files/paths.h"
#include "updates/update_apply.h"
#include "updates/update_feed.h"

namespace {

using morvia::fuzz::printable;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = morvia::fuzz::asText(data, size);
    const std::string shown = "input: " + printable(text.substr(0, 400));

    // A hand-over taken has every member it needs, and says the same once
    // written as the client writes it.
    if (auto read = morvia::parseUpdateHandOver(text)) {
        const auto& h = read->handOver;
        FUZZ_CHECK(!h.setup.empty() && !h.installFolder.empty() && !h.version.empty() && !read->executable.empty(),
                   shown);
        const std::filesystem::path exe = morvia::platform::pathFromUtf8(read->executable);
        FUZZ_CHECK(exe.filename() == exe && read->executable != "." && read->executable != "..", shown);
        const nlohmann::json again{{"setup", morvia::platform::pathToUtf8(h.setup)},
                                   {"installFolder", morvia::platform::pathToUtf8(h.installFolder)},
                                   {"executable", read->executable},
                                   {"version", h.version},
                                   {"restart", h.restart},
                                   {"arguments", h.arguments},
                                   {"clientPid", h.clientPid}};
        auto reread = morvia::parseUpdateHandOver(again.dump());
        FUZZ_CHECK(reread && reread->handOver.setup == h.setup && reread->handOver.installFolder == h.installFolder &&
                       reread->executable == read->executable && reread->handOver.version == h.version &&
                       reread->handOver.restart == h.restart && reread->handOver.arguments == h.arguments &&
                       reread->handOver.clientPid == h.clientPid,
                   shown + "\nwritten again: " + printable(again.dump()));
    }

    // An account taken names its version in what it says.
    if (auto failure = morvia::parseUpdateFailure(text)) {
        FUZZ_CHECK(failure->message.ends_with(". Morvia Community goes on with this version."), shown);
        FUZZ_CHECK(failure->version.empty() ? failure->message.starts_with("An update could not be installed (")
                                            : failure->message.starts_with("The update to " + failure->version + " "),
                   shown + "\nsays: " + printable(failure->message));
    }

    // A feed taken has versions that read as versions and a published time
    // that reads back the same.
    if (auto offer = morvia::parseUpdateFeed(text)) {
        FUZZ_CHECK(morvia::parseClientVersion(offer->version) && morvia::parseClientVersion(offer->minimumVersion),
                   shown);
        FUZZ_CHECK(offer->sha256.size() == 32 && offer->size != 0, shown);
        if (offer->published) {
            FUZZ_CHECK(morvia::parseFeedTime(morvia::formatFeedTime(*offer->published)) == offer->published, shown);
        }
    }

    // A time has one way to be written: the one read is the one written.
    if (auto time = morvia::parseFeedTime(text)) {
        FUZZ_CHECK(morvia::formatFeedTime(*time) == text, shown + "\nwritten: " + morvia::formatFeedTime(*time));
    }
    return 0;
}
