/*
 * Fills the caller's buffer with random bytes from the kernel's getrandom, calling it again after
 * short reads until every byte is written; a size of zero returns true without any call.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "error_lib/last_error.h"

namespace platform {

bool fill_random(void* data, std::size_t size) noexcept {
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::getrandom(bytes + done, size - done, 0);
        if (got < 0) {
            // An interrupted call is retried rather than reported.
            if (errno == EINTR) continue;
            // Callers read the failure as a last-error value, not errno.
            win32::set_last_error_from_errno(errno);
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace platform
