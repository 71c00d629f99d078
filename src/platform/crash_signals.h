// The Linux mechanics under the crash handler: fatal-signal and abort handlers on an alternate
// stack, a watchdog, a core file of the running process written by gdb in a child, and the
// process's mapped modules and memory counters read from /proc.
//
// Everything marked "async-signal-safe" may run inside a signal handler of a process that crashed
// anywhere, inside malloc or under any lock too: it allocates nothing, takes no lock and calls
// only system calls. Nothing here logs or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Text built in a buffer the caller owns; what does not fit is cut off. Async-signal-safe.
class crash_text {
public:
    crash_text(char* buffer, std::size_t capacity) noexcept : data_(buffer), capacity_(capacity) {}

    crash_text& append(std::string_view text) noexcept;
    crash_text& append_hex(std::uint64_t value) noexcept;  // lower-case digits, no prefix
    crash_text& append_dec(std::uint64_t value) noexcept;
    // Two digits with a leading zero below 10 (dates); values above 99 are written whole.
    crash_text& append_two_digits(unsigned value) noexcept;

    std::string_view view() const noexcept { return {data_, size_}; }
    const char* c_str() noexcept;  // the text with a terminating NUL (the last character may go)
    void clear() noexcept { size_ = 0; }

private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Gives the calling thread an alternate signal stack for the life of the thread (a handler of a
// stack overflow can only run there). A thread that has one already keeps it. The stack is
// `alternate_stack_size` bytes with a guard page below, freed when the thread ends. False (errno
// set) when the memory or the stack cannot be set up.
inline constexpr std::size_t alternate_stack_size = 1024 * 1024;
bool install_alternate_stack() noexcept;

// What the kernel reported of a fatal signal.
struct fatal_signal {
    int number = 0;
    int code = 0;                // si_code
    std::uintptr_t address = 0;  // si_addr: the faulting address (the instruction for SIGILL and SIGFPE)
};

// Handlers for SIGSEGV, SIGBUS, SIGFPE and SIGILL, run on the thread's alternate stack (its own
// stack when it has none). Each disposition is reset to the default when the handler is entered,
// and the other fatal signals are blocked while it runs, so a second fault ends the process.
using fatal_signal_handler = void (*)(const fatal_signal& signal);
bool set_fatal_signal_handler(fatal_signal_handler handler) noexcept;
// The handler for SIGABRT (also run on the alternate stack when there is one).
using abort_signal_handler = void (*)();
bool set_abort_handler(abort_signal_handler handler) noexcept;

// Sets the soft RLIMIT_CORE of the process to 0, so the kernel writes no core file of its own.
bool disable_kernel_core_files() noexcept;

// Ends the process with SIGALRM's default action `seconds` from now unless the process ended
// before; a later call replaces the time. Async-signal-safe.
void arm_watchdog(unsigned seconds) noexcept;

// Ends the process by `signal` with its default action (no core file of the kernel's). Called from
// a handler, it ends the process there. Async-signal-safe.
[[noreturn]] void end_process_by_signal(int signal) noexcept;

// Creates the file for a core file under a fresh name: anything already at `path` fails with
// EEXIST; close-on-exec, mode 0600 (less the umask). The descriptor, or -1 with errno set.
// Async-signal-safe.
int create_core_file(const char* path) noexcept;

// Marks every mapping without access rights (reserved address space, guard pages) so that no core
// file includes it. Async-signal-safe.
void exclude_inaccessible_memory_from_core() noexcept;

// Whether a core file of this process may be written: false once the process made itself
// unreadable to the other processes of its account (make_memory_private), whose memory a core
// file would hand to its account all the same. Async-signal-safe.
bool core_file_allowed() noexcept;

// Writes a core file of this process into `fd` by running `gdb_path` in a child process, which is
// let attach to this process; inaccessible mappings are left out. A supervising child kills gdb
// after `timeout_seconds` and continues the threads gdb had stopped, so the wait ends even if gdb
// hangs while it holds this process stopped. Returns 0, or the Win32 number of what failed: 2 when
// gdb does not exist, 1460 (ERROR_TIMEOUT) on time-out, 1117 (ERROR_IO_DEVICE) when gdb ended
// without a core file, 8 when no child could be started, others from the errno of a failed system
// call. Async-signal-safe.
std::uint32_t write_core_file(int fd, const char* gdb_path, unsigned timeout_seconds) noexcept;

// A module: a file with an executable mapping in this process.
struct mapped_module {
    std::string_view path;  // as /proc/self/maps gives it
    std::uintptr_t base = 0;  // lowest mapped address of the file
    std::size_t size = 0;     // from `base` to the end of its highest mapping
};
// Calls `visit` for each module, in address order. False (errno set) when /proc/self/maps cannot
// be read; true otherwise, also when no module was found. Async-signal-safe.
using module_visitor = void (*)(const mapped_module& module, void* context);
bool for_each_mapped_module(module_visitor visit, void* context) noexcept;

// Memory counters in bytes, from /proc/self/status.
struct memory_counters {
    std::uint64_t peak_resident = 0;  // VmHWM
    std::uint64_t resident = 0;       // VmRSS
    std::uint64_t peak_virtual = 0;   // VmPeak
    std::uint64_t virtual_size = 0;   // VmSize
};
// False when the file cannot be read or lacks a counter. Async-signal-safe.
bool read_memory_counters(memory_counters& counters) noexcept;

}  // namespace platform
