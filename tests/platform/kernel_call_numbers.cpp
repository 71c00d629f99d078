// Each header of the kernel defines the same names with its own ABI's numbers, so they are read
// one after the other here, each into constants, and in no other file of the test.
#include "kernel_call_numbers.h"

#if defined(__x86_64__)
#include <linux/audit.h>

#include <asm/unistd.h>  // the 64-bit numbers, and the x32 bit
namespace {
constexpr std::uint32_t native_setsid = __NR_setsid;
constexpr std::uint32_t native_getpid = __NR_getpid;
}  // namespace

#include <asm/unistd_x32.h>
namespace {
constexpr std::uint32_t x32_setsid = __NR_setsid;
constexpr std::uint32_t x32_getpid = __NR_getpid;
}  // namespace

#include <asm/unistd_32.h>
namespace {
constexpr std::uint32_t i386_setsid = __NR_setsid;
constexpr std::uint32_t i386_getpid = __NR_getpid;
}  // namespace

namespace kernel_calls {
const abi_numbers x86_64{"x86_64", AUDIT_ARCH_X86_64, native_setsid, native_getpid};
const abi_numbers x32{"x32", AUDIT_ARCH_X86_64, x32_setsid, x32_getpid};
const abi_numbers i386{"i386", AUDIT_ARCH_I386, i386_setsid, i386_getpid};
const std::uint32_t x32_bit = __X32_SYSCALL_BIT;
}  // namespace kernel_calls
#endif
