#include "communities/chooser.h"

#include "communities/tenant.h"
#include "core/controller.h"

namespace morvia {

std::optional<LocalResponse> handleLocalDesktopRoute(appController&, const LocalRequest& request) {
    const std::string_view target = request.target;
    if (target.substr(0, target.find('?')) != kTenantChooserPath) return std::nullopt;
    return LocalResponse{501, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}},
                         "The community chooser is not available in this build.\n"};
}

} // namespace morvia
