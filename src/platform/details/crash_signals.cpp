/*
 * Gives a crashing process its last steps: text built in caller-supplied memory, a per-thread
 * alternate stack, fatal-signal and abort handlers, an exit by re-raising the signal, and a core
 * file written by gdb. Handlers are kept in atomics, stored before sigaction installs the
 * trampolines that call them. write_core_file forks a supervisor that starts gdb against this
 * process and bounds its time, then turns the supervisor's exit status into a win32 code.
 * /proc/self/maps is walked line by line, both to report mapped files and to keep inaccessible
 * reservations out of the core. Memory counters come from /proc/self/status.
 */
#include "platform/crash_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "error_lib/last_error.h"

namespace platform {

// Text past capacity_ is dropped silently; nothing is allocated.
crash_text& crash_text::append(std::string_view text) noexcept {
    for (const char c : text) {
        if (size_ >= capacity_) break;
        data_[size_++] = c;
    }
    return *this;
}

// Digits come out least significant first and are appended in reverse, so 0x1a gives "1a" and zero
// gives "0". No prefix is written.
crash_text& crash_text::append_hex(std::uint64_t value) noexcept {
    char digits[16];
    std::size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) append(std::string_view(&digits[--n], 1));
    return *this;
}

crash_text& crash_text::append_dec(std::uint64_t value) noexcept {
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) append(std::string_view(&digits[--n], 1));
    return *this;
}

// 7 gives "07"; values of 10 and more are written as they are, so 123 stays "123".
crash_text& crash_text::append_two_digits(unsigned value) noexcept {
    if (value < 10) append("0");
    return append_dec(value);
}

// A full buffer gives up its last character to the terminating zero. With a capacity of 4 and
// "abcd", the result is "abc".
const char* crash_text::c_str() noexcept {
    if (capacity_ == 0) return "";
    if (size_ == capacity_) --size_;
    data_[size_] = '\0';
    return data_;
}

namespace {

// The alternate stack this thread mapped; unmapped when the thread ends.
struct alternate_stack_owner {
    void* memory = nullptr;
    std::size_t length = 0;

    // If this thread is still running on the stack, it is left mapped rather than unmapped beneath
    // the running code.
    ~alternate_stack_owner() {
        if (memory == nullptr) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, length);
    }
};
thread_local alternate_stack_owner thread_alternate_stack;

constinit std::atomic<fatal_signal_handler> fatal_handler{nullptr};
constinit std::atomic<abort_signal_handler> abort_handler{nullptr};

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// si_code and si_addr are reported only when the kernel supplied siginfo.
void on_fatal_signal(int number, siginfo_t* info, void*) {
    fatal_signal signal;
    signal.number = number;
    if (info != nullptr) {
        signal.code = info->si_code;
        signal.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    }
    if (const auto handler = fatal_handler.load(std::memory_order_acquire)) handler(signal);
    // Without a handler, or when it returns, the default action (restored on entry) ends the
    // process: a fault repeats on return, a sent signal is sent once more.
    end_process_by_signal(number);
}

void on_abort_signal(int) {
    if (const auto handler = abort_handler.load(std::memory_order_acquire)) handler();
}

// tv_sec of 2 and tv_nsec of 5'000'000 give 2005 milliseconds.
std::uint64_t monotonic_ms() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

std::uint32_t win32_of(int error) noexcept { return win32::errno_to_win32(error); }

// Reads a whole small file into `buffer`; the size read, or -1.
long read_small_file(const char* path, char* buffer, std::size_t capacity) noexcept {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t total = 0;
    // A file longer than `capacity` is cut at `capacity` bytes without notice.
    while (total < capacity) {
        const ssize_t n = ::read(fd, buffer + total, capacity - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return static_cast<long>(total);
}

// Only lowercase hex digits are read, as /proc writes them. The view is advanced past the digits,
// and false means none were found.
bool parse_hex(std::string_view& text, std::uintptr_t& value) noexcept {
    value = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else break;
        value = value * 16 + digit;
    }
    if (i == 0) return false;
    text.remove_prefix(i);
    return true;
}

// Skips blanks, then one field, leaving the view at the blank after it.
void skip_field(std::string_view& text) noexcept {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.front() != ' ') text.remove_prefix(1);
}

