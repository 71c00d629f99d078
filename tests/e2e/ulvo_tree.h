// A whole `ulvo` installation inside one temporary directory, for tests that start the real
// program: a registry file naming every directory of the tree, the shipped message catalogue, and
// helpers that run the program as a child with captured output or keep `ulvo -service` running
// until the test stops it by pid. Audit events go to the datagram socket "<tree>/syslog", which a
// test may bind to read them; the service's standard error is appended to "<tree>/service.err".
// Children get "NAME=VALUE" entries of `environment` on top of the
// test's own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/datagram_listener.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace e2e {

struct run_result {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

// Splits the output of a -script command into its lines.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// A binary registry value ("hex:0a,1b,...") in the registry file's text form.
inline std::string hex_value(const std::vector<std::uint8_t>& bytes) {
    std::string text = "hex:";
    char item[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(item, sizeof item, "%02x", bytes[i]);
        // In steps: GCC 12 at -O3 warns falsely (-Wrestrict) of a concatenation here.
        if (i != 0) text += ',';
        text += item;
    }
    return text;
}

inline int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

class ulvo_tree {
public:
    ulvo_tree() {
        for (const char* name : {"install", "configs", "logs", "www", "www/update", "run"}) {
            std::filesystem::create_directories(dir / name);
        }
        // Whatever the umask: the service keeps the mode of a runtime directory it finds.
        std::filesystem::permissions(dir / "run", std::filesystem::perms(0755));
        std::filesystem::copy_file(ULVO_MESSAGE_CATALOGUE, dir / "install/ulvo_messages.xml");
        test_support::write_bytes(dir / "configs/ulvo.xml",
                                  "<log_settings><developer_log use_developer_log=\"true\" level=\"DEBUG\" "
                                  "max_backup_index=\"4\" max_file_size=\"1048576\"/>"
                                  "<history_log max_buffer_size=\"1048576\"/></log_settings>");
        write_registry();
    }
    ~ulvo_tree() { stop_service(); }

    // The server form's product key with every directory inside the tree; `extra` lines follow.
    // Unless they name others, the worker account is the one running the test (so the tree works
    // as any user), for root "nobody" (a service running as root refuses root), the service's account
    // is the one running the test (a service started by the tree runs as it), the admin group is
    // the test's own primary group (one that exists, so that no start warns of it), the runtime
    // directory is "<tree>/run", ConfigsDir "<tree>/configs" and BasesDir "<tree>/www/update" unless
    // `extra` names them, and the package key is a placeholder.
    void write_registry(const std::string& extra = "") const {
        const passwd* self = ::getpwuid(::geteuid());
        const std::string own = ::geteuid() == 0 ? "nobody" : self != nullptr ? self->pw_name : "";
        const std::string worker = !own.empty() && extra.find("\"WorkerAccount\"") == std::string::npos
                                       ? "\"WorkerAccount\"=\"" + own + "\"\n"
                                       : "";
        const std::string service = ::geteuid() != 0 && self != nullptr &&
                                            extra.find("\"ServiceAccount\"") == std::string::npos
                                        ? "\"ServiceAccount\"=\"" + std::string(self->pw_name) + "\"\n"
                                        : "";
        const group* own_group = ::getgrgid(::getegid());
        const std::string admin_group = own_group != nullptr && extra.find("\"AdminGroup\"") == std::string::npos
                                            ? "\"AdminGroup\"=\"" + std::string(own_group->gr_name) + "\"\n"
                                            : "";
        const std::string key =
            extra.find("\"updates_public_key\"") == std::string::npos ? "\"updates_public_key\"=hex:02,ff,10\n" : "";
        test_support::write_bytes(
            registry_path(),
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n"
            "\"InstallDir\"=\"" + (dir / "install") + "\"\n"
            "\"TextResources\"=\"ulvo_messages.xml\"\n"
            + (extra.find("\"ConfigsDir\"") == std::string::npos ? "\"ConfigsDir\"=\"" + (dir / "configs") + "\"\n" : "") +
            "\"LogsDir\"=\"" + (dir / "logs") + "\"\n"
            + (extra.find("\"BasesDir\"") == std::string::npos ? "\"BasesDir\"=\"" + (dir / "www/update") + "\"\n" : "") +
            "\"IndexPath\"=\"" + (dir / "www/index.html") + "\"\n"
            + (extra.find("\"RuntimeDir\"") == std::string::npos ? "\"RuntimeDir\"=\"" + (dir / "run") + "\"\n" : "") +
            "\"SyslogSocket\"=\"" + (dir / "syslog") + "\"\n" + key + worker + service + admin_group + extra);
    }

