// The program the crash handler's tests start: it installs the handler the way the programs do
// (the report as one FATAL statement, the logger writing into the dump directory) and then dies
// in the way its first argument names. The callback also copies every report to standard output,
// each followed by report_end, for the test to read.
//
//   crash_child <mode> <dump directory> <settings directory>
//
// Environment: CRASH_CHILD_GDB replaces the gdb program that writes the dump, and
// CRASH_CHILD_DUMP_SECONDS the time it is given (60 s).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "diag_core/string_conversion.h"
#include "common/thread_pool.h"
#include "logger/cpplogger.h"
#include "logger/crash_handler/crash_handler.h"
#include "logger/backend/details/file_system.h"
#include "logger/backend/logger_instance.h"
#include "platform/descriptor.h"
#include "platform/process.h"

namespace {

constexpr std::string_view report_end = "\n--end of report--\n";

void write_out(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void copy_and_log(const std::wstring& report) {
    write_out(string_conversion::wide_to_utf8(report));
    write_out(report_end);
    crash_handler::log_report(report);
}

// A page nothing may touch: a store there faults however the program was instrumented.
volatile int* forbidden_page() {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::abort();
    return static_cast<volatile int*>(page);
}

void segmentation_fault() { *forbidden_page() = 1; }

void bus_error(const std::string& directory) {
    // A mapping past the end of its file.
    const std::string path = directory + "/bus_error_file";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::unlink(path.c_str());
    if (page == MAP_FAILED) std::abort();
    *static_cast<volatile int*>(page) = 1;
}

void divide_by_zero() {
    // In assembly: the compiler's checks would turn a division by zero in C++ into an abort.
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}

[[gnu::noinline]] int recurse(int depth) {
    if (depth < 0) return 0;
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

// A write fault hook that crashes once, inside the developer log's write, under its lock.
std::atomic<bool> crashed_in_logger{false};
int crash_in_write(std::size_t) {
    if (!crashed_in_logger.exchange(true)) segmentation_fault();
    return 0;
}

std::wstring wide(const char* text) { return string_conversion::utf8_to_wide(text); }

// Another account (nobody, when this runs as root) takes every dump name this process could use
// in the next minute, as files of its own holding "planted".
void plant_dump_names(const std::string& directory) {
    const pid_t self = ::getpid();
    const pid_t planter = ::fork();
    if (planter < 0) return;
    if (planter == 0) {
        // Opened before the switch: the account need not reach the directory through its path.
        const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
        if (dir_fd < 0) ::_exit(1);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t < now + 60; ++t) {
            std::tm local{};
            ::localtime_r(&t, &local);
            char name[64];
            std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S", &local);
            const std::string file_name = std::string(name) + "_" + std::to_string(self) + ".dmp";
            const int fd = ::openat(dir_fd, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t written = ::write(fd, "planted", 7);
                ::close(fd);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(planter, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    platform::ensure_standard_descriptors();
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    const std::string dump_directory = argv[2];

    if (const char* gdb = std::getenv("CRASH_CHILD_GDB")) crash_handler::details::set_dump_writer_for_tests(gdb);
    const char* dump_seconds = std::getenv("CRASH_CHILD_DUMP_SECONDS");
    crash_handler::details::set_time_limits_for_tests(dump_seconds != nullptr ? std::atoi(dump_seconds) : 60, 3);
    if (mode == "refused_then_segv") {
        try {
            crash_handler::install(wide(argv[2]), nullptr);
        } catch (const std::invalid_argument& e) {
            write_out(std::string("refused: ") + e.what() + "\n");
        }
    }
    crash_handler::install(wide(argv[2]), copy_and_log);
    // A second installation changes nothing.
    crash_handler::install(wide(argv[3]), [](const std::wstring&) { write_out("second callback\n"); });

    cpplogger::initialize(wide(argv[3]), L"ulvo.xml", wide(argv[2]), L"crash_child", false, {});
    ULVO_LOG(info) << L"about to crash: " << wide(argv[1]);

    if (mode == "segv" || mode == "refused_then_segv") {
        segmentation_fault();
    } else if (mode == "private_segv") {
        if (!platform::make_memory_private()) return 3;
        segmentation_fault();
    } else if (mode == "segv_after_planted_dumps") {
        plant_dump_names(dump_directory);
        segmentation_fault();
    } else if (mode == "bus") {
        bus_error(dump_directory);
    } else if (mode == "fpe") {
        divide_by_zero();
    } else if (mode == "ill") {
        __builtin_trap();
    } else if (mode == "sent") {
        ::raise(SIGSEGV);
    } else if (mode == "overflow") {
        return recurse(0);
    } else if (mode == "thread_overflow") {
        std::thread([] {
            crash_handler::prepare_thread();
            recurse(0);
        }).join();
    } else if (mode == "pool_overflow") {
        // A pool thread, which nothing but the pool itself prepares.
        thread_pool::thread_pool pool(1, 60);
        pool.queue_work_item([] { recurse(0); });
        pool.wait_for_completion();
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "logger_locked") {
        cpplogger::details::file_system::set_write_fault_for_tests(crash_in_write);
        ULVO_LOG(info) << L"this line crashes the developer log";
    }
    write_out("still alive\n");
    return 0;
}
