// The session filter's program, for every ABI it names: run over seccomp_data in an interpreter of
// the test's own, with the kernel's numbers from its headers; then loaded in a child and called
// through each ABI the kernel here takes.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel_call_numbers.h"
#include "platform/details/session_filter.h"

namespace {

constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t allowed = SECCOMP_RET_ALLOW;
constexpr std::uint32_t killed = SECCOMP_RET_KILL_PROCESS;

// What the kernel's classic BPF makes of `program` over `data`: its return value, or nothing for
// a program that uses an instruction this interpreter does not know (the filter is meant to use
// loads of seccomp_data's words, comparisons with constants and returns alone), reads outside the
// data or runs off its end.
std::optional<std::uint32_t> run_filter(const sock_fprog& program, const seccomp_data& data) {
    std::uint32_t a = 0;
    for (std::size_t pc = 0; pc < program.len;) {
        const sock_filter& op = program.filter[pc];
        std::uint32_t next = 0;  // instructions skipped after this one
        switch (op.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (op.k % 4 != 0 || op.k + 4 > sizeof data) return std::nullopt;
                std::memcpy(&a, reinterpret_cast<const char*>(&data) + op.k, 4);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K: next = a == op.k ? op.jt : op.jf; break;
            case BPF_JMP | BPF_JGT | BPF_K: next = a > op.k ? op.jt : op.jf; break;
            case BPF_JMP | BPF_JGE | BPF_K: next = a >= op.k ? op.jt : op.jf; break;
            case BPF_JMP | BPF_JSET | BPF_K: next = (a & op.k) != 0 ? op.jt : op.jf; break;
            case BPF_JMP | BPF_JA: next = op.k; break;
            case BPF_ALU | BPF_AND | BPF_K: a &= op.k; break;
            case BPF_RET | BPF_K: return op.k;
            default: return std::nullopt;
        }
        pc += 1 + next;
    }
    return std::nullopt;
}

std::string verdict_name(std::optional<std::uint32_t> verdict) {
    if (!verdict) return "no verdict";
    if (*verdict == refused) return "EPERM";
    if (*verdict == allowed) return "allowed";
    if (*verdict == killed) return "process killed";
    return "other " + std::to_string(*verdict);
}

TEST(session_filter, refuses_setsid_by_each_abis_number_and_nothing_else) {
    if (!kernel_calls::known) GTEST_SKIP() << "no kernel numbers of this architecture's ABIs here";
#if defined(__x86_64__)
    using kernel_calls::i386;
    using kernel_calls::x32;
    using kernel_calls::x86_64;
    struct row {
        const char* what;
        std::uint32_t arch;
        std::uint32_t nr;
        std::uint32_t expected;
    };
    const row rows[] = {
        {"x86_64 setsid", x86_64.arch, x86_64.setsid, refused},
        {"x32 setsid", x32.arch, x32.setsid, refused},
        {"i386 setsid", i386.arch, i386.setsid, refused},
        {"x86_64 getpid", x86_64.arch, x86_64.getpid, allowed},
        {"x32 getpid", x32.arch, x32.getpid, allowed},
        {"i386 getpid", i386.arch, i386.getpid, allowed},
        // Another ABI's setsid number is another call (or none) here.
        {"i386's setsid number as an x86_64 call", x86_64.arch, i386.setsid, allowed},
        {"i386's setsid number with the x32 bit", x86_64.arch, kernel_calls::x32_bit | i386.setsid, allowed},
        {"x86_64's setsid number as an i386 call", i386.arch, x86_64.setsid, allowed},
        {"x32's setsid number as an i386 call", i386.arch, x32.setsid, allowed},
        // An architecture the program does not name could reach setsid by a number it never checks.
        {"aarch64, with x86_64's setsid number", AUDIT_ARCH_AARCH64, x86_64.setsid, killed},
        {"aarch64, with x86_64's getpid number", AUDIT_ARCH_AARCH64, x86_64.getpid, killed},
        {"no architecture", 0, x86_64.getpid, killed},
    };
    ASSERT_EQ(x32.setsid, kernel_calls::x32_bit | x86_64.setsid);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        seccomp_data data{};
        data.arch = r.arch;
        data.nr = static_cast<int>(r.nr);
        data.instruction_pointer = 0x401000;
        data.args[0] = 1;
        EXPECT_EQ(verdict_name(run_filter(platform::details::session_filter(), data)), verdict_name(r.expected));
    }
#endif
}

