#include "logger/crash_handler/crash_handler.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "common/critical_section.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "logger/debug_output.h"
#include "platform/crash_signals.h"

namespace crash_handler {
namespace {

// What the handlers need, fixed at installation so that a crash only reads it. Deliberately
// leaked: a crash may come while static destructors run.
struct installed_state {
    std::wstring dump_directory;
    report_callback report;
    // The dump directory joined with the separator by the path rule, as bytes; empty when no dump
    // is to be written.
    std::string dump_prefix;
    std::uint32_t dump_prefix_error = 0;  // the Win32 error reported instead of creating the file
    std::string gdb_path;
};

constinit std::atomic<const installed_state*> state{nullptr};
constinit sync_helpers::once_flag install_flag;

constinit std::atomic<unsigned> dump_time_limit{120};
constinit std::atomic<unsigned> report_time_limit{60};
constinit std::atomic<bool> gdb_path_overridden{false};
std::string* gdb_override = nullptr;

// The thread that reports a crash; 0 while none does.
constinit std::atomic<long> reporting_thread{0};

// The report of a fatal signal is built here, without allocating: the crash may have come from
// inside malloc. A megabyte holds some thousand modules; more are cut off.
char report_buffer[1024 * 1024];

constexpr std::size_t longest_dump_name = 48;  // "YYYY-mm-dd_HH-MM-SS_<pid>_<n>.dmp" with room
constexpr unsigned max_dump_name_retries = 99;

std::string find_gdb() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view directory = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (directory.empty() || directory.front() != '/') continue;
        std::string candidate(directory);
        candidate += "/gdb";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/gdb";
}

long current_thread() noexcept { return ::syscall(SYS_gettid); }

// Claims the report for the calling thread. A second crash on the reporting thread (the report
// itself failed) ends the process at once; one on another thread waits for the report to end the
// process (the watchdog bounds that wait).
void claim_report(int signal) noexcept {
    const long self = current_thread();
    long expected = 0;
    if (reporting_thread.compare_exchange_strong(expected, self)) return;
    if (expected == self) platform::end_process_by_signal(signal);
    for (;;) ::pause();
}

void deliver(const installed_state& installed, const std::wstring& report) noexcept {
    try {
        try {
            installed.report(report);
        } catch (const std::exception& e) {
            installed.report(L"Error occurred in CustomUnhandledExceptionFilter: " +
                             string_conversion::utf8_to_wide_lenient(e.what()) + L"\n");
        } catch (...) {
            installed.report(L"Unknown error occurred in CustomUnhandledExceptionFilter.");
        }
    } catch (...) {
    }
}

void append_dump_name(platform::crash_text& text) noexcept {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // As the date formatter does: a time that cannot be converted gives no date.
    if (::localtime_r(&now, &local) != nullptr) {
        text.append_dec(static_cast<std::uint64_t>(local.tm_year) + 1900).append("-");
        text.append_two_digits(static_cast<unsigned>(local.tm_mon + 1)).append("-");
        text.append_two_digits(static_cast<unsigned>(local.tm_mday)).append("_");
        text.append_two_digits(static_cast<unsigned>(local.tm_hour)).append("-");
        text.append_two_digits(static_cast<unsigned>(local.tm_min)).append("-");
        text.append_two_digits(static_cast<unsigned>(local.tm_sec));
    }
    text.append("_").append_dec(static_cast<std::uint64_t>(::getpid()));
}

// Writes the core file; its path goes into `path` (empty when no file was created). Any failure
// adds one line to the report.
void write_minidump(const installed_state& installed, platform::crash_text& report, platform::crash_text& path) {
    if (installed.dump_prefix_error != 0) {
        report.append("Could not create minidump file. Error: ").append_hex(installed.dump_prefix_error).append("\n");
        return;
    }
    // A process that keeps its memory from the rest of its account (the worker, which holds the
    // proxy password) writes none: the file would be its account's to read.
    if (!platform::core_file_allowed()) {
        report.append("Could not create minidump file. Error: ").append_hex(5).append("\n");  // ERROR_ACCESS_DENIED
        return;
    }
    // A name that is taken (by an earlier dump, or planted by another account) is left alone; the
    // dump goes to the same name with a number added.
    int fd = -1;
    for (unsigned attempt = 0; attempt <= max_dump_name_retries; ++attempt) {
        path.clear();
        path.append(installed.dump_prefix);
        append_dump_name(path);
        if (attempt > 0) path.append("_").append_dec(attempt);
        path.append(".dmp");
        fd = platform::create_core_file(path.c_str());
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        // The file is created in an existing directory only, so a missing name can only be the
        // directory: the path is not found.
        const std::uint32_t error = errno == ENOENT ? 3 : win32::errno_to_win32(errno);
        report.append("Could not create minidump file. Error: ").append_hex(error).append("\n");
        path.clear();
        return;
    }
    const std::uint32_t error =
        platform::write_core_file(fd, installed.gdb_path.c_str(), dump_time_limit.load(std::memory_order_relaxed));
    ::close(fd);
    // The file exists also after a failed write, so its path is still reported.
    if (error != 0) report.append("Could not create minidump. Error: ").append_hex(error).append("\n");
}

void append_pointer(platform::crash_text& text, std::uintptr_t value) noexcept {
    if (value == 0) {
        text.append("0");
    } else {
        text.append("0x").append_hex(value);
    }
}

struct module_lines {
    platform::crash_text* text;
    std::size_t count;
};

void append_module(const platform::mapped_module& module, void* context) noexcept {
    auto& lines = *static_cast<module_lines*>(context);
    const std::size_t slash = module.path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? module.path : module.path.substr(slash + 1);
    lines.text->append("Module name: ").append(name).append("\n");
    lines.text->append("Executable: ").append(module.path).append("\n");
    lines.text->append("Base address: ");
    append_pointer(*lines.text, module.base);
    lines.text->append("\n");
    lines.text->append("Base size: ").append_dec(module.size).append("\n");
    ++lines.count;
}

void on_fatal_signal(const platform::fatal_signal& signal) {
    claim_report(signal.number);
    const unsigned dump_limit = dump_time_limit.load(std::memory_order_relaxed);
    const unsigned report_limit = report_time_limit.load(std::memory_order_relaxed);
    // Everything below may hang (a lock held by the crashed code), so the watchdog comes first.
    platform::arm_watchdog(dump_limit + report_limit + 10);
    const installed_state* installed = state.load(std::memory_order_acquire);
    if (installed == nullptr) return;

    platform::crash_text report(report_buffer, sizeof report_buffer);
    report.append("ExceptionCode: ").append_hex(static_cast<unsigned>(signal.number)).append("\n");
    report.append("ExceptionAddress: ");
    append_pointer(report, signal.address);
    report.append("\n");
    report.append("ExceptionFlags: ").append_hex(static_cast<std::uint32_t>(signal.code)).append("\n");

    char path_buffer[PATH_MAX + longest_dump_name];
    platform::crash_text path(path_buffer, sizeof path_buffer);
    write_minidump(*installed, report, path);

    module_lines lines{&report, 0};
    if (platform::for_each_mapped_module(append_module, &lines) && lines.count == 0) {
        report.append("Module32First failed.\n");
    }

    platform::memory_counters counters;
    if (platform::read_memory_counters(counters)) {
        report.append("PeakWorkingSetSize: ").append_dec(counters.peak_resident).append("\n");
        report.append("WorkingSetSize: ").append_dec(counters.resident).append("\n");
        report.append("PeakPagefileUsage: ").append_dec(counters.peak_virtual).append("\n");
        report.append("PagefileUsage: ").append_dec(counters.virtual_size).append("\n");
    } else {
        report.append("GetProcessMemoryInfo failed.\n");
    }
    if (!path.view().empty()) report.append("Minidump was created: ").append(path.view()).append("\n");

    // From here on the work allocates and takes locks; the report goes to the debug output first,
    // in case the callback never returns.
    platform::arm_watchdog(report_limit);
    debug_output::write(report.view());
    try {
        deliver(*installed, string_conversion::utf8_to_wide_lenient(report.view()));
    } catch (...) {
        deliver(*installed, L"Unknown error occurred in CustomUnhandledExceptionFilter.");
    }
}

void on_abort() {
    claim_report(SIGABRT);
    platform::arm_watchdog(report_time_limit.load(std::memory_order_relaxed));
    if (const installed_state* installed = state.load(std::memory_order_acquire)) {
        deliver(*installed, L"SIGABRT was caught.");
    }
    // abort() would end the process on return; a SIGABRT sent by kill would not.
    platform::end_process_by_signal(SIGABRT);
}

[[noreturn]] void throw_system_failure(const char* function) {
    win32::set_last_error_from_errno(errno);
    ULVO_THROW(win32::exception(function), L"Could not install the crash handler.");
}

}  // namespace

