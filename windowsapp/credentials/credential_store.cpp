#include "credentials/credential_store.h"

namespace morvia {

std::optional<std::string> inferTenantFromStoredLoginCredentials() { return std::nullopt; }

} // namespace morvia