    std::string registry_path() const { return dir / "registry.reg"; }

    // Runs `ulvo` with the arguments and waits for it; `started` is told its pid first.
    run_result run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                   const std::function<void(pid_t)>& started = {}) const {
        return run_program(arguments, environment, started, nullptr);
    }

    // Runs `ulvo` with the arguments as run() does, but ends it (SIGKILL) when it is still running
    // after `deadline`: a start that should be refused and goes on fails its test at once, not at
    // CTest's time-out. `overran` says whether it had to be ended.
    run_result run_within(const std::vector<std::string>& arguments, std::chrono::milliseconds deadline,
                          bool& overran, const std::vector<std::string>& environment = {}) const {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        overran = false;
        std::thread watchdog;
        const run_result result = run(arguments, environment, [&](pid_t pid) {
            if (pid <= 0) return;
            watchdog = std::thread([&, pid] {
                std::unique_lock<std::mutex> lock(mutex);
                if (!changed.wait_for(lock, deadline, [&] { return ended; })) {
                    overran = true;
                    ::kill(pid, SIGKILL);
                }
            });
        });
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        changed.notify_all();
        if (watchdog.joinable()) watchdog.join();
        return result;
    }

    // What a child's standard output is when it is not captured whole.
    enum class output_end {
        reader_gone,      // a pipe whose reader has already gone, as after `| true`
        closed,           // no descriptor 1 at all, as after `>&-`
        first_line_read,  // a pipe whose reader takes the first line and goes, as `| head -1` does
        full_device,      // /dev/full, where every write fails with ENOSPC, as on a full disk
        // A non-blocking pipe, full when the child starts, read whole (`out`, without what filled
        // it) only once the child waits for room or has ended.
        full_pipe_read_later,
    };

