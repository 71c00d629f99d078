// The crash handler in real crashing processes: each run starts crash_child, which installs the
// handler, dies in the way the test names, and copies the report it hands to its callback to its
// standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace {

const std::string report_end = "\n--end of report--\n";
// A crash may take a while under the sanitizers (gdb attaches and writes the whole memory); a
// hang is what these bounds catch.
constexpr int liveness_seconds = 120;

struct child_result {
    pid_t pid = 0;
    bool ended = false;
    int status = 0;
    std::string output;

    std::vector<std::string> reports() const {
        std::vector<std::string> result;
        std::size_t at = 0;
        for (std::size_t end; (end = output.find(report_end, at)) != std::string::npos; at = end + report_end.size()) {
            result.push_back(output.substr(at, end - at));
        }
        return result;
    }
};

std::int64_t now_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Runs crash_child in `working_directory` and collects its output until it ends.
child_result run_child(const std::string& mode, const std::string& dump_directory, const std::string& settings_directory,
                       const std::string& working_directory, const std::vector<std::string>& extra_environment = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).substr(0, 13) != "ASAN_OPTIONS=") environment.emplace_back(*entry);
    }
    // The sanitizer's own fatal-signal handlers would report the crash instead of the handler
    // under test; the program's handlers replace them anyway, this keeps them from being set up.
    // Nor may it give every thread an alternate stack: a thread the program left without one
    // must show as such.
    environment.emplace_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
        "allow_user_segv_handler=1:detect_leaks=0:disable_coredump=0:use_sigaltstack=0");
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = ULVO_CRASH_CHILD;
    std::vector<std::string> arguments = {program, mode, dump_directory, settings_directory};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    child_result result;
    // The child may write kernel core files as far as its limit goes, so a core file of the
    // kernel's would show up in its working directory (core_pattern permitting).
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    rlimit raised = core;
    raised.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &raised);
    const int spawned = ::posix_spawn(&result.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::setrlimit(RLIMIT_CORE, &core);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("posix_spawn");
    }

    const std::int64_t deadline = now_seconds() + liveness_seconds;
    char buffer[4096];
    for (;;) {
        pollfd readable{out[0], POLLIN, 0};
        const std::int64_t left = deadline - now_seconds();
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left * 1000)) <= 0) break;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    while (now_seconds() < deadline) {
        if (::waitpid(result.pid, &result.status, WNOHANG) == result.pid) {
            result.ended = true;
            return result;
        }
        ::usleep(20'000);
    }
    ::kill(result.pid, SIGKILL);
    ::waitpid(result.pid, &result.status, 0);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string hex(long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", value);
    return text;
}

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(directory)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// The history's dump files ("<log name><date>_<pid>_<caller>_<FATAL or thread>.log"), also those
// already packed into the zip archive that follows every dump.
std::string history_dumps(const std::string& directory) {
    std::string text;
    for (const auto& name : names_in(directory)) {
        const std::string path = directory + "/" + name;
        const bool log = name.size() > 4 && name.substr(name.size() - 4) == ".log";
        if (log && name != "crash_child.log") text += read_file(path);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".zip") text += command_output("unzip -p '" + path + "'");
    }
    return text;
}

