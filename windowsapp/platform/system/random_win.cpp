#include "platform/system/random.h"

#include <windows.h>
#include <bcrypt.h>

namespace morvia::platform {

Result<std::string> secureRandomBytes(size_t count) {
    std::string out(count, '\0');
    const NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return fail(fmt::format("BCryptGenRandom failed with status {:#x}", static_cast<unsigned long>(st)));
    return out;
}

} // namespace morvia::platform
