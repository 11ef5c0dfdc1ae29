// The reply of the incoming chat/call poll (/api/chat/incoming), read by
// the client every few seconds from whatever the site answered. The whole
// input is the reply body.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "fuzz_support.h"
#include "presence/presence.h"

namespace {

using morvia::IncomingRequest;
using morvia::fuzz::printable;

std::string show(const IncomingRequest& r) {
    return "id " + std::to_string(r.id) + " kind [" + printable(r.kind) + "] sender [" + printable(r.sender) +
           "] group [" + printable(r.group) + "] room [" + printable(r.room) + "]";
}

bool trimmed(const std::string& s) { return morvia::trimSpace(s).size() == s.size(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body = morvia::fuzz::asText(data, size);
    const auto request = morvia::parseIncomingRequestReply(body);

    // Only JSON can be read.
    const bool json = nlohmann::json::accept(body);
    FUZZ_CHECK(json || !request, "body: " + printable(body.substr(0, 400)) + "\nread: " + show(*request));
    if (!request) return 0;

    const std::string shown = "body: " + printable(body.substr(0, 400)) + "\nread: " + show(*request);
    FUZZ_CHECK(trimmed(request->kind) && trimmed(request->sender) && trimmed(request->group) &&
                   trimmed(request->room),
               shown);

    // The reply the site would send for what was read gives the same again.
    const nlohmann::json reply = {{"request",
                                   {{"id", request->id},
                                    {"kind", request->kind},
                                    {"sender_name", request->sender},
                                    {"group_name", request->group},
                                    {"room_name", request->room}}}};
    const auto again = morvia::parseIncomingRequestReply(reply.dump());
    FUZZ_CHECK(again && again->id == request->id && again->kind == request->kind && again->sender == request->sender &&
                   again->group == request->group && again->room == request->room,
               shown + "\nreply: " + printable(reply.dump()) + "\nread again: " + (again ? show(*again) : "(nothing)"));
    return 0;
}
