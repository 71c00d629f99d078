// The calling thread's last error, numbered as Win32 errors so that callers test the codes the
// system was written against, and the one table that maps errno values to those numbers.
//
// Every wrapper of an operating-system call stores its failure here; win32::exception and
// win32::make_last_error_code read it. Logging never changes it.
#pragma once

#include <cstdint>

namespace win32 {

// Where an errno value came from, for the few values whose Win32 counterpart depends on it.
enum class errno_context {
    file,        // EEXIST -> 80 (file exists), EPIPE -> 109 (broken pipe)
    directory,   // EEXIST -> 183 (already exists)
    event,       // EEXIST -> 183
    pipe_write,  // EPIPE -> 232 (pipe is being closed)
};

// Bit set on a code that has no Win32 counterpart; the low bits hold the errno value.
inline constexpr std::uint32_t unmapped_errno_flag = 0x20000000;

std::uint32_t get_last_error() noexcept;
void set_last_error(std::uint32_t code) noexcept;

// The Win32 number of an errno value; unmapped values give unmapped_errno_flag | errno.
std::uint32_t errno_to_win32(int error_number, errno_context context = errno_context::file) noexcept;

// Stores errno_to_win32(error_number, context) as the last error and returns it.
std::uint32_t set_last_error_from_errno(int error_number,
                                        errno_context context = errno_context::file) noexcept;

}  // namespace win32