void install(const std::wstring& dump_directory, report_callback report) {
    ULVO_TRACE_SCOPE("crash_handler::install");
    install_flag.call([&] { details::install_handlers(dump_directory, std::move(report)); });
}

void log_report(const std::wstring& report) {
    ULVO_LOG(fatal) << report;
}

bool prepare_thread() noexcept {
    return platform::install_alternate_stack();
}

namespace details {

void install_handlers(const std::wstring& dump_directory, report_callback report) {
    ULVO_TRACE_SCOPE("crash_handler::details::install_handlers");
    if (!report) ULVO_THROW(std::invalid_argument("The crash report callback is empty"));

    auto installed = std::make_unique<installed_state>();
    installed->dump_directory = dump_directory;
    installed->report = std::move(report);
    if (dump_directory.empty()) {
        // Joining an empty directory would put the dump at the root of the file system.
        installed->dump_prefix_error = 3;  // ERROR_PATH_NOT_FOUND
    } else {
        std::wstring joined = path_helpers::concatenate_paths(dump_directory, L"x");
        joined.pop_back();
        installed->dump_prefix = string_conversion::wide_to_utf8(joined);
        if (installed->dump_prefix.size() + longest_dump_name >= PATH_MAX) {
            installed->dump_prefix_error = 206;  // ERROR_FILENAME_EXCED_RANGE
        }
    }
    installed->gdb_path = gdb_path_overridden.load() ? *gdb_override : find_gdb();

    // The time zone is loaded now, so a crash only reads it.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);

    if (!platform::install_alternate_stack()) throw_system_failure("sigaltstack");
    if (!platform::disable_kernel_core_files()) throw_system_failure("setrlimit");
    state.store(installed.release(), std::memory_order_release);
    if (!platform::set_fatal_signal_handler(on_fatal_signal)) throw_system_failure("sigaction");
    if (!platform::set_abort_handler(on_abort)) throw_system_failure("sigaction");
}

void set_dump_writer_for_tests(const std::string& gdb_path) {
    gdb_override = new std::string(gdb_path);
    gdb_path_overridden.store(true);
}

void set_time_limits_for_tests(unsigned dump_seconds, unsigned report_seconds) {
    dump_time_limit.store(dump_seconds);
    report_time_limit.store(report_seconds);
}

}  // namespace details
}  // namespace crash_handler
