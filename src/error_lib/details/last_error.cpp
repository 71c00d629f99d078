/*
 * Keeps a per-thread last-error code and turns errno values into Win32-style numbers for it.
 * EEXIST and EPIPE map to different numbers depending on the calling context. An errno with no
 * mapping is kept as the flag in the upper bits ORed with the errno value, which
 * system_message_text later unpacks.
 */
#include "error_lib/last_error.h"

#include <cerrno>

namespace win32 {
namespace {
// thread_local, so each thread reads only codes it set itself; it starts at 0.
thread_local std::uint32_t last_error = 0;
}

std::uint32_t get_last_error() noexcept { return last_error; }

void set_last_error(std::uint32_t code) noexcept { last_error = code; }

std::uint32_t errno_to_win32(int error_number, errno_context context) noexcept {
    switch (error_number) {
        case 0: return 0;
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM: return 5;
        case EBADF: return 6;
        case ENOMEM: return 8;
        case EXDEV: return 17;
        case EINVAL: return 87;
        case ENOSPC: return 112;
        case ENOTEMPTY: return 145;
        case EBUSY: return 170;
        case ENAMETOOLONG: return 206;
        case ETIMEDOUT: return 1460;
        case EEXIST: return context == errno_context::file ? 80 : 183;
        case EPIPE: return context == errno_context::pipe_write ? 232 : 109;
        default: return unmapped_errno_flag | static_cast<std::uint32_t>(error_number);
    }
}

std::uint32_t set_last_error_from_errno(int error_number, errno_context context) noexcept {
    const std::uint32_t code = errno_to_win32(error_number, context);
    last_error = code;
    return code;
}

}  // namespace win32