    // Runs `ulvo` with the arguments and its standard output as `end` says; standard error is
    // captured, and `out` holds the line the reader took (first_line_read).
    run_result run_with_output(const std::vector<std::string>& arguments, output_end end) const {
        int out_pipe[2] = {-1, -1}, err_pipe[2];
        if (end == output_end::full_device) {
            out_pipe[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (out_pipe[1] < 0) return {};
        } else if (end != output_end::closed && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            return {};
        }
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
            if (out_pipe[0] >= 0) ::close(out_pipe[0]);
            if (out_pipe[1] >= 0) ::close(out_pipe[1]);
            return {};
        }
        if (end == output_end::reader_gone) {
            ::close(out_pipe[0]);
            out_pipe[0] = -1;
        }
        std::size_t filler = 0;
        if (end == output_end::full_pipe_read_later) {
            ::fcntl(out_pipe[1], F_SETFL, ::fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
            const std::string block(4096, '.');
            for (ssize_t n; (n = ::write(out_pipe[1], block.data(), block.size())) > 0;) filler += static_cast<std::size_t>(n);
        }
        const pid_t pid = spawn(arguments, end == output_end::closed ? closed_output : out_pipe[1], err_pipe[1], "", {});
        if (out_pipe[1] >= 0) ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        run_result result;
        char buffer[4096];
        if (end == output_end::full_pipe_read_later) {
            // The main thread asleep in a wait for room (poll, or a write that blocks), or the child
            // ended (a zombie).
            for (int i = 0; i < 12000; ++i) {
                const std::string waits = test_support::read_bytes("/proc/" + std::to_string(pid) + "/wchan");
                const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
                const std::size_t state = stat.rfind(')');
                if (waits.find("poll") != std::string::npos || waits.find("pipe_write") != std::string::npos ||
                    (state != std::string::npos && stat.compare(state, 3, ") Z") == 0)) {
                    break;
                }
                ::usleep(10'000);
            }
            pollfd output{out_pipe[0], POLLIN, 0};
            while (::poll(&output, 1, 120000) > 0) {
                const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
                if (n <= 0) break;
                result.out.append(buffer, static_cast<std::size_t>(n));
            }
            result.out.erase(0, std::min(filler, result.out.size()));
            ::close(out_pipe[0]);
            out_pipe[0] = -1;
        }
        if (out_pipe[0] >= 0) {
            // As head does: a read of what is there, more only until the first line end.
            pollfd output{out_pipe[0], POLLIN, 0};
            while (result.out.find('\n') == std::string::npos && ::poll(&output, 1, 120000) > 0) {
                const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
                if (n <= 0) break;
                result.out.append(buffer, static_cast<std::size_t>(n));
            }
            if (const std::size_t line_end = result.out.find('\n'); line_end != std::string::npos) {
                result.out.resize(line_end + 1);
            }
            ::close(out_pipe[0]);
        }
        pollfd error_end{err_pipe[0], POLLIN, 0};
        while (::poll(&error_end, 1, 120000) > 0) {
            const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
            if (n <= 0) break;
            result.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err_pipe[0]);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        result.status = decode_status(raw);
        return result;
    }

    // The same as another account, from a copy of the program that account can execute.
    run_result run_as(const test_support::account& who, const std::vector<std::string>& arguments) const {
        return run_program(arguments, {}, {}, &who);
    }

    // Starts `ulvo -service` and waits until its status file says running and both sockets exist
    // (false after 60 s or when it ended first).
    bool start_service(const std::string& notify_socket = "", const std::vector<std::string>& environment = {},
                       const test_support::account* who = nullptr) {
        launch_service(notify_socket, environment, who);
        return wait_until_serving();
    }

    // Starts `ulvo -service` without waiting for it, as `who` when given (from a copy of the program
    // that account can execute). Without a notify socket of the caller's, the tree's own takes its
    // notices, so that a restart after a kill is not mistaken for serving by the status and socket
    // files the killed one left.
    void launch_service(const std::string& notify_socket = "", const std::vector<std::string>& environment = {},
                        const test_support::account* who = nullptr) {
        std::string notify = notify_socket;
        if (notify.empty()) {
            if (!ready_) ready_.emplace(dir / "ready");
            ready_->drain();
            notify = dir / "ready";
            // Another account sends its notices too.
            if (who != nullptr) ::chmod(notify.c_str(), 0666);
        }
        own_notices_ = notify_socket.empty();
        if (service_error_fd >= 0) {
            service_pid_ = spawn({"-service"}, -1, service_error_fd, notify, environment, who);
        } else {
            const int error_fd = ::open(service_error_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            service_pid_ = spawn({"-service"}, -1, error_fd, notify, environment, who);
            if (error_fd >= 0) ::close(error_fd);
        }
        service_exit_ = -1;
    }

    bool wait_until_serving() {
        for (int i = 0; i < 600; ++i) {
            if (service_exit_ >= 0 || reap_service(false)) return false;
            if (own_notices_) {
                const std::optional<std::string> notice = ready_->receive(100);
                if (notice && *notice == "READY=1") return true;
                continue;
            }
            const std::string own_pid = "pid=" + std::to_string(service_pid_) + "\n";
            if (service_state() == 4 && test_support::read_bytes(dir / "run/QELT.status").find(own_pid) != std::string::npos &&
                std::filesystem::exists(dir / "run/update_service_management_vazuva.sock") &&
                std::filesystem::exists(dir / "run/update_service_management_for_users_vazuva.sock")) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // SIGTERM, then the exit status (or -1 when it was not running).
    int stop_service() { return signal_service(SIGTERM); }

    // Sends `signal_number` and waits for the end: the exit status (128 + the signal when it
    // killed the service), -1 when it was not running.
    int signal_service(int signal_number) {
        if (service_pid_ > 0) ::kill(service_pid_, signal_number);
        return wait_for_service_end();
    }

    // Waits for the service to end: its exit status as signal_service gives it.
    int wait_for_service_end() {
        reap_service(true);
        return service_exit_;
    }

    // The state number the status file shows now ("state=<n>"), -1 without one.
    int service_state() const {
        const std::string status = test_support::read_bytes(dir / "run/QELT.status");
        const std::size_t at = status.find("state=");
        return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 6);
    }

    pid_t service_pid() const { return service_pid_; }

    // Run in the child of every later program start, before it takes on another account: system
    // calls alone, since the child of a process with threads may not allocate (a mount namespace of
    // the test's own, say). False ends the child with status 125.
    std::function<bool()> child_setup;

    // What every service started from this tree wrote to its standard error, in order.
    std::string service_error_path() const { return dir / "service.err"; }

    test_support::temp_dir dir;
    // When set (the test keeps it open), the service's standard error in place of service.err.
    int service_error_fd = -1;

private:
    run_result run_program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const std::function<void(pid_t)>& started, const test_support::account* who) const {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
        const pid_t pid = spawn(arguments, out_pipe[1], err_pipe[1], "", environment, who);
        if (started) started(pid);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        run_result result;
        drain(out_pipe[0], err_pipe[0], result);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        result.status = decode_status(raw);
        return result;
    }

    // As spawn's `out_fd`: the child starts without a descriptor 1 (-1 is /dev/null).
    static constexpr int closed_output = -2;

    pid_t spawn(const std::vector<std::string>& arguments, int out_fd, int err_fd, const std::string& notify_socket,
                const std::vector<std::string>& environment, const test_support::account* who = nullptr) const {
        std::vector<std::string> all{who != nullptr ? test_support::reachable_copy(ULVO_PROGRAM) : ULVO_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // Everything the child needs is made before the fork: a thread of this test process may
        // hold the allocator's lock at that moment, and the child, which has only the forking
        // thread, would wait for it forever.
        std::vector<std::string> variables;
        const auto named = [](const std::string& entry, const std::string& name) {
            return entry.compare(0, name.size() + 1, name + "=") == 0;
        };
        // The tree's own settings, then `environment`: a later entry of a name replaces an earlier.
        std::vector<std::string> wanted{"ULVO_REGISTRY=" + registry_path()};
        if (!notify_socket.empty()) wanted.push_back("NOTIFY_SOCKET=" + notify_socket);
        wanted.insert(wanted.end(), environment.begin(), environment.end());
        const auto replaced = [&](const std::string& entry, std::size_t from) {
            if (from == 0 && (named(entry, "ULVO_REGISTRY") || named(entry, "NOTIFY_SOCKET"))) return true;
            for (std::size_t i = from; i < wanted.size(); ++i) {
                const std::size_t equals = wanted[i].find('=');
                if (equals != std::string::npos && named(entry, wanted[i].substr(0, equals))) return true;
            }
            return false;
        };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!replaced(*entry, 0)) variables.emplace_back(*entry);
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!replaced(wanted[i], i + 1)) variables.push_back(wanted[i]);
        }
        std::vector<char*> envp;
        for (std::string& entry : variables) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            if (out_fd == closed_output) {
                ::close(1);
            } else {
                ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
            }
            ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
            if (child_setup && !child_setup()) ::_exit(125);
            if (who != nullptr && !test_support::become(*who)) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    static void drain(int out_fd, int err_fd, run_result& result) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open_count = 2;
        char buffer[4096];
        while (open_count > 0 && ::poll(fds, 2, 120000) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                } else {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        for (const pollfd& p : fds) {
            if (p.fd >= 0) ::close(p.fd);
        }
    }

    // Collects the service's exit; true when it has ended.
    bool reap_service(bool wait) {
        if (service_pid_ <= 0) return true;
        int raw = 0;
        const pid_t done = ::waitpid(service_pid_, &raw, wait ? 0 : WNOHANG);
        if (done != service_pid_) return false;
        service_exit_ = decode_status(raw);
        service_pid_ = -1;
        return true;
    }

    pid_t service_pid_ = -1;
    int service_exit_ = -1;
    std::optional<test_support::datagram_listener> ready_;  // the tree's own notify socket
    bool own_notices_ = false;
};

// Gives `who` everything in `tree` but the registry file, which stays root's, so that the service
// trusts it.
inline void give_tree(ulvo_tree& tree, const test_support::account& who) {
    ::chmod(tree.dir.path().c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.dir.path())) {
        ::lchown(entry.path().c_str(), who.uid, who.gid);
    }
    ::chown(tree.registry_path().c_str(), 0, 0);
}

// Makes `tree` one whose service runs as `who`: the account administers it and owns its
// directories (give_tree). `extra` lines follow the registry's.
inline void own_tree(ulvo_tree& tree, const test_support::account& who, const std::string& extra = "") {
    tree.write_registry("\"AdminGroup\"=\"" + who.name + "\"\n\"ServiceAccount\"=\"" + who.name + "\"\n" + extra);
    give_tree(tree, who);
}

}  // namespace e2e
