// The kernel's system call numbers for each ABI a process of this build may call through, as the
// kernel's own headers give them.
#pragma once

#include <cstdint>

namespace kernel_calls {

struct abi_numbers {
    const char* name;
    std::uint32_t arch;  // AUDIT_ARCH_* that seccomp_data carries for a call of this ABI
    std::uint32_t setsid;
    std::uint32_t getpid;
};

#if defined(__x86_64__)
inline constexpr bool known = true;
extern const abi_numbers x86_64;
extern const abi_numbers x32;  // the 64-bit architecture with the x32 bit in the number
extern const abi_numbers i386;
extern const std::uint32_t x32_bit;
#else
inline constexpr bool known = false;
#endif

}  // namespace kernel_calls
