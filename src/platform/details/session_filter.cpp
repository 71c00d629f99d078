#include "platform/details/session_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/details/proc_files.h"

namespace platform::details {
namespace {

// The ABIs a process of this build may call the kernel through, with the number of setsid in
// each. A 64-bit x86 kernel also takes the 32-bit calls, and x32 calls under the native
// architecture with a bit set in the number.
#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t native_setsid = 112;
constexpr std::uint32_t x32_setsid = 0x40000000u | 112;
constexpr std::uint32_t compat_arch = AUDIT_ARCH_I386;
constexpr std::uint32_t compat_setsid = 66;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t native_setsid = 157;
constexpr std::uint32_t x32_setsid = 157;
constexpr std::uint32_t compat_arch = AUDIT_ARCH_ARM;
constexpr std::uint32_t compat_setsid = 66;
#elif defined(__i386__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_I386;
constexpr std::uint32_t native_setsid = 66;
constexpr std::uint32_t x32_setsid = 66;
constexpr std::uint32_t compat_arch = AUDIT_ARCH_I386;
constexpr std::uint32_t compat_setsid = 66;
#else
#error "the session filter knows no system call numbers for this architecture"
#endif

static_assert(SYS_setsid == native_setsid);

constexpr std::uint32_t arch_offset = offsetof(seccomp_data, arch);
constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);

// A jump skips the given number of instructions after itself.
constexpr sock_filter program[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_offset),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 2, 0),
    /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, compat_arch, 4, 0),
    /* 3 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_offset),
    /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_setsid, 4, 0),
    /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, x32_setsid, 3, 2),
    /* 7 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr_offset),
    /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, compat_setsid, 1, 0),
    /* 9 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
};

// A number on the line "name:\t<n>" of a status text; false when the line is missing.
bool status_value(const std::string& text, const char* name, unsigned long& value) {
    const std::string key = std::string("\n") + name + ":";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return false;
    value = std::strtoul(text.c_str() + at + key.size(), nullptr, 10);
    return true;
}

}  // namespace

const sock_fprog& session_filter() noexcept {
    static const sock_fprog filter{static_cast<unsigned short>(std::size(program)),
                                   const_cast<sock_filter*>(program)};
    return filter;
}

bool read_filter_count(int directory, const char* path, unsigned& count, bool& counted) {
    std::string text(1, '\n');
    text += read_small_file(directory, path);
    unsigned long value = 0;
    counted = status_value(text, "Seccomp_filters", value);
    if (counted) {
        count = static_cast<unsigned>(value);
        return true;
    }
    if (!status_value(text, "Seccomp", value)) return false;
    count = value == SECCOMP_MODE_FILTER ? 1 : 0;
    return true;
}

}  // namespace platform::details