#if defined(__x86_64__)

// The kernel's answer to one call of `abi` with no arguments: the value, or -errno.
long call(const kernel_calls::abi_numbers& abi, std::uint32_t nr) {
    if (abi.arch == AUDIT_ARCH_I386) {
        long result = nr;
        asm volatile("int $0x80" : "+a"(result) : : "memory", "cc", "r8", "r9", "r10", "r11");
        return static_cast<int>(result);
    }
    const long result = ::syscall(static_cast<long>(nr));
    return result == -1 ? -errno : result;
}

// What one call gives in a child of its own that is no process group leader (so setsid could
// succeed), with the session filter loaded or not: "value N", or "signal N" for a child the call
// ended (a kernel that takes no calls of that ABI).
std::string call_in_child(const kernel_calls::abi_numbers& abi, std::uint32_t nr, bool filtered) {
    int link[2];
    if (::pipe(link) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(link[0]);
        // A call the kernel does not take as one ends the child by its signal, past the
        // sanitizer's handler (set straight with the kernel, which the sanitizer would not see).
        struct {
            void* handler;
            unsigned long flags;
            void* restorer;
            std::uint64_t mask;
        } default_action{};
        for (const int number : {SIGSEGV, SIGBUS, SIGILL}) {
            ::syscall(SYS_rt_sigaction, number, &default_action, nullptr, sizeof default_action.mask);
        }
        if (filtered && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &platform::details::session_filter()) != 0)) {
            ::_exit(2);
        }
        long result = call(abi, nr);
        if (nr == abi.getpid && result == ::getpid()) result = 0;  // the same in every child
        ::_exit(::write(link[1], &result, sizeof result) == sizeof result ? 0 : 3);
    }
    ::close(link[1]);
    long result = 0;
    const bool got = ::read(link[0], &result, sizeof result) == sizeof result;
    ::close(link[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got) return "value " + std::to_string(result);
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(session_filter, loaded_it_refuses_setsid_through_every_abi_that_reaches_the_kernel) {
    for (const kernel_calls::abi_numbers* abi : {&kernel_calls::x86_64, &kernel_calls::x32, &kernel_calls::i386}) {
        SCOPED_TRACE(abi->name);
        // -ENOSYS where the kernel was built or booted without the ABI's calls; a signal where the
        // call does not even reach it (no i386 entry).
        const std::string takes = call_in_child(*abi, abi->getpid, false);
        if (takes.rfind("signal ", 0) == 0) {
            std::printf("%s: no call of this ABI reaches the kernel here (%s)\n", abi->name, takes.c_str());
            continue;
        }
        const bool served = takes == "value 0";
        EXPECT_TRUE(served || takes == "value " + std::to_string(-ENOSYS)) << takes;
        EXPECT_EQ(call_in_child(*abi, abi->getpid, true), takes);
        // The filter answers before the kernel looks the number up.
        EXPECT_EQ(call_in_child(*abi, abi->setsid, true), "value " + std::to_string(-EPERM));
        // Without the filter the same call makes a session: the refusal is the filter's.
        const std::string unfiltered = call_in_child(*abi, abi->setsid, false);
        ASSERT_EQ(unfiltered.rfind("value ", 0), 0u) << unfiltered;
        if (served) {
            EXPECT_GT(std::stol(unfiltered.substr(6)), 0) << unfiltered;
        } else {
            EXPECT_EQ(unfiltered, takes);
        }
    }
}

#endif

}  // namespace