// Checks the report's sections in their order; returns the dump path it names ("" if none).
std::string check_report_layout(const std::string& report, int signal, long long flags,
                                const std::string& expected_dump_line) {
    const auto lines = lines_of(report);
    EXPECT_GE(lines.size(), 3u + 4u + 4u);
    if (lines.size() < 11) return {};
    EXPECT_EQ(lines[0], "ExceptionCode: " + hex(signal));
    EXPECT_EQ(lines[1].rfind("ExceptionAddress: ", 0), 0u);
    if (flags != -1) {
        EXPECT_EQ(lines[2], "ExceptionFlags: " + hex(static_cast<std::uint32_t>(flags)));
    }
    std::size_t at = 3;
    if (!expected_dump_line.empty()) {
        EXPECT_EQ(lines[at++], expected_dump_line);
    }

    // The modules, four lines each, the program itself among them.
    bool program_listed = false;
    std::size_t modules = 0;
    const std::regex address("Base address: 0x[0-9a-f]+");
    const std::regex size("Base size: [1-9][0-9]*");
    while (at + 3 < lines.size() && lines[at].rfind("Module name: ", 0) == 0) {
        const std::string path = lines[at + 1].substr(std::string("Executable: ").size());
        EXPECT_EQ(lines[at + 1].rfind("Executable: /", 0), 0u) << lines[at + 1];
        EXPECT_EQ(lines[at].substr(13), path.substr(path.rfind('/') + 1));
        EXPECT_TRUE(std::regex_match(lines[at + 2], address)) << lines[at + 2];
        EXPECT_TRUE(std::regex_match(lines[at + 3], size)) << lines[at + 3];
        program_listed = program_listed || path == std::filesystem::canonical(ULVO_CRASH_CHILD).string();
        at += 4;
        ++modules;
    }
    EXPECT_GE(modules, 2u);  // the program and the C library at least
    EXPECT_TRUE(program_listed);

    const char* counters[] = {"PeakWorkingSetSize: ", "WorkingSetSize: ", "PeakPagefileUsage: ", "PagefileUsage: "};
    for (const char* counter : counters) {
        EXPECT_TRUE(at < lines.size() && std::regex_match(lines[at], std::regex(std::string(counter) + "[1-9][0-9]*")))
            << (at < lines.size() ? lines[at] : "(missing)") << " for " << counter;
        ++at;
    }
    if (at == lines.size()) return {};
    EXPECT_EQ(at + 1, lines.size()) << report;
    const std::string prefix = "Minidump was created: ";
    EXPECT_EQ(lines[at].rfind(prefix, 0), 0u) << lines[at];
    return lines[at].substr(prefix.size());
}

// Where a child runs: its dump directory, its settings and a working directory that must stay
// empty.
struct crash_dirs {
    test_support::temp_dir root;
    std::string dumps = root / "dumps";
    std::string settings = root / "settings";
    std::string work = root / "work";
    crash_dirs() {
        for (const auto& d : {dumps, settings, work}) ::mkdir(d.c_str(), 0700);
    }
};

void expect_dump_named_for(const std::string& dump_path, const crash_dirs& dirs, pid_t pid) {
    const std::regex name(dirs.dumps + "/[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}_" +
                          std::to_string(pid) + "\\.dmp");
    EXPECT_TRUE(std::regex_match(dump_path, name)) << dump_path;
    struct stat st {};
    ASSERT_EQ(::lstat(dump_path.c_str(), &st), 0) << dump_path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Nothing but the dump, the log and the history's files in the dump directory; nothing anywhere
// else.
void expect_nothing_outside(const crash_dirs& dirs) {
    EXPECT_TRUE(names_in(dirs.work).empty());
    EXPECT_TRUE(names_in(dirs.settings).size() <= 1);
    for (const auto& name : names_in(dirs.dumps)) {
        const bool dump = name.size() > 4 && name.substr(name.size() - 4) == ".dmp";
        EXPECT_TRUE(dump || name.rfind("crash_child", 0) == 0) << name;
    }
}

// The child ended within the bound, by `signal`.
void expect_ended_by(const child_result& child, int signal) {
    ASSERT_TRUE(child.ended) << "the crashed process did not end; output:\n" << child.output;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status << "\n" << child.output;
    EXPECT_EQ(WTERMSIG(child.status), signal);
}

struct fatal_case {
    const char* mode;
    int signal;
    long long flags;  // si_code, -1 where the kernel's choice varies
};

std::ostream& operator<<(std::ostream& out, const fatal_case& c) { return out << c.mode; }

class fatal_signal_test : public testing::TestWithParam<fatal_case> {};

TEST_P(fatal_signal_test, reports_dumps_the_core_and_ends_by_the_signal) {
    const fatal_case& c = GetParam();
    crash_dirs dirs;
    const child_result child = run_child(c.mode, dirs.dumps, dirs.settings, dirs.work);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, c.signal));

    // One report, from the first installation's callback.
    const auto reports = child.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    EXPECT_EQ(child.output.find("second callback"), std::string::npos);
    const std::string dump = check_report_layout(reports[0], c.signal, c.flags, "");
    expect_dump_named_for(dump, dirs, child.pid);
    // gdb reads it as a core file of the crashed process.
    const std::string gdb_view = command_output("gdb -nx -batch -readnever -c '" + dump + "' 2>&1");
    EXPECT_NE(gdb_view.find("Core was generated by `"), std::string::npos) << gdb_view;
    EXPECT_NE(gdb_view.find("LWP " + std::to_string(child.pid) + "]"), std::string::npos) << gdb_view;

    // The FATAL statement made the history write the threads' messages.
    const std::string history = history_dumps(dirs.dumps);
    EXPECT_NE(history.find("about to crash: " + std::string(c.mode)), std::string::npos) << history;
    EXPECT_NE(history.find("ExceptionCode: " + hex(c.signal)), std::string::npos) << history;
    expect_nothing_outside(dirs);
}

