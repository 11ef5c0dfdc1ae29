#include "credentials/credential_store.h"

namespace morvia {

std::optional<std::string> inferTenantFromStoredLoginCredentials() { return std::nullopt; }

Status saveStoredLoginCredentials(std::string_view, std::string_view) {
    return fail("the protected credential store is not available in this build");
}

} // namespace morvia