// One file's mappings, gathered while /proc/self/maps is walked.
struct module_in_progress {
    char path[PATH_MAX + 64];
    std::size_t path_size = 0;
    std::uintptr_t base = 0;
    std::uintptr_t end = 0;
    bool executable = false;
    bool open = false;
};

// A file with no executable mapping is never reported. Its size runs from its lowest start to its
// highest end, gaps included.
void flush_module(module_in_progress& current, module_visitor visit, void* context) noexcept {
    if (current.open && current.executable) {
        mapped_module module;
        module.path = std::string_view(current.path, current.path_size);
        module.base = current.base;
        module.size = current.end - current.base;
        visit(module, context);
    }
    current.open = false;
}

// "start-end perms offset dev inode path"
void take_maps_line(std::string_view line, module_in_progress& current, module_visitor visit,
                    void* context) noexcept {
    std::uintptr_t start = 0, end = 0;
    // The view now begins with "-end", as in "7f00-7f10 r-xp 0 08:01 12 /usr/lib/x.so".
    if (!parse_hex(line, start) || line.empty() || line.front() != '-') return;
    line.remove_prefix(1);
    if (!parse_hex(line, end) || line.size() < 5) return;
    // After the end address the view is " r-xp ...", so index 3 is the execute flag.
    const bool executable = line[3] == 'x';
    skip_field(line);  // perms
    skip_field(line);  // offset
    skip_field(line);  // dev
    skip_field(line);  // inode
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() != '/') return;  // anonymous memory, [heap], [stack], [vdso]
    // Adjacent lines of the same file join into one module; this relies on them following one
    // another in the listing.
    if (current.open && line == std::string_view(current.path, current.path_size)) {
        if (end > current.end) current.end = end;
        current.executable = current.executable || executable;
        return;
    }
    flush_module(current, visit, context);
    // Paths longer than the buffer are cut to its size.
    if (line.size() > sizeof current.path) line = line.substr(0, sizeof current.path);
    for (std::size_t i = 0; i < line.size(); ++i) current.path[i] = line[i];
    current.path_size = line.size();
    current.base = start;
    current.end = end;
    current.executable = executable;
    current.open = true;
}

bool find_counter(std::string_view status, std::string_view name, std::uint64_t& bytes) noexcept {
    std::size_t at = 0;
    while (at < status.size()) {
        std::size_t line_end = status.find('\n', at);
        if (line_end == std::string_view::npos) line_end = status.size();
        std::string_view line = status.substr(at, line_end - at);
        at = line_end + 1;
        if (line.substr(0, name.size()) != name) continue;
        line.remove_prefix(name.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(line[digits] - '0');
            ++digits;
        }
        if (digits == 0) return false;
        // "VmRSS:   1234 kB" gives 1263616 bytes.
        bytes = value * 1024;  // the kernel writes these counters in kB
        return true;
    }
    return false;
}

void restore_default_action(int signal) noexcept {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void unblock(int signal) noexcept {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

// Calls `take_line` for each line of /proc/self/maps (lines too long to hold are skipped).
template <class Take>
bool walk_maps(Take&& take_line) noexcept {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    char line[PATH_MAX + 256];
    std::size_t line_size = 0;
    bool line_too_long = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                if (line_size < sizeof line) line[line_size++] = chunk[i];
                else line_too_long = true;
                continue;
            }
            if (!line_too_long) take_line(std::string_view(line, line_size));
            line_size = 0;
            line_too_long = false;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

// An enabled stack already large enough is kept, as is one this thread mapped earlier.
bool install_alternate_stack() noexcept {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return false;
    if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= alternate_stack_size) return true;
    if (thread_alternate_stack.memory != nullptr) return true;

    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One extra page is mapped below the stack for the guard.
    const std::size_t length = alternate_stack_size + page;
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
    // The guard page below: an overflow of the handler itself faults instead of writing past.
    if (::mprotect(memory, page, PROT_NONE) != 0) {
        const int error = errno;
        ::munmap(memory, length);
        errno = error;
        return false;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = alternate_stack_size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        const int error = errno;
        ::munmap(memory, length);
        errno = error;
        return false;
    }
    thread_alternate_stack.memory = memory;
    thread_alternate_stack.length = length;
    return true;
}

// The handler is stored before the trampoline is installed, so a signal arriving right after
// sigaction finds it. While one fatal signal is handled, the other three are blocked, and
// SA_RESETHAND restores the default action on entry.
bool set_fatal_signal_handler(fatal_signal_handler handler) noexcept {
    fatal_handler.store(handler, std::memory_order_release);
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int number : fatal_signals) sigaddset(&action.sa_mask, number);
    for (const int number : fatal_signals) {
        if (::sigaction(number, &action, nullptr) != 0) return false;
    }
    return true;
}

