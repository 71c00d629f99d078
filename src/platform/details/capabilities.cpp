/*
 * Reads and changes the calling thread's capability sets through the raw capget and capset calls.
 * The kernel's version 3 layout splits each 64-bit set into two 32-bit words: index 0 holds the
 * low bits and index 1 the high bits.
 */
#include "platform/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "error_lib/last_error.h"

namespace platform {
namespace {

bool fail() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

bool read_sets(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // data must hold two entries, one for each 32-bit half.
    return ::syscall(SYS_capget, &header, data) == 0 || fail();
}

capability_mask join(std::uint32_t low, std::uint32_t high) noexcept {
    return static_cast<capability_mask>(low) | (static_cast<capability_mask>(high) << 32);
}

}  // namespace

capability_mask capability_bit(unsigned capability) noexcept {
    // Numbers of 64 and above give an empty mask rather than an undefined shift: 3 gives 0x8, 64
    // gives 0.
    return capability < 64 ? capability_mask{1} << capability : 0;
}

bool get_thread_capabilities(capability_sets& sets) noexcept {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!read_sets(data)) return false;
    sets.effective = join(data[0].effective, data[1].effective);
    sets.permitted = join(data[0].permitted, data[1].permitted);
    sets.inheritable = join(data[0].inheritable, data[1].inheritable);
    return true;
}

// The current sets are read first, so the permitted and inheritable sets are written back
// unchanged and only the effective set is replaced.
bool set_thread_effective_capabilities(capability_mask effective) noexcept {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!read_sets(data)) return false;
    data[0].effective = static_cast<std::uint32_t>(effective);
    data[1].effective = static_cast<std::uint32_t>(effective >> 32);
    // pid 0: the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0 || fail();
}

}  // namespace platform
