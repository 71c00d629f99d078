// A stand-in for the worker program in the worker manager's tests. It reads its start parameters
// as the worker does (standard input to its end, UTF-16LE, split by the command-line rules), writes
// what it saw to "<destination_directory>/seen" (its input in hexadecimal, directory, open
// descriptors, identity, proxy variables, its update_task_alias), and then behaves as its "update_task_alias" says.
// The named stop event is looked up under $ULVO_TEST_RUNTIME_DIR. A service names the run by its
// task id, so there a file "fake_worker.control" in the working directory (the installation)
// gives the mode on its first line and "key value" lines after it: mode "place" copies the files
// named by "package", "utility", "info2" and "info" into the destinations and reports them with
// "date" and "version", as the worker reports a fetched update (or, with "package_as" or
// "utility_as", as a hostile worker would: see there).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/handle_holder.h"
#include "common/hex_text.h"
#include "common/process_management.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "platform/process.h"
#include "support/hostile_tree.h"
#include "support/temp_dir.h"

namespace {

std::string read_standard_input() {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

std::string open_descriptors() {
    std::string text;
    for (const int fd : test_support::open_descriptors()) text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

void write_text(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void write_file(const std::string& path, const std::string& text) {
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

// Whole or not at all: tests watch for the file and read it as soon as it exists.
void publish_file(const std::string& path, const std::string& text) {
    write_file(path + ".part", text);
    std::rename((path + ".part").c_str(), path.c_str());
}

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void wait_for_stop(const std::string& event_name) {
    if (const char* runtime = std::getenv("ULVO_TEST_RUNTIME_DIR")) {
        const std::wstring directory = string_conversion::utf8_to_wide(runtime);
        sync_helpers::set_runtime_directory_provider([directory] { return directory; });
    }
    const handle_holder stop = sync_helpers::open_event_for_sync(string_conversion::utf8_to_wide(event_name));
    sync_helpers::wait(stop.get(), sync_helpers::infinite);
}

// The control group it runs in, as /proc/self/cgroup gives it for cgroup2.
std::string control_group() {
    const std::string text = test_support::read_bytes("/proc/self/cgroup");
    const std::size_t at = text.find("0::");
    return at == std::string::npos ? "?" : text.substr(at + 3, text.find('\n', at) - at - 3);
}

// The soft limit on the account's processes, or "unlimited".
std::string process_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return "?";
    return limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
}

constexpr int exit_up_to_date = -2;
constexpr int exit_canceled = -3;
constexpr int exit_failed = -1;

}  // namespace

int main() {
    // As the worker does, before it reads anything.
    const std::uint32_t service = platform::parent_process_id();
    if (!platform::make_memory_private() || !platform::end_with_parent(service)) return exit_failed;
    const std::string descriptors = open_descriptors();
    const std::string input = read_standard_input();
    std::map<std::string, std::string> values;
    const std::vector<std::wstring> items =
        process_management::split_command_line(string_conversion::utf16le_to_wide(input));
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        values[string_conversion::wide_to_utf8(items[i])] = string_conversion::wide_to_utf8(items[i + 1]);
    }
    const std::string destination = values["destination_directory"];
    const std::string utilities = values["destination_directory_for_utils"];
    std::string mode = values["update_task_alias"];
    std::map<std::string, std::string> control;
    if (const std::string text = test_support::read_bytes("fake_worker.control"); !text.empty()) {
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            if (start == 0) {
                mode = line;
                continue;
            }
            const std::size_t space = line.find(' ');
            if (space != std::string::npos) control[line.substr(0, space)] = line.substr(space + 1);
        }
    }

    char cwd[4096];
    publish_file(destination + "/seen", "stdin " + test_support::hex_text(input) + "\ncwd " +
                                            (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\nfds " + descriptors +
                                            "\nuid " + std::to_string(::geteuid()) + "\nhttps_proxy " +
                                            environment("https_proxy") + "\nno_proxy " + environment("no_proxy") +
                                            "\npid " + std::to_string(::getpid()) + "\nnproc " + process_limit() +
                                            "\ncgroup " + control_group() + "\nalias " +
                                            values["update_task_alias"] + "\n");

    // "wait_for PATH" in the control file: the run waits (at most two minutes) until that file
    // exists before it does what its mode says.
    if (const auto gate = control.find("wait_for"); gate != control.end()) {
        for (int i = 0; i < 12000 && !test_support::exists(gate->second); ++i) ::usleep(10000);
    }

    const std::string package = destination + "/package.bin";
    const std::string date = "2016-02-29T23:59:60Z";
    auto report = [&](const std::string& line2, const std::string& line3, const std::string& last_end) {
        write_text(1, " " + date + " \r\n" + line2 + "\r\n" + line3 + "\r\n\t12.3.4 " + last_end);
        return 0;
    };
    auto fail = [](const std::string& error_text) {
        write_text(2, error_text);
        return exit_failed;
    };

    if (mode == "ready") {
        write_file(package, "package");
        return report(package, "", "\r\n");
    }
    if (mode == "ready_with_utility") {
        write_file(package, "package");
        write_file(utilities + "/util.exe", "utility");
        return report(package, utilities + "/util.exe", "\n");
    }
    if (mode == "place") {
        auto place = [&](const char* key, const std::string& directory, const std::string& name) {
            if (control.count(key) == 0) return std::string();
            const std::string target = directory + "/" + name;
            write_file(target, test_support::read_bytes(control[key]));
            return target;
        };
        // "package_as" and "utility_as" make the placed file something the worker did not make
        // alone: "hard_link PATH" (a second name of PATH), "symbolic_link PATH", "owner UID".
        auto make_as = [&](const char* key, const std::string& placed) {
            const auto as = control.find(key);
            if (as == control.end() || placed.empty()) return true;
            const std::size_t space = as->second.find(' ');
            const std::string how = as->second.substr(0, space);
            const std::string what = as->second.substr(space + 1);
            if (how == "owner") {
                const auto uid = static_cast<uid_t>(std::stoul(what));
                return ::chown(placed.c_str(), uid, static_cast<gid_t>(-1)) == 0;
            }
            if (::unlink(placed.c_str()) != 0) return false;
            if (how == "hard_link") return ::link(what.c_str(), placed.c_str()) == 0;
            return how == "symbolic_link" && ::symlink(what.c_str(), placed.c_str()) == 0;
        };
        const std::string placed = place("package", destination, control["package_name"]);
        const std::string utility = place("utility", utilities, control["utility_name"]);
        if (!make_as("package_as", placed) || !make_as("utility_as", utility)) return fail("");
        place("info2", destination, "info2.txt");
        place("info", destination, "info.txt");
        write_text(1, control["date"] + "\n" + placed + "\n" + utility + "\n" + control["version"] + "\n");
        return 0;
    }
    if (mode == "kill_self") ::raise(SIGKILL);
    if (mode == "up_to_date") return exit_up_to_date;
    if (mode == "canceled") return exit_canceled;
    if (mode == "error_code_only") return fail("application_exception [code: 5405]");
    if (mode == "error_line_breaks_only") return fail("application_exception [code: 5405]\r\n\r\n");
    if (mode == "error_two_lines") return fail("application_exception [code: 5405]\r\nfirst line\r\nsecond line");
    if (mode == "error_pipe") return fail("application_exception [code: 5405]\nbad | text");
    if (mode == "error_code_overflow") return fail("application_exception [code: 2147483648]\nmessage");
    if (mode == "error_huge") return fail("application_exception [code: 5405]\n" + std::string(1 << 20, 'x'));
    if (mode == "exit_7") return 7;
    if (mode == "segv") {
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
        return 0;
    }
    if (mode == "no_final_line_feed") {
        write_file(package, "package");
        return report(package, "", "");
    }
    if (mode == "big_stdout") {
        write_text(1, std::string(65537, 'x'));
        return 0;
    }
    if (mode == "missing_path") return report(destination + "/nothing.bin", "", "\n");
    if (mode == "linked_path") {
        ::symlink("/etc/passwd", (destination + "/link.bin").c_str());
        return report(destination + "/link.bin", "", "\n");
    }
    if (mode == "outside_path") return report("/etc/passwd", "", "\n");
    if (mode == "outside_utility") {
        write_file(package, "package");
        return report(package, "/etc/passwd", "\n");
    }
    if (mode == "directory_path") return report(destination + "/.", "", "\n");
    if (mode == "honour_stop") {
        wait_for_stop(values["stop_event_name"]);
        return exit_canceled;
    }
    if (mode == "ready_after_stop") {
        wait_for_stop(values["stop_event_name"]);
        write_file(package, "package");
        return report(package, "", "\n");
    }
    if (mode == "ignore_stop") {
        for (;;) ::pause();
    }
    // Hostile workers: a flood on standard output, a process left behind, a tree deeper than a
    // walk with a descriptor per level can take, a forged log line, a run that never ends.
    if (mode == "flood_stdout") {
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 1024; ++i) {
            if (::write(1, block.data(), block.size()) <= 0) return exit_failed;
        }
        return 0;
    }
    if (mode == "fork_sleeper") {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        write_file(destination + "/sleeper.pid", std::to_string(child));
        return exit_up_to_date;
    }
    if (mode == "escaped_sleeper") {
        // Leaves the worker's process group and session before it sleeps.
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            for (;;) ::pause();
        }
        write_file(destination + "/sleeper.pid", std::to_string(child));
        return exit_up_to_date;
    }
    if (mode == "deep_tree") {
        if (::chdir(destination.c_str()) != 0) return exit_failed;
        for (int depth = 0; depth < 3000; ++depth) {
            if (::mkdir("d", 0755) != 0 || ::chdir("d") != 0) return exit_failed;
        }
        write_file("leaf", "leaf");
        return exit_up_to_date;
    }
    // Trees that try to outlive the run (support/hostile_tree.h); "_then_wait" ignores the stop.
    if (mode == "two_level_tree") return test_support::plant_two_level_tree().empty() ? exit_failed : exit_up_to_date;
    if (mode == "regrowing_chain") return test_support::plant_regrowing_chain(50) ? exit_up_to_date : exit_failed;
    if (mode == "orphan_burst") return test_support::plant_orphans_that_end(2000) > 0 ? exit_up_to_date : exit_failed;
    if (mode == "regrowing_chain_then_wait") {
        if (!test_support::plant_regrowing_chain(50)) return exit_failed;
        write_file(destination + "/planted", "");
        for (;;) ::pause();
    }
    // Lines of processes that keep daemonizing, then a worker that never ends; "walking" in the
    // destination once they run.
    if (mode == "daemonizing_then_wait") {
        if (test_support::plant_daemonizing_lines(3) != 3) return exit_failed;
        write_file(destination + "/walking", "");
        for (;;) ::pause();
    }
    // Children that stay in the worker's session, then a worker that never ends: what a killed
    // service leaves running. Their pids go to "sleepers" in the destination.
    if (mode == "sleepers_then_wait") {
        std::string pids;
        for (int i = 0; i < 3; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;) ::pause();
            }
            pids += std::to_string(child) + "\n";
        }
        publish_file(destination + "/sleepers", pids);
        for (;;) ::pause();
    }
    if (mode == "forge_log") {
        return fail(
            "application_exception [code: 5405]\nfirst line\n2026-12-13 00:00:00.000 FATAL forged line\rsecond\x1b[2K");
    }
    return exit_up_to_date;
}