bool set_abort_handler(abort_signal_handler handler) noexcept {
    abort_handler.store(handler, std::memory_order_release);
    struct sigaction action{};
    action.sa_handler = on_abort_signal;
    // No SA_RESETHAND here: the handler stays installed for later aborts.
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGABRT, &action, nullptr) == 0;
}

bool disable_kernel_core_files() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) return false;
    limit.rlim_cur = 0;
    return ::setrlimit(RLIMIT_CORE, &limit) == 0;
}

void arm_watchdog(unsigned seconds) noexcept {
    restore_default_action(SIGALRM);
    unblock(SIGALRM);
    ::alarm(seconds == 0 ? 1 : seconds);
}

void end_process_by_signal(int signal) noexcept {
    // A pipe in core_pattern ignores RLIMIT_CORE; an undumpable process gets no core file at all.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    disable_kernel_core_files();
    restore_default_action(signal);
    ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), signal);
    unblock(signal);  // delivered here, if it was blocked
    ::_exit(128 + signal);
}

// 1 means dumpable; any other answer, errors included, means no.
bool core_file_allowed() noexcept { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

int create_core_file(const char* path) noexcept {
    // Only a name nobody holds: whatever is there (a file of another account, a link, a FIFO) stays
    // untouched, and the memory image never lands in a file someone else can read.
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

namespace {

// What the supervisor of the dump tells by its exit status.
enum supervisor_result : int {
    dump_written = 0,
    gdb_missing = 1,
    gdb_failed = 2,
    gdb_timed_out = 3,
    fork_failed = 4,
};

// Runs in the child: starts gdb against `target` and waits for it at most `timeout_seconds`. Only
// this process can keep that time: gdb stops every thread of the crashed process while it is
// attached, the crashed thread, its alarm and its waits included.
[[noreturn]] void supervise_gdb(int fd, const char* const* arguments, const char* const* environment, pid_t target,
                                unsigned timeout_seconds) noexcept {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    const pid_t gdb = ::_Fork();
    if (gdb < 0) ::_exit(fork_failed);
    if (gdb == 0) {
        // gdb is told to write to /proc/self/fd/3, so the core descriptor must sit at 3 and
        // survive execve.
        if (fd == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(fd, 3) != 3) {
            ::_exit(126);
        }
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            for (int target_fd = 0; target_fd < 3; ++target_fd) ::dup2(null_fd, target_fd);
            if (null_fd > 3) ::close(null_fd);
        }
        ::close_range(4, ~0U, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // The child starts from the crash handler's blocked mask, which gdb must not inherit.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::umask(077);
        ::execve(arguments[0], const_cast<char* const*>(arguments), const_cast<char* const*>(environment));
        ::_exit(127);
    }

    const std::uint64_t deadline = monotonic_ms() + static_cast<std::uint64_t>(timeout_seconds) * 1000;
    int status = 0;
    for (;;) {
        // Polled every 10 ms with WNOHANG, so this process keeps its own deadline without alarms.
        const pid_t ended = ::waitpid(gdb, &status, WNOHANG);
        if (ended == gdb) break;
        if (ended < 0 && errno != EINTR) ::_exit(gdb_failed);
        if (monotonic_ms() >= deadline) {
            ::kill(gdb, SIGKILL);
            while (::waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
            }
            // Should gdb have left threads of the crashed process stopped, they go on.
            ::kill(target, SIGCONT);
            ::_exit(gdb_timed_out);
        }
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    // An execve failure exits 127 and means gdb is missing. The 126 from a failed dup2 counts as a
    // gdb failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) ::_exit(gdb_missing);
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dump_written : gdb_failed);
}

}  // namespace

std::uint32_t write_core_file(int fd, const char* gdb_path, unsigned timeout_seconds) noexcept {
    // Fails before anything is forked, returning access's errno as a win32 code.
    if (::access(gdb_path, X_OK) != 0) return win32_of(errno);

    // Prepared before the fork: the children may only call async-signal-safe functions.
    static char pid_text[24];
    const pid_t self = ::getpid();
    // c_str writes the terminating zero into pid_text.
    crash_text(pid_text, sizeof pid_text).append_dec(static_cast<std::uint64_t>(self)).c_str();
    // The core goes into the descriptor opened here (mode 0600, no link followed), which gdb
    // reaches through its own /proc entry as descriptor 3; its argument is the rest of the line.
    const char* const arguments[] = {gdb_path,
                                     "-nx",
                                     "-batch",
                                     "-readnever",
                                     "-iex",
                                     "set debuginfod enabled off",
                                     "-p",
                                     pid_text,
                                     "-ex",
                                     "generate-core-file /proc/self/fd/3",
                                     nullptr};
    const char* const environment[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};

    // Reserved address space holds nothing, yet gdb would write it out as zeros: a sanitizer's
    // terabytes of it, 64 MiB for each malloc arena.
    exclude_inaccessible_memory_from_core();

    // Where Yama restricts ptrace to ancestors, let this process's descendants attach.
    ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(self), 0, 0, 0);

    const pid_t supervisor = ::_Fork();
    if (supervisor < 0) return win32_of(errno);
    if (supervisor == 0) supervise_gdb(fd, arguments, environment, self, timeout_seconds);
    int status = 0;
    while (::waitpid(supervisor, &status, 0) < 0) {
        if (errno != EINTR) return win32_of(errno);
    }
    // A supervisor killed by a signal counts as a gdb failure.
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : gdb_failed;
    switch (result) {
        case gdb_missing: return 2;      // ERROR_FILE_NOT_FOUND
        case gdb_timed_out: return 1460;  // ERROR_TIMEOUT
        case fork_failed: return 8;       // ERROR_NOT_ENOUGH_MEMORY
        default: break;
    }
    struct stat written{};
    if (::fstat(fd, &written) != 0) return win32_of(errno);
    // A file gdb left empty counts as a failed dump even when gdb exited 0.
    if (result != dump_written || written.st_size == 0) return 1117;  // ERROR_IO_DEVICE
    return 0;
}

bool for_each_mapped_module(module_visitor visit, void* context) noexcept {
    module_in_progress current;
    const bool read = walk_maps([&](std::string_view line) { take_maps_line(line, current, visit, context); });
    // The last file's mappings are still pending when the walk ends.
    flush_module(current, visit, context);
    return read;
}

void exclude_inaccessible_memory_from_core() noexcept {
    walk_maps([](std::string_view line) {
        std::uintptr_t start = 0, end = 0;
        if (!parse_hex(line, start) || line.empty() || line.front() != '-') return;
        line.remove_prefix(1);
        // Only mappings whose permissions begin "---", with no read, write or execute, are left
        // out of dumps.
        if (!parse_hex(line, end) || line.size() < 4 || line.substr(1, 3) != "---") return;
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTDUMP);
    });
}

bool read_memory_counters(memory_counters& counters) noexcept {
    char buffer[8192];
    const long size = read_small_file("/proc/self/status", buffer, sizeof buffer);
    if (size <= 0) return false;
    const std::string_view status(buffer, static_cast<std::size_t>(size));
    // All four counters must be found; the counters before a missing one may already have been
    // written.
    return find_counter(status, "VmHWM:", counters.peak_resident) && find_counter(status, "VmRSS:", counters.resident) &&
           find_counter(status, "VmPeak:", counters.peak_virtual) && find_counter(status, "VmSize:", counters.virtual_size);
}

}  // namespace platform