INSTANTIATE_TEST_SUITE_P(crash_handler, fatal_signal_test,
                         testing::Values(fatal_case{"segv", SIGSEGV, SEGV_ACCERR}, fatal_case{"bus", SIGBUS, BUS_ADRERR},
                                         fatal_case{"fpe", SIGFPE, FPE_INTDIV}, fatal_case{"ill", SIGILL, ILL_ILLOPN},
                                         // Sent, not raised by a fault: returning would not end it.
                                         fatal_case{"sent", SIGSEGV, SI_TKILL},
                                         fatal_case{"overflow", SIGSEGV, -1},
                                         fatal_case{"thread_overflow", SIGSEGV, -1},
                                         fatal_case{"pool_overflow", SIGSEGV, -1}),
                         [](const testing::TestParamInfo<fatal_case>& info) { return std::string(info.param.mode); });

// Names taken before the crash, by another account when the test runs as root, are left as they
// are: the dump goes to a fresh name of its own.
TEST(crash_handler, dump_names_taken_beforehand_are_left_alone) {
    crash_dirs dirs;
    if (::geteuid() == 0) ::chmod(dirs.dumps.c_str(), 0777);
    const child_result child = run_child("segv_after_planted_dumps", dirs.dumps, dirs.settings, dirs.work);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGSEGV));
    const auto reports = child.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    const std::string dump = check_report_layout(reports[0], SIGSEGV, SEGV_ACCERR, "");
    const std::regex fresh(dirs.dumps + "/[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}_" +
                           std::to_string(child.pid) + "_[0-9]+\\.dmp");
    EXPECT_TRUE(std::regex_match(dump, fresh)) << dump;
    struct stat st {};
    ASSERT_EQ(::lstat(dump.c_str(), &st), 0) << dump;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_GT(st.st_size, 7);
    int planted = 0;
    for (const auto& name : names_in(dirs.dumps)) {
        if (dirs.dumps + "/" + name == dump || name.size() < 4 || name.substr(name.size() - 4) != ".dmp") continue;
        ++planted;
        EXPECT_EQ(read_file(dirs.dumps + "/" + name), "planted") << name;
    }
    EXPECT_GE(planted, 60);
}

TEST(crash_handler, abort_reports_exactly_its_line_without_a_dump) {
    crash_dirs dirs;
    const child_result child = run_child("abort", dirs.dumps, dirs.settings, dirs.work);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGABRT));
    EXPECT_EQ(child.output, "SIGABRT was caught." + report_end);
    EXPECT_NE(history_dumps(dirs.dumps).find("SIGABRT was caught."), std::string::npos);
    for (const auto& name : names_in(dirs.dumps)) EXPECT_EQ(name.find(".dmp"), std::string::npos) << name;
    expect_nothing_outside(dirs);
}

TEST(crash_handler, a_missing_dump_directory_gives_the_error_line_and_the_rest_of_the_report) {
    crash_dirs dirs;
    const std::string missing = dirs.root / "missing";
    const child_result child = run_child("segv", missing, dirs.settings, dirs.work);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGSEGV));
    const auto reports = child.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    EXPECT_EQ(check_report_layout(reports[0], SIGSEGV, SEGV_ACCERR, "Could not create minidump file. Error: 3"), "");
    EXPECT_FALSE(test_support::exists(missing));
    EXPECT_TRUE(names_in(dirs.work).empty());
}

