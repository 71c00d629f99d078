// The calling thread's capability sets (capget/capset), the stand-in for enabling privileges in a
// process token. Changes affect only the calling thread.
//
// A call that fails returns false and leaves errno and the thread's Win32 last error set. Nothing
// here logs or throws.
#pragma once

#include <cstdint>

namespace platform {

// One bit per capability number (1 << CAP_...).
using capability_mask = std::uint64_t;

capability_mask capability_bit(unsigned capability) noexcept;

// The numbers of the capabilities the stand-ins use.
inline constexpr unsigned capability_dac_override = 1;     // CAP_DAC_OVERRIDE
inline constexpr unsigned capability_dac_read_search = 2;  // CAP_DAC_READ_SEARCH
inline constexpr unsigned capability_fowner = 3;           // CAP_FOWNER

struct capability_sets {
    capability_mask effective = 0;
    capability_mask permitted = 0;
    capability_mask inheritable = 0;
};

bool get_thread_capabilities(capability_sets& sets) noexcept;
// Replaces the effective set; permitted and inheritable stay. Raising a capability outside the
// permitted set fails (EPERM).
bool set_thread_effective_capabilities(capability_mask effective) noexcept;

}  // namespace platform
