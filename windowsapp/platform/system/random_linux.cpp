#include "platform/system/random.h"

#include <cerrno>
#include <sys/random.h>

namespace morvia::platform {

Result<std::string> secureRandomBytes(size_t count) {
    std::string out(count, '\0');
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromErrno("getrandom", errno));
        }
        done += static_cast<size_t>(n);
    }
    return out;
}

} // namespace morvia::platform