// A process that keeps its memory from its account (the worker) writes no core file, which its
// account could read; the rest of the report is written as ever.
TEST(crash_handler, a_process_closed_to_its_account_reports_without_a_core_file) {
    crash_dirs dirs;
    const child_result child = run_child("private_segv", dirs.dumps, dirs.settings, dirs.work);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGSEGV));
    const auto reports = child.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    EXPECT_EQ(check_report_layout(reports[0], SIGSEGV, SEGV_ACCERR, "Could not create minidump file. Error: 5"), "");
    for (const auto& name : names_in(dirs.dumps)) EXPECT_EQ(name.find(".dmp"), std::string::npos) << name;
    expect_nothing_outside(dirs);
}

TEST(crash_handler, a_failed_dump_is_reported_and_its_file_named) {
    crash_dirs dirs;
    const child_result child =
        run_child("segv", dirs.dumps, dirs.settings, dirs.work, {"CRASH_CHILD_GDB=" + (dirs.root / "no-gdb")});
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGSEGV));
    const auto reports = child.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    const std::string dump = check_report_layout(reports[0], SIGSEGV, SEGV_ACCERR, "Could not create minidump. Error: 2");
    expect_dump_named_for(dump, dirs, child.pid);
    expect_nothing_outside(dirs);
}

// gdb writes the core, then hangs while it still holds every thread of the crashed process
// stopped: it is killed after its time, the threads go on and the report says so.
TEST(crash_handler, a_dump_writer_that_hangs_is_stopped_and_reported) {
    crash_dirs dirs;
    const std::string gdb = dirs.root / "hanging-gdb";
    test_support::write_bytes(gdb, "#!/bin/sh\nexec gdb \"$@\" -ex 'python import time; time.sleep(600)'\n");
    ::chmod(gdb.c_str(), 0700);
    const child_result child = run_child("segv", dirs.dumps, dirs.settings, dirs.work,
                                         {"CRASH_CHILD_GDB=" + gdb, "CRASH_CHILD_DUMP_SECONDS=2"});
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGSEGV));
    const auto reports = child.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    const std::string dump = check_report_layout(reports[0], SIGSEGV, SEGV_ACCERR, "Could not create minidump. Error: 5b4");
    expect_dump_named_for(dump, dirs, child.pid);
    expect_nothing_outside(dirs);
}

TEST(crash_handler, an_empty_callback_is_refused_and_a_later_install_succeeds) {
    crash_dirs dirs;
    const child_result child = run_child("refused_then_segv", dirs.dumps, dirs.settings, dirs.work);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGSEGV));
    const std::string refusal = "refused: The crash report callback is empty\n";
    ASSERT_EQ(child.output.rfind(refusal, 0), 0u) << child.output;
    const auto reports = child_result{0, true, 0, child.output.substr(refusal.size())}.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    EXPECT_EQ(reports[0].rfind("ExceptionCode: b\n", 0), 0u);
}

// The callback logs at FATAL while the crashed thread holds the developer log's lock: the report
// cannot be written there, and the watchdog ends the process.
TEST(crash_handler, a_crash_under_the_loggers_lock_still_ends_the_process) {
    crash_dirs dirs;
    test_support::write_bytes(dirs.settings + "/ulvo.xml",
                              "<log_settings><developer_log use_developer_log=\"true\" level=\"TRACE\" "
                              "max_backup_index=\"4\" max_file_size=\"1048576\"/><history_log max_buffer_size=\"1048576\"/>"
                              "</log_settings>");
    const child_result child = run_child("logger_locked", dirs.dumps, dirs.settings, dirs.work);
    ASSERT_NO_FATAL_FAILURE(expect_ended_by(child, SIGALRM));
    const auto reports = child.reports();
    ASSERT_EQ(reports.size(), 1u) << child.output;
    expect_dump_named_for(check_report_layout(reports[0], SIGSEGV, SEGV_ACCERR, ""), dirs, child.pid);
    EXPECT_NE(history_dumps(dirs.dumps).find("ExceptionCode: b"), std::string::npos);
    expect_nothing_outside(dirs);
}

}  // namespace
