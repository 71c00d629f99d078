// Updates through the whole system: the real `ulvo -service` starting the stand-in worker (signed
// by the test PKI's publisher, as the worker account: the fixture's throw-away account when the
// test runs as root, else the test's own), driven by real `ulvo -c:...` clients, the result served
// by a real nginx; and the service stopped or killed in the middle of an update.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package_writer/package_writer.h"
#include "support/datagram_listener.h"
#include "support/ec_test_keys.h"
#include "support/nginx_site.h"
#include "support/process_survey.h"
#include "support/test_account.h"
#include "support/test_pki.h"
#include "laid_by_another.h"
#include "sandbox_mounts.h"
#include "ulvo_tree.h"
#include "updater_lib/https_test_servers.h"

namespace {

using e2e::lines_of;
using e2e::run_result;
using testing::HasSubstr;

// A child of the test, killed and reaped however the test ends, unless it was reaped already (a pid
// reaped may be another process's by then).
struct child_ended_on_exit {
    pid_t pid;
    ~child_ended_on_exit() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// What the stand-in worker places for one version.
struct version {
    std::string name;  // "1.0.1"
    std::string package_name() const { return "bases-" + name + ".pkg"; }
    std::string utility_name() const { return "tool-" + name + ".sh"; }
    // "1.0.N" is released N - 1 minutes after 2021-07-04T10:00:00Z, so later versions are newer.
    int minute() const { return std::stoi(name.substr(name.rfind('.') + 1)) - 1; }
    std::string release() const {
        char text[32];
        std::snprintf(text, sizeof text, "2021-07-04T10:%02d:00Z", minute());
        return text;
    }
    // As the source serves it, and as the service publishes it.
    std::string source_info2() const { return release() + "\n" + package_name() + "\n" + utility_name(); }
    std::string info2() const { return "antimalware\n" + source_info2(); }
    std::string utility() const { return "#!/bin/sh\necho " + name + "\n"; }
    std::string package;  // signed bytes
};

class service_update : public testing::Test {
protected:
    void SetUp() override { install(tree, ULVO_FAKE_FETCHWRIGHT); }

    // Makes `t` an installation that runs `worker_program` as the worker, verifies packages with
    // the test keys and has an index page that links no utility yet.
    void install(e2e::ulvo_tree& t, const std::string& worker_program) const {
        // The worker account and nginx's workers pass through the tree.
        ::chmod(t.dir.path().c_str(), 0755);
        install_worker(t, worker_program);
        write_settings(t);
        test_support::write_bytes(t.dir / "www/index.html",
                                  "<html><body>\n<div id=\"last_update_util_ref_div\">\n"
                                  "<a id=\"last_update_util_ref_a\" href=\"update/no_utils.htm\">tool</a>\n"
                                  "</div></body></html>\n");
    }

    // The publisher's (`publisher` in place of the test PKI's settings when given), the worker
    // account and the two package keys (by default those the packages are signed with), then
    // `extra` lines.
    void write_settings(const e2e::ulvo_tree& t, const std::vector<std::uint8_t>& updates_key = {},
                        const std::vector<std::uint8_t>& builtin_key = {}, const std::string& extra = "",
                        const std::optional<std::string>& publisher = std::nullopt) const {
        const std::string publisher_settings = test_support::write_publisher_settings(t.dir / "install");
        std::string values = publisher.value_or(publisher_settings) + "\"updates_public_key\"=" +
                             e2e::hex_value(updates_key.empty() ? first.public_octets() : updates_key) +
                             "\n\"BuiltinPublicKey\"=" +
                             e2e::hex_value(builtin_key.empty() ? second.public_octets(false) : builtin_key) + "\n";
        const auto account = test_support::test_account();
        if (account && extra.find("\"WorkerAccount\"") == std::string::npos) {
            values += "\"WorkerAccount\"=\"" + account->name + "\"\n";
        }
        t.write_registry(values + extra);
    }

    // `program` as the tree's worker, signed by the test publisher.
    static void install_worker(e2e::ulvo_tree& t, const std::string& program) {
        const std::string worker = t.dir / "install/fetchwright";
        std::filesystem::remove(worker);
        std::filesystem::copy_file(program, worker);
        ::chmod(worker.c_str(), 0755);
        test_support::sign_file(worker, test_support::test_pki::get().publisher);
    }

    version make_version(const std::string& name) const {
        version v{name, {}};
        package_tools::package_layout layout;
        package_tools::file_entry entry;
        entry.name = package_tools::utf16_name(u"bases.dat");
        const std::string data = "data of " + name;
        entry.data.assign(data.begin(), data.end());
        layout.files.push_back(entry);
        layout.minute = static_cast<std::uint8_t>(v.minute());
        const auto written = package_tools::write_package(layout, first, second);
        v.package.assign(written.bytes.begin(), written.bytes.end());
        return v;
    }

    // The worker's mode and, for "place", the files of `v` it places; `extra` lines follow.
    void control(const std::string& mode, const version* v = nullptr) const { control(tree, mode, v); }
    void control(const e2e::ulvo_tree& where, const std::string& mode, const version* v,
                 const std::string& extra = "") const {
        std::string text = mode + "\n" + extra;
        if (v != nullptr) {
            const auto add = [&](const std::string& key, const std::string& bytes) {
                const std::string path = where.dir / ("install/" + key + "-" + v->name);
                test_support::write_bytes(path, bytes);
                text += key + " " + path + "\n";
            };
            add("package", v->package);
            add("utility", v->utility());
            add("info2", v->source_info2());
            add("info", v->release() + "\n" + v->package_name());
            text += "package_name " + v->package_name() + "\nutility_name " + v->utility_name() + "\ndate " +
                    v->release() + "\nversion " + v->name + "\n";
        }
        test_support::write_bytes(where.dir / "install/fake_worker.control", text);
    }

    // The id of a new job of `t` (an update unless `command` starts another), or "" when the
    // client failed.
    static std::string new_job(const e2e::ulvo_tree& t, std::vector<std::string> command = {"-c:new_update_job"}) {
        command.push_back("-script");
        const run_result r = t.run(command);
        const std::vector<std::string> lines = lines_of(r.out);
        return r.status == 0 && !lines.empty() ? lines[0] : "";
    }
    std::string new_job() const { return new_job(tree); }

    // The job's state word, as the client shows it.
    static std::string job_state(const e2e::ulvo_tree& t, const std::string& id) {
        const std::vector<std::string> info =
            lines_of(t.run({"-c:list_update_job", "-update_job_id:" + id, "-script"}).out);
        return info.size() == 5 ? info[1] : "<no job " + id + ">";
    }
    std::string job_state(const std::string& id) const { return job_state(tree, id); }

    // Runs the job to its end and returns its state word.
    static std::string finish_job(const e2e::ulvo_tree& where, const std::string& id) {
        const run_result waited = where.run({"-c:wait", "-update_job_id:" + id, "-timeout:120", "-script"});
        if (waited.status != 0) return "<wait ended " + std::to_string(waited.status) + ": " + waited.err + ">";
        return job_state(where, id);
    }

    // Waits until the worker of the job runs (it has written its record).
    bool wait_for_worker(const std::string& id) const { return wait_for_worker(tree, id); }
    static bool wait_for_worker(const e2e::ulvo_tree& where, const std::string& id) {
        for (int i = 0; i < 3000; ++i) {
            if (!staging_of(where, id).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The staging directory of job `id`, found through the record its worker wrote there (the
    // directory's name is the service's secret); empty while there is none.
    static std::string staging_of(const e2e::ulvo_tree& where, const std::string& id) {
        try {
            for (const auto& entry : std::filesystem::directory_iterator(where.dir / "configs/staging")) {
                const std::string seen = test_support::read_bytes(entry.path().string() + "/seen");
                if (seen.find("\nalias " + id + "\n") != std::string::npos) return entry.path().string();
            }
        } catch (const std::filesystem::filesystem_error&) {
        }
        return "";
    }
    std::string staging_of(const std::string& id) const { return staging_of(tree, id); }

    // The directories left under the staging root.
    static std::size_t staging_directories(const e2e::ulvo_tree& where) {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(where.dir / "configs/staging", error)) {
            if (entry.is_directory()) ++count;
        }
        return count;
    }

    std::string published(const std::string& name) const { return test_support::read_bytes(tree.dir / ("www/update/0/" + name)); }

    // The published files agree with each other and with one of `versions`: its name, or "" when
    // they match none.
    std::string published_version(const std::vector<const version*>& versions) const {
        const std::string info2 = published("info2.txt");
        const std::string index = test_support::read_bytes(tree.dir / "www/index.html");
        for (const version* v : versions) {
            if (info2 == v->info2() && published(v->package_name()) == v->package &&
                published("utils/" + v->utility_name()) == v->utility() &&
                index.find("href=\"update/0/utils/" + v->utility_name() + "\"") != std::string::npos) {
                return v->name;
            }
        }
        return "";
    }

    e2e::ulvo_tree tree;
    package_tools::ec_signer first{test_support::from_hex(test_support::first_test_key.scalar)};
    package_tools::ec_signer second{test_support::from_hex(test_support::second_test_key.scalar)};
};

TEST_F(service_update, a_job_of_the_client_installs_the_update_and_nginx_serves_it) {
    if (::access(ULVO_NGINX, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    const version v = make_version("1.0.1");
    control("place", &v);
    ASSERT_TRUE(tree.start_service());

    const std::string id = new_job();
    ASSERT_NE(id, "");
    const run_result waited = tree.run({"-c:wait", "-update_job_id:" + id, "-timeout:120", "-script"});
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
    ASSERT_EQ(job_state(id), "Completed");
    EXPECT_EQ(lines_of(tree.run({"-c:list_updates", "-script"}).out).size(), 1u);

    std::unique_ptr<test_support::nginx_site> nginx;
    try {
        nginx = std::make_unique<test_support::nginx_site>(ULVO_NGINX, ULVO_README, tree.dir / "nginx",
                                                           tree.dir / "www", tree.dir / "www/update");
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    const std::string got = tree.dir / "got";
    ASSERT_EQ(test_support::curl_get(nginx->url(), got), 0) << nginx->error_log();
    EXPECT_THAT(test_support::read_bytes(got), HasSubstr("href=\"update/0/utils/" + v.utility_name() + "\""));
    EXPECT_EQ(test_support::read_bytes(got), test_support::read_bytes(tree.dir / "www/index.html"));
    const struct {
        std::string path;
        std::string bytes;
    } served[] = {{"update/0/info2.txt", v.info2()},
                  {"update/0/" + v.package_name(), v.package},
                  {"update/0/utils/" + v.utility_name(), v.utility()}};
    for (const auto& s : served) {
        SCOPED_TRACE(s.path);
        ::unlink(got.c_str());
        ASSERT_EQ(test_support::curl_get(nginx->url() + s.path, got), 0);
        EXPECT_EQ(test_support::read_bytes(got), s.bytes);
    }
    EXPECT_EQ(tree.stop_service(), 0);
}

}  // namespace

namespace {

// The audit records received so far of the message `id` ("0x..."), which ends each record's text.
std::vector<std::string> records_of(const std::vector<std::string>& records, const std::string& id) {
    std::vector<std::string> found;
    for (const std::string& record : records) {
        if (record.ends_with(" [" + id + "]")) found.push_back(record);
    }
    return found;
}

TEST_F(service_update, a_stop_during_an_update_cancels_it_and_the_queued_job_at_the_next_start) {
    const std::string index_before = test_support::read_bytes(tree.dir / "www/index.html");
    // The first worker ends when its task is canceled; the second ignores that and is killed.
    for (const char* mode : {"honour_stop", "ignore_stop"}) {
        SCOPED_TRACE(mode);
        std::optional<test_support::datagram_listener> events;
        events.emplace(tree.dir / "syslog");
        control(mode);
        // The stand-in worker finds the task's stop event under the tree's runtime directory.
        ASSERT_TRUE(tree.start_service("", {"ULVO_TEST_RUNTIME_DIR=" + (tree.dir / "run")}));
        const std::string running = new_job();
        const std::string queued = new_job();
        ASSERT_TRUE(wait_for_worker(running));

        const auto stop_requested = std::chrono::steady_clock::now();
        ::kill(tree.service_pid(), SIGTERM);
        bool pending = false;
        for (int i = 0; i < 400 && !pending; ++i) {
            pending = tree.service_state() == 3;
            if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(pending) << "stop pending was not shown within 2 s";
        EXPECT_EQ(tree.wait_for_service_end(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - stop_requested, std::chrono::seconds(60));
        const std::vector<std::string> records = events->drain();
        EXPECT_EQ(records_of(records, "0x4202012D").size(), 1u);
        EXPECT_EQ(records_of(records, "0xC2020130").size(), 1u);
        // The stop is the last word, after the event of the task it ended.
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(records.back().ends_with(" [0x4202012D]")) << records.back();
        events.reset();

        // Nothing was published; at the next start the queued job is canceled too.
        EXPECT_FALSE(test_support::exists(tree.dir / "www/update/0/info2.txt"));
        EXPECT_EQ(test_support::read_bytes(tree.dir / "www/index.html"), index_before);
        ASSERT_TRUE(tree.start_service());
        for (const std::string& id : {running, queued}) {
            const std::vector<std::string> info =
                lines_of(tree.run({"-c:list_update_job", "-update_job_id:" + id, "-script"}).out);
            ASSERT_EQ(info.size(), 5u) << id;
            EXPECT_EQ(info[1], "Canceled") << id;
            EXPECT_NE(info[3], "not set") << id;  // its finish time
        }
        EXPECT_EQ(tree.run({"-c:list_updates", "-script"}).out, "");
        EXPECT_EQ(tree.stop_service(), 0);
    }
}

TEST_F(service_update, a_wait_ends_with_5436_when_the_service_is_killed) {
    control("honour_stop");
    ASSERT_TRUE(tree.start_service("", {"ULVO_TEST_RUNTIME_DIR=" + (tree.dir / "run")}));
    const std::string id = new_job();
    ASSERT_TRUE(wait_for_worker(id));
    auto waiting = std::async(std::launch::async, [&] {
        return tree.run({"-c:wait", "-update_job_id:" + id, "-timeout:3600", "-script"});
    });
    // Once the client has polled the running job at least once.
    const auto polled = [this, &id] {
        for (const auto& entry : std::filesystem::directory_iterator(tree.dir / "logs")) {
            const std::string name = entry.path().filename();
            if (name.rfind("ulvo.log", 0) != 0 &&
                test_support::read_bytes(entry.path()).find("Job id = " + id + " is ") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 600 && !polled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tree.signal_service(SIGKILL), 128 + SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const run_result r = waiting.get();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 5436 & 0xFF) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("5436"), std::string::npos) << r.out << r.err;
    // The orphaned worker waits for its task's stop event, which nobody sets now: set it.
    for (const auto& entry : std::filesystem::directory_iterator(tree.dir / "run/events")) {
        const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            (void)::write(fd, "x", 1);
            ::close(fd);
        }
    }
}

// The worker's pid as its record gives it; 0 when it has none.
pid_t worker_pid_of(const std::string& record) {
    const std::size_t at = record.find("\npid ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(record.c_str() + at + 5));
}

// Whether the process is gone; a zombie nobody has reaped yet counts as gone.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(service_update, a_worker_dies_with_its_killed_service) {
    control("ignore_stop");
    ASSERT_TRUE(tree.start_service());
    const std::string job = new_job();
    ASSERT_TRUE(wait_for_worker(job));
    const pid_t worker = worker_pid_of(test_support::read_bytes(staging_of(job) + "/seen"));
    ASSERT_GT(worker, 0);
    EXPECT_FALSE(process_gone(worker));
    EXPECT_EQ(tree.signal_service(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(gone_within(worker, std::chrono::seconds(5)));
}

// What a killed service's run left running (its worker's children here) is ended by the next
// start, before its first update: in the run's control group, or through the run's record.
TEST_F(service_update, what_a_killed_service_left_running_ends_at_its_next_start) {
    control("sleepers_then_wait");
    ASSERT_TRUE(tree.start_service());
    const std::string job = new_job();
    ASSERT_TRUE(wait_for_worker(job));
    const std::string listed = staging_of(job) + "/sleepers";
    for (int i = 0; i < 3000 && !test_support::exists(listed); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<std::string> sleepers = lines_of(test_support::read_bytes(listed));
    ASSERT_EQ(sleepers.size(), 3u);
    EXPECT_EQ(tree.signal_service(SIGKILL), 128 + SIGKILL);
    for (const std::string& pid : sleepers) EXPECT_FALSE(process_gone(std::stoi(pid))) << pid;

    ASSERT_TRUE(tree.start_service());
    for (const std::string& pid : sleepers) EXPECT_TRUE(process_gone(std::stoi(pid))) << pid;
    EXPECT_EQ(tree.stop_service(), 0);
}

// The processes that run the program `program` (a worker's child keeps its worker's program).
std::vector<pid_t> running_program(const std::string& program) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string command = test_support::read_bytes(entry.path() / "cmdline");
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (command.substr(0, command.find('\0')) == program && !process_gone(pid)) found.push_back(pid);
    }
    return found;
}

bool runs_program(const std::string& program) { return !running_program(program).empty(); }

// A sleeper of the worker account (the test account as root, else this process's) in a session
// of its own.
pid_t start_session_of_worker_account() {
    const std::vector<std::string> command{"/usr/bin/setsid", "/bin/sleep", "600"};
    if (const auto account = test_support::test_account()) return test_support::start_as(*account, command);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(command[0].c_str(), command[0].c_str(), command[1].c_str(), command[2].c_str(), nullptr);
        ::_exit(99);
    }
    return pid;
}

// A cgroup2 group of the test's making, not delegated, that holds the test process (and so every
// service it starts) while it lives: there runs get no group and are swept. Empty `path` where it
// cannot be had (not root, no cgroup2 hierarchy this process may write).
struct in_a_group_not_delegated {
    std::string parent;
    std::string path;

    static bool write_to(const std::string& file, const std::string& text) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return written;
    }

    in_a_group_not_delegated() {
        if (::geteuid() != 0) return;
        std::string mount;
        std::istringstream mounts(test_support::read_bytes("/proc/self/mountinfo"));
        for (std::string line; mount.empty() && std::getline(mounts, line);) {
            const std::size_t dash = line.find(" - cgroup2 ");
            if (dash == std::string::npos) continue;
            std::istringstream fields(line);
            for (int i = 0; i < 5 && fields >> mount; ++i) {
            }
        }
        const std::string own = test_support::read_bytes("/proc/self/cgroup");
        const std::size_t at = own.find("0::/");
        if (mount.empty() || at == std::string::npos) return;
        const std::string relative = own.substr(at + 3, own.find('\n', at) - at - 3);
        parent = mount + (relative == "/" ? "" : relative);
        const std::string made = parent + "/ulvo-e2e-" + std::to_string(::getpid());
        if (::mkdir(made.c_str(), 0755) != 0) return;
        if (!write_to(made + "/cgroup.procs", "0")) {
            ::rmdir(made.c_str());
            return;
        }
        path = made;
    }

    ~in_a_group_not_delegated() {
        if (path.empty()) return;
        write_to(parent + "/cgroup.procs", "0");
        write_to(path + "/cgroup.kill", "1");
        for (int i = 0; i < 500 && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
    }
};

// A worker's tree that keeps daemonizing (each of its processes tries setsid and starts the next
// below a double fork) before and after a kill of the service: nothing of it runs 5 s after the
// next start, though by then every process of it started after the kill; a session of the worker
// account started after the kill runs on. Wherever the service runs, and in a group that is not
// delegated to it, where its runs are swept.
TEST_F(service_update, a_tree_that_keeps_daemonizing_ends_at_the_next_start_after_a_kill) {
    const test_support::processes_ended_in left_behind(tree.dir / "install");
    const std::string program = tree.dir / "install/fetchwright";
    for (const bool not_delegated : {false, true}) {
        SCOPED_TRACE(not_delegated ? "in a group not delegated" : "where the test runs");
        std::optional<in_a_group_not_delegated> group;
        if (not_delegated) {
            group.emplace();
            if (group->path.empty()) continue;
        }
        control("daemonizing_then_wait");
        ASSERT_TRUE(tree.start_service());
        const std::string job = new_job();
        ASSERT_TRUE(wait_for_worker(job));
        const std::string walking = staging_of(job) + "/walking";
        for (int i = 0; i < 3000 && !test_support::exists(walking); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(test_support::exists(walking));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(tree.signal_service(SIGKILL), 128 + SIGKILL);

        const std::uint64_t killed = test_support::ticks_since_boot();
        // In a group beside other services' (the root group, say) another instance's start may end
        // the tree first, as it ends any run group whose maker no longer runs: nothing is left to
        // renew then, and the next start finds nothing either.
        const auto all_started_after_the_kill = [&] {
            return !runs_program(program) ||
                   test_support::all_started_after(killed, [&] { return running_program(program); });
        };
        ASSERT_TRUE(test_support::holds_within(std::chrono::seconds(60), all_started_after_the_kill)) << [&] {
            // What still runs from before the kill, or nothing when the tree has ended.
            std::string text = "killed at " + std::to_string(killed) + "\n";
            for (const pid_t pid : running_program(program)) {
                text += test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat") + "\n";
            }
            return text;
        }();
        const pid_t bystander = start_session_of_worker_account();
        const child_ended_on_exit bystander_ended{bystander};
        ASSERT_GT(bystander, 0);
        for (int i = 0; i < 500 && ::getsid(bystander) != bystander; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(::getsid(bystander), bystander);

        ASSERT_TRUE(tree.start_service());
        test_support::holds_within(std::chrono::seconds(5), [&] { return !runs_program(program); });
        EXPECT_EQ(running_program(program), std::vector<pid_t>{});
        EXPECT_FALSE(process_gone(bystander));
        EXPECT_EQ(tree.stop_service(), 0);
        EXPECT_FALSE(process_gone(bystander));
    }
}

// Whether `pid` keeps no ended child unreaped, within `limit`.
bool no_zombie_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (test_support::zombie_children(pid) > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Stand-in workers that flood, leave a process behind, write a tree thousands of levels deep,
// forge a log line or never end: every job ends within its bound, its staging is removed,
// nothing of the worker remains and the developer log holds no line the worker made.
TEST_F(service_update, a_hostile_worker_ends_with_its_job_and_leaves_nothing) {
    // Long enough for the 3,000 directories of deep_tree under the sanitizers on a loaded machine,
    // short enough that the worker that ignores its stop shows the limit soon.
    ASSERT_TRUE(tree.start_service("", {"ULVO_TEST_WORKER_RUN_LIMIT_MS=8000"}));
    struct row {
        const char* mode;
        const char* state;
    };
    const row rows[] = {{"flood_stdout", "Failed"},        {"fork_sleeper", "Completed"},
                        {"deep_tree", "Completed"},        {"forge_log", "Failed"},
                        {"ignore_stop", "Failed"},         {"two_level_tree", "Completed"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        control(r.mode);
        const std::string job = new_job();
        ASSERT_NE(job, "");
        const auto begin = std::chrono::steady_clock::now();
        const run_result waited = tree.run({"-c:wait", "-update_job_id:" + job, "-timeout:120", "-script"});
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(100)) << waited.out << waited.err;
        EXPECT_EQ(job_state(job), r.state);
        EXPECT_EQ(staging_directories(tree), 0u);
        EXPECT_FALSE(runs_program(tree.dir / "install/fetchwright"));
        EXPECT_TRUE(no_zombie_within(tree.service_pid(), std::chrono::seconds(5)));
        // The worker's record went with the staging; what it ran is found through the log.
    }
    EXPECT_EQ(tree.stop_service(), 0);
    std::string log;
    for (const char* name : {"ulvo.log", "ulvo.log.1", "ulvo.log.2", "ulvo.log.3", "ulvo.log.4"}) {
        log += test_support::read_bytes(tree.dir / ("logs/" + std::string(name)));
    }
    EXPECT_EQ(log.find("\n2026-12-13 00:00:00.000 FATAL forged line"), std::string::npos);
    EXPECT_NE(log.find("forged line"), std::string::npos);
    EXPECT_NE(log.find("ran longer than its limit"), std::string::npos);
    // No process of the stand-in worker remains (a sleeper forked by a worker keeps its program).
    const std::string program = tree.dir / "install/fetchwright";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string command = test_support::read_bytes(entry.path() / "cmdline");
        if (command.substr(0, command.find('\0')) != program) continue;
        EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(name)))) << name;
    }
}

// The service ends what its worker left, and only that: a process of the worker account that
// someone else started runs on.
TEST_F(service_update, a_process_of_the_worker_account_the_service_did_not_start_survives_its_updates) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    const pid_t bystander = test_support::start_as(*account, {"/bin/sleep", "600"});
    ASSERT_GT(bystander, 0);
    ASSERT_TRUE(tree.start_service());
    // A job canceled mid-download ends its worker's tree the same way, and only that.
    const auto cancel_mid_download = [&] {
        control("regrowing_chain_then_wait");
        const std::string canceled = new_job();
        ASSERT_TRUE(wait_for_worker(canceled));
        const std::string planted = staging_of(canceled) + "/planted";
        for (int i = 0; i < 6000 && !test_support::exists(planted); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(tree.run({"-c:cancel_update_job", "-update_job_id:" + canceled, "-script"}).status, 0);
        EXPECT_EQ(finish_job(tree, canceled), "Canceled");
        EXPECT_FALSE(runs_program(tree.dir / "install/fetchwright"));
    };
    // Then a chain that grows back where it is cut, and, last (it runs the account up to the run's
    // bound), thousands of orphans that end at once: trees that take longer to plant than the
    // hostile runs may last.
    for (const char* mode : {"fork_sleeper", "escaped_sleeper", "regrowing_chain", "canceled", "orphan_burst"}) {
        if (std::string(mode) == "canceled") {
            cancel_mid_download();
            continue;
        }
        SCOPED_TRACE(mode);
        control(mode);
        const std::string job = new_job();
        ASSERT_NE(job, "");
        EXPECT_EQ(finish_job(tree, job), "Completed");
        EXPECT_FALSE(runs_program(tree.dir / "install/fetchwright"));
        EXPECT_TRUE(no_zombie_within(tree.service_pid(), std::chrono::seconds(5)));
    }
    EXPECT_FALSE(process_gone(bystander));
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_FALSE(process_gone(bystander));
    ::kill(bystander, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(bystander, &status, 0), bystander);
}

// The worker account is the one the service resolved at its start: WorkerAccount changed while it
// runs (to root here, or to any other account) changes no worker, and the next start refuses root.
TEST_F(service_update, a_worker_account_written_while_the_service_runs_counts_from_the_next_start) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    const version v = make_version("1.0.1");
    const std::string gate = tree.dir / "gate";
    control(tree, "place", &v, "wait_for " + gate + "\n");
    ASSERT_TRUE(tree.start_service());
    write_settings(tree, {}, {}, "\"WorkerAccount\"=\"root\"\n");

    const std::string job = new_job();
    ASSERT_TRUE(wait_for_worker(job));
    const std::string seen = test_support::read_bytes(staging_of(job) + "/seen");
    EXPECT_NE(seen.find("\nuid " + std::to_string(account->uid) + "\n"), std::string::npos) << seen;
    test_support::write_bytes(gate, "");
    EXPECT_EQ(finish_job(tree, job), "Completed");
    EXPECT_EQ(published_version({&v}), "1.0.1");
    EXPECT_EQ(tree.stop_service(), 0);

    const std::size_t before = test_support::read_bytes(tree.service_error_path()).size();
    EXPECT_FALSE(tree.start_service());
    EXPECT_EQ(tree.wait_for_service_end(), 70);
    EXPECT_THAT(test_support::read_bytes(tree.service_error_path()).substr(before),
                HasSubstr("The setting WorkerAccount names \"root\", an account with uid 0"));
}

// The running service judges the registry file at every read and reads what it judged: a file
// made writable by every account, or a link on its path replaced by a plain user's link to a file
// of that user's (in a sticky directory of root's), changes nothing the service uses. The user's
// BasesDir and index page there are never written; the job publishes into the tree's own, and the
// service says once, as an error event, that it keeps the settings it last trusted.
TEST_F(service_update, a_registry_file_opened_to_another_account_while_the_service_runs_changes_nothing_it_uses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another account";
    const uid_t user = 65534;
    const struct {
        const char* name;
        bool through_link;
    } rows[] = {{"the file made writable by every account", false}, {"a link on its path re-pointed by a plain user", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        e2e::ulvo_tree t;
        install(t, ULVO_FAKE_FETCHWRIGHT);
        const std::string users = t.dir / "users";
        ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
        ASSERT_EQ(::chown(users.c_str(), user, user), 0);
        // The settings the user would have the service take: its own folder as BasesDir and page.
        std::string hostile = test_support::read_bytes(t.registry_path());
        for (const std::string& own : {std::string(t.dir / "www/update"), std::string(t.dir / "www/index.html")}) {
            const std::size_t at = hostile.find("\"" + own + "\"");
            ASSERT_NE(at, std::string::npos) << own;
            hostile.replace(at + 1, own.size(), users + own.substr(own.rfind('/')));
        }
        std::string path = t.registry_path();
        const std::string link = t.dir / "sticky/registry.reg";
        if (r.through_link) {
            ASSERT_EQ(::mkdir((t.dir / "sticky").c_str(), 0755), 0);
            ASSERT_EQ(::chmod((t.dir / "sticky").c_str(), 01777), 0);
            ASSERT_EQ(::symlink(t.registry_path().c_str(), link.c_str()), 0);
            path = link;
        }
        const version v = make_version("1.0.1");
        control(t, "place", &v);
        ASSERT_TRUE(t.start_service("", {"ULVO_REGISTRY=" + path}));

        if (r.through_link) {
            const std::string users_file = users + "/registry.reg";
            test_support::write_bytes(users_file, hostile);
            ASSERT_EQ(::chown(users_file.c_str(), user, user), 0);
            ASSERT_EQ(::unlink(link.c_str()), 0);
            ASSERT_EQ(::symlink(users_file.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), user, user), 0);
        } else {
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            // As the user would write it: in place, the file's mode kept.
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, hostile.data(), hostile.size()), static_cast<ssize_t>(hostile.size()));
            ::close(fd);
        }
        const std::string job = new_job(t);
        ASSERT_NE(job, "");
        EXPECT_EQ(finish_job(t, job), "Completed");
        EXPECT_EQ(test_support::read_bytes(t.dir / ("www/update/0/" + v.package_name())), v.package);
        EXPECT_EQ(test_support::read_bytes(t.dir / "www/update/0/info2.txt"), v.info2());
        EXPECT_FALSE(std::filesystem::exists(users + "/update"));
        EXPECT_FALSE(std::filesystem::exists(users + "/index.html"));
        EXPECT_EQ(t.stop_service(), 0);
        const std::string said = test_support::read_bytes(t.service_error_path());
        const std::string shown = r.through_link ? "the symbolic link " + link + " on its path (to " + users +
                                                       "/registry.reg; owner " + ::getpwuid(user)->pw_name
                                                 : "the file itself (owner root, group root, mode 0666)";
        std::size_t events = 0;
        for (const std::string& line : lines_of(said)) {
            if (!line.ends_with("[0xC2020145]")) continue;
            ++events;
            // The file is named once; the cause says what on its path another account may change.
            EXPECT_THAT(line, HasSubstr("The registry file " + path + " may now be changed by an account other than "
                                        "root and the service's own (" + shown));
            if (!r.through_link) {
                EXPECT_EQ(line.find(path), line.rfind(path)) << line;
            }
            EXPECT_THAT(line, HasSubstr("keeps the settings it last read from it"));
        }
        EXPECT_EQ(events, 1u) << said;
    }
}

// Two services (a mirror of a mirror on one machine) with one worker account: while the first's
// worker runs, the second runs jobs to their ends, and the first's update still completes. The
// second, started while the first's worker runs, says at its start that the two share the
// account's process bound, where no control group bounds a run.
TEST_F(service_update, two_services_sharing_the_worker_account_update_at_the_same_time) {
    e2e::ulvo_tree other;
    install(other, ULVO_FAKE_FETCHWRIGHT);
    const version v = make_version("1.0.1");
    const std::string gate = tree.dir / "gate";
    control(tree, "place", &v, "wait_for " + gate + "\n");
    control(other, "place", &v);
    ASSERT_TRUE(tree.start_service());

    const std::string job = new_job();
    ASSERT_TRUE(wait_for_worker(job));
    ASSERT_TRUE(other.start_service());
    const std::string said = test_support::read_bytes(other.service_error_path());
    const auto account = test_support::test_account();
    if (account && said.find(" at most 256 tasks\n") == std::string::npos) {
        EXPECT_THAT(said, HasSubstr("; another instance runs worker runs as " + account->name +
                                    " now: instances sharing the worker account share its process limit (RLIMIT_NPROC), "
                                    "so each instance whose runs must never fail for another's needs its own "
                                    "WorkerAccount\n"));
    }
    EXPECT_THAT(test_support::read_bytes(tree.service_error_path()), testing::Not(HasSubstr("another instance")));
    EXPECT_EQ(finish_job(other, new_job(other)), "Completed");
    control(other, "fork_sleeper", nullptr);
    EXPECT_EQ(finish_job(other, new_job(other)), "Completed");
    test_support::write_bytes(gate, "");
    EXPECT_EQ(finish_job(tree, job), "Completed");
    EXPECT_EQ(published_version({&v}), "1.0.1");
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_EQ(other.stop_service(), 0);
}

TEST_F(service_update, after_a_kill_mid_update_the_restarted_service_publishes_its_current_package) {
    std::vector<version> versions{make_version("1.0.1")};
    control("place", &versions[0]);
    ASSERT_TRUE(tree.start_service());
    const std::string first = new_job();
    ASSERT_EQ(tree.run({"-c:wait", "-update_job_id:" + first, "-timeout:120", "-script"}).status, 0);

    // Killed at points from the job's start to past its end, each time with a new version.
    for (const int delay_ms : {0, 40, 150, 400}) {
        SCOPED_TRACE(delay_ms);
        versions.push_back(make_version("1.0." + std::to_string(versions.size() + 1)));
        control("place", &versions.back());
        ASSERT_NE(new_job(), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        EXPECT_EQ(tree.signal_service(SIGKILL), 128 + SIGKILL);

        ASSERT_TRUE(tree.start_service());
        const run_result asked = tree.run({"-c:current_update_id", "-script"});
        const std::vector<std::string> current = lines_of(asked.out);
        ASSERT_EQ(current.size(), 1u) << asked.status << asked.out << asked.err;
        const std::vector<std::string> package =
            lines_of(tree.run({"-c:list_update", "-package_id:" + current[0], "-script"}).out);
        ASSERT_EQ(package.size(), 3u);
        std::vector<const version*> candidates;
        for (const version& v : versions) candidates.push_back(&v);
        EXPECT_EQ(published_version(candidates), package[1]);
        EXPECT_EQ(staging_directories(tree), 0u);
    }
    EXPECT_EQ(tree.stop_service(), 0);
}

}  // namespace

namespace {

// The real worker, signed like the stand-in, on a tree whose logs all run at DEBUG.
class real_worker_update : public service_update {
protected:
    void SetUp() override {
        service_update::SetUp();
        install_worker(tree, ULVO_FETCHWRIGHT);
        log_worker_like_service(tree);
    }

    // Another installation like the fixture's own.
    void install_with_real_worker(e2e::ulvo_tree& t) const {
        install(t, ULVO_FETCHWRIGHT);
        log_worker_like_service(t);
    }

    static void log_worker_like_service(const e2e::ulvo_tree& t) {
        test_support::write_bytes(t.dir / "configs/fetchwright.xml",
                                  test_support::read_bytes(t.dir / "configs/ulvo.xml"));
    }

    static bool set_directory_source(const e2e::ulvo_tree& t, const std::string& directory) {
        return t.run({"-c:set_update_source_parameters", "-source:directory", "-updates_source_directory:" + directory})
                   .status == 0;
    }

    // A package of one bases file released at `date` in `directory`, with the information files an
    // update source serves and, unless `utility` is empty, that utility in its "utils". `padding`
    // bytes that do not compress make the package at least that long.
    int write_source(const std::string& directory, const std::string& package, const std::string& date,
                     const std::string& utility, std::size_t padding = 0) const {
        std::filesystem::create_directories(directory + "/utils");
        std::string bases = "bases released " + date;
        std::minstd_rand noise(static_cast<std::minstd_rand::result_type>(padding));
        for (std::size_t i = 0; i < padding; ++i) bases += static_cast<char>(noise() >> 7);
        test_support::write_bytes(tree.dir / "bases.dat", bases);
        std::vector<std::string> arguments{ULVO_PACKAGE_WRITER, "--out", directory + "/" + package, "--key1",
                                           std::string(test_support::first_test_key.scalar), "--key2",
                                           std::string(test_support::second_test_key.scalar), "--date", date, "--info",
                                           directory};
        if (!utility.empty()) {
            test_support::write_bytes(directory + "/utils/" + utility, "#!/bin/sh\necho " + utility + "\n");
            arguments.insert(arguments.end(), {"--utility", utility});
        }
        arguments.push_back(tree.dir / "bases.dat");
        return test_support::run_program(arguments);
    }

    // Runs a job of `t` (an update unless `command` starts another) to its end and returns its
    // state word.
    static std::string run_job(const e2e::ulvo_tree& t,
                               const std::vector<std::string>& command = {"-c:new_update_job"}) {
        const std::string id = new_job(t, command);
        return id.empty() ? "<no job>" : finish_job(t, id);
    }
    std::string run_job() const { return run_job(tree); }

    // The code the service read from the last failed worker's report, or 0 (its log runs at DEBUG;
    // the backups that rolling made are read before the log itself).
    int last_worker_failure_code() const {
        std::string text;
        for (int i = 100; i >= 1; --i) {
            const std::string backup = tree.dir / ("logs/ulvo.log." + std::to_string(i));
            if (std::filesystem::exists(backup)) text += test_support::read_bytes(backup) + "\n";
        }
        text += test_support::read_bytes(tree.dir / "logs/ulvo.log");
        const std::string marker = "Fetchwright failed with error ";
        const std::size_t at = text.rfind(marker);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
    }

    // Every line of every log file under LogsDir at `level` ("WARN").
    std::vector<std::string> log_lines_at(const std::string& level) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.dir / "logs")) {
            if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
            for (const std::string& line : lines_of(test_support::read_bytes(entry.path()) + "\n")) {
                if (line.find(" " + level + " ") != std::string::npos) {
                    found.push_back(entry.path().filename().string() + ": " + line);
                }
            }
        }
        return found;
    }
};

// The service's standard error from `offset` on.
std::string error_text_after(const e2e::ulvo_tree& tree, std::size_t offset) {
    const std::string text = test_support::read_bytes(tree.service_error_path());
    return offset < text.size() ? text.substr(offset) : std::string();
}

TEST_F(real_worker_update, a_failed_job_says_why_in_the_system_log_and_else_on_standard_error) {
    std::optional<test_support::datagram_listener> events;
    events.emplace(tree.dir / "syslog");
    ASSERT_TRUE(tree.start_service());
    // Nothing listens on the port: the worker's one attempt finds the server unreachable.
    const std::uint16_t port = test_support::free_port();
    const run_result set = tree.run({"-c:set_update_source_parameters", "-source:https", "-updates_host:127.0.0.1",
                                     "-updates_port:" + std::to_string(port), "-proxy_mode:direct_connection",
                                     "-download_retry_count:1", "-time_between_retries:0"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(run_job(), "Failed");
    EXPECT_EQ(tree.stop_service(), 0);

    const std::string reason = "Update server (address: 127.0.0.1, port: " + std::to_string(port) + ") is unreachable";
    const std::vector<std::string> failed = records_of(events->drain(), "0xC2020130");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], testing::StartsWith("<11>"));  // user.err
    EXPECT_THAT(failed[0], testing::ContainsRegex("Basewellsvc\\[[0-9]+\\]: [^ ]+ \\(process [0-9]+\\): update task "
                                                  "[0-9]+ failed: "));
    EXPECT_THAT(failed[0], HasSubstr(reason));
    // Nothing the system log took is written twice.
    EXPECT_THAT(error_text_after(tree, 0), testing::Not(HasSubstr(reason)));
    EXPECT_THAT(error_text_after(tree, 0), testing::Not(HasSubstr("[0x")));

    // Without a system log the service's standard error and the developer log take the event, in
    // the same words as the system log: one line each.
    events.reset();
    const std::size_t before = test_support::read_bytes(tree.service_error_path()).size();
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(run_job(), "Failed");
    EXPECT_EQ(tree.stop_service(), 0);
    const std::vector<std::string> error_lines = lines_of(error_text_after(tree, before));
    const std::vector<std::string> failed_lines = records_of(error_lines, "0xC2020130");
    ASSERT_EQ(failed_lines.size(), 1u) << error_text_after(tree, before);
    EXPECT_THAT(failed_lines[0], testing::ContainsRegex("^[^ ]+ \\(process [0-9]+\\): update task [0-9]+ failed: "));
    EXPECT_THAT(failed_lines[0], HasSubstr(reason));
    EXPECT_EQ(records_of(error_lines, "0x4202012C").size(), 1u);  // the start, and so on
    const std::string log = test_support::read_bytes(tree.dir / "logs/ulvo.log");
    const std::size_t line = log.find(" [0xC2020130]");
    ASSERT_NE(line, std::string::npos);
    const std::size_t start = log.rfind('\n', line) + 1;
    const std::string event = log.substr(start, log.find('\n', line) - start);
    EXPECT_THAT(event, testing::ContainsRegex(" INFO .*\\(process [0-9]+\\): update task [0-9]+ failed: "));
    EXPECT_THAT(event, HasSubstr(reason));
    EXPECT_EQ(log.find("Message with id "), std::string::npos);
}

// A mirror of a mirror: ulvo #1 takes a package and its utility from an upstream directory; ulvo
// #2 takes what #1 publishes as its source and gets the utility too, and so does a fresh mirror
// of #1 after #1 was rolled back to that package.
TEST_F(real_worker_update, a_mirror_of_a_mirror_gets_the_utility_also_after_a_rollback) {
    const std::string upstream_a = tree.dir / "upstream-a";
    const std::string upstream_b = tree.dir / "upstream-b";
    ASSERT_EQ(write_source(upstream_a, "bases-a.pkg", "2021-07-04T10:00:00Z", "tool-a.sh"), 0);
    ASSERT_EQ(write_source(upstream_b, "bases-b.pkg", "2021-07-05T10:00:00Z", ""), 0);
    const std::string published_by_one = tree.dir / "www/update/0";
    // What a mirror of #1 must hold once it took A from #1.
    const auto expect_a_with_its_utility = [&](const e2e::ulvo_tree& mirror) {
        EXPECT_EQ(test_support::read_bytes(mirror.dir / "www/update/0/bases-a.pkg"),
                  test_support::read_bytes(upstream_a + "/bases-a.pkg"));
        EXPECT_EQ(test_support::read_bytes(mirror.dir / "www/update/0/utils/tool-a.sh"),
                  test_support::read_bytes(upstream_a + "/utils/tool-a.sh"));
        EXPECT_THAT(test_support::read_bytes(mirror.dir / "www/index.html"),
                    HasSubstr("href=\"update/0/utils/tool-a.sh\""));
    };
    // A fresh mirror of #1 takes what #1 publishes.
    const auto fresh_mirror_of_one = [&](const char* what) {
        SCOPED_TRACE(what);
        e2e::ulvo_tree mirror;
        install_with_real_worker(mirror);
        ASSERT_TRUE(mirror.start_service());
        ASSERT_TRUE(set_directory_source(mirror, published_by_one));
        ASSERT_EQ(run_job(mirror), "Completed");
        expect_a_with_its_utility(mirror);
        EXPECT_EQ(mirror.stop_service(), 0);
    };

    ASSERT_TRUE(tree.start_service());
    ASSERT_TRUE(set_directory_source(tree, upstream_a));
    ASSERT_EQ(run_job(), "Completed");
    const std::vector<std::string> current = lines_of(tree.run({"-c:current_update_id", "-script"}).out);
    ASSERT_EQ(current.size(), 1u);
    const std::string a_id = current[0];
    EXPECT_EQ(test_support::read_bytes(published_by_one + "/info2.txt"),
              "antimalware\n2021-07-04T10:00:00Z\nbases-a.pkg\ntool-a.sh");

    fresh_mirror_of_one("ulvo #2");

    // #1 moves on to B, which has no utility, and is rolled back to A.
    ASSERT_TRUE(set_directory_source(tree, upstream_b));
    ASSERT_EQ(run_job(), "Completed");
    EXPECT_THAT(test_support::read_bytes(tree.dir / "www/index.html"), HasSubstr("href=\"update/no_utils.htm\""));
    ASSERT_EQ(run_job(tree, {"-c:new_update_rollback_job", "-package_id:" + a_id}), "Completed");
    EXPECT_EQ(test_support::read_bytes(published_by_one + "/info2.txt"),
              "antimalware\n2021-07-04T10:00:00Z\nbases-a.pkg\ntool-a.sh");

    fresh_mirror_of_one("a mirror of #1 after the rollback");
    EXPECT_EQ(tree.stop_service(), 0);
}

// Reads the audit records as they come, so that a test busy with its jobs loses none to a full
// socket queue.
class event_collector {
public:
    explicit event_collector(const std::string& path) : listener_(path), reader_([this] { read(); }) {}
    ~event_collector() {
        done_ = true;
        reader_.join();
    }

    // The records of the message `id` once `count` of them have come, or after 30 s those there are:
    // events are queued, so one may still be on its way when its job shows its end.
    std::vector<std::string> await(const std::string& id, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::vector<std::string> found;
            {
                const std::lock_guard lock(mutex_);
                found = records_of(records_, id);
            }
            if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    void read() {
        while (!done_) {
            if (std::optional<std::string> next = listener_.receive(100)) {
                const std::lock_guard lock(mutex_);
                records_.push_back(*next);
            }
        }
    }

    test_support::datagram_listener listener_;
    std::mutex mutex_;
    std::vector<std::string> records_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// Every file under BasesDir with its bytes.
std::map<std::string, std::string> bases_files(const e2e::ulvo_tree& t) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(t.dir / "www/update")) {
        if (entry.is_regular_file()) files[entry.path()] = test_support::read_bytes(entry.path());
    }
    return files;
}

std::string current_id(const e2e::ulvo_tree& t) {
    const std::vector<std::string> lines = lines_of(t.run({"-c:current_update_id", "-script"}).out);
    return lines.size() == 1 ? lines[0] : "<none>";
}

// A rollback holds: the updates after it (in one run the second started by the schedule) find
// the release it rolled back from stored and fetch nothing (that package is gone from the source,
// so a worker that read it would fail the job), whether or not the names carry a version and
// however the source spells the date. A
// rollback task goes forward again, and a later release is published as usual. The events name
// each release.
class rollback_holds : public real_worker_update {
protected:
    static constexpr const char* dates[] = {"2021-07-04T10:00:00Z", "2021-07-05T10:00:00Z", "2021-07-06T10:00:00Z"};
    static constexpr const char* spelt_differently = "2021/07/05T10:00:00+";  // dates[1]

    // `names` of the three releases in the source, `labels` what the events call them.
    void check(const std::vector<std::string>& names, const std::vector<std::string>& labels, bool scheduled) {
        e2e::ulvo_tree& t = tree;
        event_collector events(t.dir / "syslog");
        const std::string source = t.dir / "source";
        ASSERT_TRUE(t.start_service()) << test_support::read_bytes(t.service_error_path());
        ASSERT_TRUE(set_directory_source(t, source));
        std::vector<std::string> ids;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(write_source(source, names[i], dates[i], ""), 0);
            ASSERT_EQ(run_job(t), "Completed");
            ids.push_back(current_id(t));
        }
        ASSERT_EQ(run_job(t, {"-c:new_update_rollback_job", "-package_id:" + ids[0]}), "Completed");
        const std::vector<std::string> started = events.await("0x02020136", 1);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_THAT(started[0], HasSubstr("from version " + labels[1] + " to version " + labels[0] + ". ["));

        const std::map<std::string, std::string> before = bases_files(t);
        std::filesystem::remove(source + "/" + names[1]);
        EXPECT_EQ(run_job(t), "Completed");
        // The source spells that date another way now: still the stored release.
        const std::string info2_path = source + "/info2.txt";
        std::string info2_text = test_support::read_bytes(info2_path);
        ASSERT_NE(info2_text.find(dates[1]), std::string::npos) << info2_text;
        info2_text.replace(info2_text.find(dates[1]), std::string(dates[1]).size(), spelt_differently);
        test_support::write_bytes(info2_path, info2_text);
        if (scheduled) {
            const std::vector<std::string> jobs = lines_of(t.run({"-c:list_update_jobs", "-script"}).out);
            ASSERT_EQ(t.run({"-c:set_update_schedule", "-by_time:* * * * *", "-enabled:yes"}).status, 0);
            std::string job;
            for (int i = 0; i < 1800 && job.empty(); ++i) {  // within the minute, and a generous margin
                const std::vector<std::string> now = lines_of(t.run({"-c:list_update_jobs", "-script"}).out);
                if (now.size() > jobs.size()) job = now.back();
                if (job.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_NE(job, "") << "no scheduled job started";
            // Disabling the schedule cancels the job it is running: only once the job has ended,
            // which is seconds after its minute began, long before the next.
            EXPECT_EQ(finish_job(t, job), "Completed");
            ASSERT_EQ(t.run({"-c:set_update_schedule", "-by_time:* * * * *", "-enabled:no"}).status, 0);
        } else {
            EXPECT_EQ(run_job(t), "Completed");
        }
        EXPECT_EQ(events.await("0x02020133", 2).size(), 2u);
        EXPECT_EQ(events.await("0x0202012F", 2).size(), 2u);  // the first two releases' only
        EXPECT_EQ(lines_of(t.run({"-c:list_updates", "-script"}).out), ids);
        EXPECT_EQ(current_id(t), ids[0]);
        EXPECT_EQ(bases_files(t), before);

        // Forward by a rollback task, then the third release as any update.
        ASSERT_EQ(run_job(t, {"-c:new_update_rollback_job", "-package_id:" + ids[1]}), "Completed");
        EXPECT_THAT(test_support::read_bytes(t.dir / "www/update/0/info2.txt"), HasSubstr(dates[1]));
        ASSERT_EQ(write_source(source, names[2], dates[2], ""), 0);
        ASSERT_EQ(run_job(t), "Completed");
        const std::string third = current_id(t);
        EXPECT_EQ(lines_of(t.run({"-c:list_updates", "-script"}).out), (std::vector<std::string>{ids[0], ids[1], third}));
        const std::string info2 = test_support::read_bytes(t.dir / "www/update/0/info2.txt");
        EXPECT_THAT(info2, HasSubstr(dates[2]));
        const std::string published_name = lines_of(info2 + "\n").at(2);
        EXPECT_EQ(test_support::read_bytes(t.dir / ("www/update/0/" + published_name)),
                  test_support::read_bytes(source + "/" + names[2]));
        const std::vector<std::string> updated = events.await("0x0202012F", 3);
        ASSERT_EQ(updated.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_THAT(updated[i], HasSubstr("to version " + labels[i] + ". ["));
        EXPECT_EQ(t.stop_service(), 0);
    }
};

TEST_F(rollback_holds, with_names_without_a_version) {
    check({"pkgF.bin", "pkgF.bin", "pkgF.bin"}, {dates[0], dates[1], dates[2]}, true);
}

TEST_F(rollback_holds, with_versioned_names) {
    check({"av_1.0.1_f.bin", "av_1.0.2_f.bin", "av_1.0.3_f.bin"}, {"1.0.1", "1.0.2", "1.0.3"}, false);
}

// A fresh tree's start and a normal update (the real worker, a directory source) log no warning:
// neither the libraries' missing version data, nor the product language, nor anything else.
TEST_F(real_worker_update, a_start_and_a_normal_update_log_no_warning) {
    const std::string source = tree.dir / "source";
    ASSERT_EQ(write_source(source, "bases-1.0.pkg", "2021-07-04T10:00:00Z", "tool.sh"), 0);
    // The product language, as the installation writes it.
    write_settings(tree, {}, {}, "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern]\n\"ProductLocale\"=\"en-US\"\n");
    ASSERT_TRUE(tree.start_service());
    ASSERT_TRUE(set_directory_source(tree, source));
    EXPECT_EQ(run_job(), "Completed");
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_EQ(published("bases-1.0.pkg"), test_support::read_bytes(source + "/bases-1.0.pkg"));
    EXPECT_THAT(log_lines_at("WARN"), testing::IsEmpty());
    EXPECT_THAT(log_lines_at("ERROR"), testing::IsEmpty());
}

// A process of the worker account (another instance's worker gone bad, say) that knows the job ids,
// reads the worker's developer log (on, at DEBUG) and rewrites every file of the staging directory
// it can reach, over and over, while a real update runs: it can neither list the staging directory
// nor find the job's directory by its number or in the log, and the utility published is the
// upstream's. The package is large, so that its copy and verification leave the utility staged
// for a while.
TEST_F(real_worker_update, a_process_of_the_worker_account_cannot_reach_a_jobs_staged_files) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    const std::string source = tree.dir / "source";
    ASSERT_EQ(write_source(source, "bases-1.0.pkg", "2021-07-04T10:00:00Z", "tool.sh", std::size_t{32} << 20), 0);
    test_support::temp_dir notes;
    ::chmod(notes.path().c_str(), 0777);
    const std::string found = notes / "found";
    const std::string root = tree.dir / "configs/staging";
    const std::string logs = tree.dir / "logs/fetchwright";
    // The worker's log folder as the installation makes it, the account's own.
    std::filesystem::create_directory(logs);
    ASSERT_EQ(::chown(logs.c_str(), account->uid, ::getegid()), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 02750), 0);
    // Shell built-ins only, so that the process killed below leaves no child behind.
    const std::string hostile =
        "root='" + root + "'; found='" + found + "'; logs='" + logs + "'\n"
        "while :; do\n"
        "  set -- \"$root\"/*; [ \"$1\" != \"$root/*\" ] && echo \"listed $1\" >> \"$found\"\n"
        "  for log in \"$logs\"/*; do\n"
        "    [ -f \"$log\" ] || continue\n"
        "    while IFS= read -r line; do\n"
        "      case $line in *\"$root/\"*)\n"
        "        rest=${line#*\"$root/\"}; name=${rest%%[!0-9a-f]*}\n"
        "        [ ${#name} -eq 32 ] || continue\n"
        "        echo \"read $name in $log\" >> \"$found\"\n"
        "        for f in \"$root/$name\"/* \"$root/$name\"/utils/*; do\n"
        "          [ -f \"$f\" ] && printf 'ATTACKER-UTILITY\\n' 2>/dev/null > \"$f\"\n"
        "        done;;\n"
        "      esac\n"
        "    done < \"$log\"\n"
        "  done\n"
        "  for id in 1 2 3 4 5 6 7 8 9; do\n"
        "    for f in \"$root/$id\"/* \"$root/$id\"/utils/* \"$root/$id\".*; do\n"
        "      [ -f \"$f\" ] && printf 'ATTACKER-UTILITY\\n' 2>/dev/null > \"$f\" && echo \"wrote $f\" >> \"$found\"\n"
        "    done\n"
        "  done\n"
        "done\n";
    ASSERT_TRUE(tree.start_service());
    ASSERT_TRUE(set_directory_source(tree, source));
    const child_ended_on_exit loop{test_support::start_as(*account, {"/bin/sh", "-c", hostile})};
    ASSERT_GT(loop.pid, 0);
    EXPECT_EQ(run_job(), "Completed");
    EXPECT_EQ(published("utils/tool.sh"), test_support::read_bytes(source + "/utils/tool.sh"));
    // Compared whole, not shown: 32 MiB.
    EXPECT_TRUE(published("bases-1.0.pkg") == test_support::read_bytes(source + "/bases-1.0.pkg"));
    EXPECT_EQ(test_support::read_bytes(found).substr(0, 1000), "");
    EXPECT_FALSE(process_gone(loop.pid));  // it ran all along
    EXPECT_EQ(tree.stop_service(), 0);
    // Whenever the loop last read them, no file of the worker's log folder ever named the directory.
    const std::regex staging_name("/staging/[0-9a-f]{32}");
    int log_files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs)) {
        if (!entry.is_regular_file()) continue;
        ++log_files;
        EXPECT_FALSE(std::regex_search(test_support::read_bytes(entry.path()), staging_name)) << entry.path();
    }
    EXPECT_GT(log_files, 0);  // the worker did log
}

// A key that is no point of the curve (here an administrator's mistake in either setting) fails
// the job with a text that names the setting and the form it takes, not OpenSSL's function.
TEST_F(real_worker_update, a_key_off_the_curve_fails_the_job_naming_its_setting) {
    const std::string source = tree.dir / "source";
    ASSERT_EQ(write_source(source, "bases-1.0.pkg", "2021-07-04T10:00:00Z", "tool.sh"), 0);
    const std::vector<std::uint8_t> off_curve(65, 0x11);  // 04 would start a point; 11 starts none
    std::vector<std::uint8_t> uncompressed_off_curve(65, 0x11);
    uncompressed_off_curve[0] = 0x04;
    struct row {
        std::vector<std::uint8_t> updates_key;
        std::vector<std::uint8_t> builtin_key;
        std::string setting;
    };
    const row rows[] = {{off_curve, {}, "The setting updates_public_key holds no public key"},
                        {{}, uncompressed_off_curve, "The built-in key (setting BuiltinPublicKey) holds no public key"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.setting);
        write_settings(tree, r.updates_key, r.builtin_key);
        test_support::datagram_listener events(tree.dir / "syslog");
        ASSERT_TRUE(tree.start_service());
        ASSERT_TRUE(set_directory_source(tree, source));
        EXPECT_EQ(run_job(), "Failed");
        EXPECT_EQ(tree.stop_service(), 0);
        const std::vector<std::string> failed = records_of(events.drain(), "0xC2020130");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_THAT(failed[0], HasSubstr("failed: Invalid public key. " + r.setting + " of the curve secp256k1: it "
                                         "must be the raw public point as a binary value, 33 bytes (02 or 03, then "
                                         "X) or 65 bytes (04, then X and Y)."));
        EXPECT_THAT(failed[0], testing::Not(HasSubstr("EC_POINT")));
    }
}

// What a process of `who` outside every run gets when it tries to read `pid`'s memory: the errno
// names of opening /proc/PID/mem, of process_vm_readv of one word and of PTRACE_ATTACH ("0" for
// one that succeeds), separated by blanks.
std::string memory_access_as(const test_support::account& who, pid_t pid) {
    int link[2];
    if (::pipe(link) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(link[0]);
        std::string seen;
        const auto note = [&seen](bool ok) {
            seen += (seen.empty() ? "" : " ") + std::string(ok ? "0" : strerrorname_np(errno));
        };
        if (!test_support::become(who)) ::_exit(99);
        const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        note(mem >= 0);
        // Any mapped word: the start of the program's own mapping.
        std::uintptr_t address = 0;
        std::sscanf(test_support::read_bytes("/proc/" + std::to_string(pid) + "/maps").c_str(), "%lx", &address);
        long word = 0;
        iovec local{&word, sizeof word};
        iovec remote{reinterpret_cast<void*>(address), sizeof word};
        note(::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof word));
        const bool attached = ::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0;
        note(attached);
        if (attached) {
            // Let the process go on as it was, so that a run whose worker was read still ends.
            int stopped = 0;
            ::waitpid(pid, &stopped, __WALL);
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        }
        ::_exit(::write(link[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 98);
    }
    ::close(link[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = ::read(link[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(link[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return seen.empty() ? "checker ended with " + std::to_string(status) : seen;
}

// The Gid line of `pid`'s status: real, effective, saved and file-system group.
std::string groups_of(pid_t pid) {
    const std::string status = test_support::read_bytes("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("\nGid:");
    if (at == std::string::npos) return "";
    std::istringstream line(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
    std::string text;
    for (std::string id; line >> id;) text += (text.empty() ? "" : " ") + id;
    return text;
}

// Whether the kernel started `pid`'s program in secure mode (AT_SECURE in the auxiliary vector it
// keeps from the exec): -1 when it cannot be read. A program started with its effective group
// apart from its real one is, and so starts undumpable, closed to its account from its first
// instruction: the state it ends up in once it locked itself down does not tell that.
long secure_at_exec(pid_t pid) {
    const std::string vector = test_support::read_bytes("/proc/" + std::to_string(pid) + "/auxv");
    constexpr unsigned long at_secure = 23;
    for (std::size_t at = 0; at + 2 * sizeof(unsigned long) <= vector.size(); at += 2 * sizeof(unsigned long)) {
        unsigned long entry[2];
        std::memcpy(entry, vector.data() + at, sizeof entry);
        if (entry[0] == 0) break;
        if (entry[0] == at_secure) return static_cast<long>(entry[1]);
    }
    return -1;
}

// Two services over one worker account, each with a proxy password of its own: while each worker
// holds its password mid-download (the update server hands out info2.txt a byte at a time), a
// process of the account outside either run cannot read its memory nor trace it, though it reads a
// process of the account the services did not start; the workers run with the account's group
// alone, and both updates complete. A sanitizer build's worker goes without the leak check at its
// exit (fetchwright/sanitizer_options.cpp): the check's tracer would make it dumpable, and so
// readable by the account, for that moment.
TEST_F(real_worker_update, another_process_of_the_worker_account_cannot_read_a_workers_memory) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    test_support::temp_dir upstream;
    ::chmod(upstream.path().c_str(), 0755);
    updater_test::make_shared_test_pki(ULVO_TEST_PKI_DIR);
    const std::string source = upstream / "www/update/0";
    ASSERT_EQ(write_source(source, "bases-1.0.pkg", "2021-07-04T10:00:00Z", ""), 0);
    const updater_test::fault_server server(upstream, ULVO_TEST_PKI_DIR, upstream / "www", {"info2.txt=trickle"});
    const updater_test::fault_server proxy(upstream, "tunnel");

    // Ended however the test ends: it holds the test's standard output, which CTest reads to its end.
    const child_ended_on_exit bystander{test_support::start_as(*account, {"/bin/sleep", "600"})};
    ASSERT_GT(bystander.pid, 0);
    e2e::ulvo_tree other;
    install_with_real_worker(other);
    const std::string gid = std::to_string(account->gid);
    std::vector<std::string> jobs;
    for (e2e::ulvo_tree* t : {&tree, &other}) {
        SCOPED_TRACE(jobs.size());
        std::filesystem::copy_file(std::string(ULVO_TEST_PKI_DIR) + "/ca.pem", t->dir / "install/upstream-ca.pem");
        write_settings(*t, {}, {}, "\"TrustedCaFile\"=\"" + (t->dir / "install/upstream-ca.pem") + "\"\n");
        ASSERT_TRUE(t->start_service());
        const run_result set = t->run(
            {"-c:set_update_source_parameters", "-source:https", "-updates_host:127.0.0.1",
             "-updates_port:" + std::to_string(server.port()), "-proxy_mode:custom_settings",
             "-proxy_address:127.0.0.1", "-proxy_port:" + std::to_string(proxy.port()), "-proxy_authentication:yes",
             "-proxy_user_name:ulvo", "-proxy_password:Secret-of-" + std::to_string(jobs.size()),
             "-download_retry_count:1", "-time_between_retries:0"});
        ASSERT_EQ(set.status, 0) << set.err;
        jobs.push_back(new_job(*t));
        ASSERT_NE(jobs.back(), "");

        // Its worker holds the password mid-download while the other's may still run.
        std::vector<pid_t> workers;
        const bool held = test_support::holds_within(std::chrono::seconds(60), [&] {
            workers = running_program(t->dir / "install/fetchwright");
            std::vector<updater_test::fault_server::request> info2;
            for (const auto& request : server.requests()) {
                if (request.path.ends_with("/info2.txt")) info2.push_back(request);
            }
            return workers.size() == 1 && info2.size() == jobs.size() && info2.back().status == 0;
        });
        EXPECT_TRUE(held);
        if (!held) continue;
        EXPECT_EQ(memory_access_as(*account, workers[0]), "EACCES EPERM EPERM");
        EXPECT_EQ(groups_of(workers[0]), gid + " " + gid + " " + gid + " " + gid);
        EXPECT_EQ(secure_at_exec(workers[0]), 1) << "the worker did not start with its groups apart";
    }
    // The refusals are the workers' own: the same process reads a process of the account that
    // keeps the default (and traces it, unless Yama allows tracing descendants only).
    const std::string scope = test_support::read_bytes("/proc/sys/kernel/yama/ptrace_scope");
    EXPECT_EQ(memory_access_as(*account, bystander.pid), scope.empty() || scope[0] == '0' ? "0 0 0" : "0 0 EPERM");

    EXPECT_EQ(finish_job(tree, jobs[0]), "Completed");
    EXPECT_EQ(finish_job(other, jobs[1]), "Completed");
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_EQ(other.stop_service(), 0);
}

// The real worker, mid-download of a package its server hands out a byte at a time (for far longer
// than the test waits, under a download time-out longer still), ends with its killed service: as
// the worker account, its start clears the parent-death signal the service set, and it sets it
// again itself. Nothing else ends it: a read that waits on a silent server times out by itself,
// and so does the time allowed for an information file.
TEST_F(real_worker_update, a_worker_dies_with_its_killed_service) {
    test_support::temp_dir upstream;
    ::chmod(upstream.path().c_str(), 0755);
    updater_test::make_shared_test_pki(ULVO_TEST_PKI_DIR);
    const std::string source = upstream / "www/update/0";
    // At one byte each 0.2 s, the package outlasts the wait below more than tenfold.
    constexpr std::size_t package_size = 4096;
    ASSERT_EQ(write_source(source, "bases-1.0.pkg", "2021-07-04T10:00:00Z", "", package_size), 0);
    ASSERT_GE(std::filesystem::file_size(source + "/bases-1.0.pkg"), package_size);
    const updater_test::fault_server server(upstream, ULVO_TEST_PKI_DIR, upstream / "www", {"bases-1.0.pkg=trickle"});
    std::filesystem::copy_file(std::string(ULVO_TEST_PKI_DIR) + "/ca.pem", tree.dir / "install/upstream-ca.pem");
    write_settings(tree, {}, {}, "\"TrustedCaFile\"=\"" + (tree.dir / "install/upstream-ca.pem") + "\"\n");
    ASSERT_TRUE(tree.start_service());
    const run_result set = tree.run({"-c:set_update_source_parameters", "-source:https", "-updates_host:127.0.0.1",
                                     "-updates_port:" + std::to_string(server.port()), "-download_retry_count:1",
                                     "-time_between_retries:0", "-download_timeout:65535"});
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_NE(new_job(), "");
    std::vector<pid_t> workers;
    const bool downloading = test_support::holds_within(std::chrono::seconds(60), [&] {
        workers = running_program(tree.dir / "install/fetchwright");
        for (const auto& request : server.requests()) {
            if (request.path.ends_with("/bases-1.0.pkg") && request.status == 0) return workers.size() == 1;
        }
        return false;
    });
    ASSERT_TRUE(downloading);
    // Ended however the test ends, should it outlive the service.
    struct ended_on_exit {
        pid_t pid;
        ~ended_on_exit() {
            if (!process_gone(pid)) ::kill(pid, SIGKILL);
        }
    } const worker{workers[0]};
    EXPECT_EQ(tree.signal_service(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(gone_within(worker.pid, std::chrono::seconds(30))) << "the worker outlived its killed service";
}

// A failed job names what failed, from an HTTPS upstream (nginx) and from a directory source alike:
// the date line of a three-line info2.txt (the form the service publishes), the product of another
// product's package, a missing info2.txt, a missing source directory; no
// insertion mark of a catalogue text reaches an event. A relative directory is refused when it is
// set.
TEST_F(real_worker_update, a_failed_job_names_what_failed) {
    test_support::temp_dir upstream;
    ::chmod(upstream.path().c_str(), 0755);  // the worker account reads the directory source
    updater_test::make_shared_test_pki(ULVO_TEST_PKI_DIR);
    const updater_test::nginx_server nginx(upstream, ULVO_TEST_PKI_DIR, {"good"});
    const std::string source = upstream / "www/update/0";
    const std::string package = "bases-1.0.pkg";
    const std::string date = "2021-07-04T10:00:00Z";
    ASSERT_EQ(write_source(source, package, date, ""), 0);
    const std::string info2 = test_support::read_bytes(source + "/info2.txt");
    const std::string info = test_support::read_bytes(source + "/info.txt");
    ASSERT_FALSE(info2.empty());
    ASSERT_FALSE(info.empty());
    std::filesystem::copy_file(std::string(ULVO_TEST_PKI_DIR) + "/ca.pem", tree.dir / "install/upstream-ca.pem");
    write_settings(tree, {}, {}, "\"TrustedCaFile\"=\"" + (tree.dir / "install/upstream-ca.pem") + "\"\n");
    event_collector events(tree.dir / "syslog");
    ASSERT_TRUE(tree.start_service());

    const std::string https_url = "https://127.0.0.1:" + std::to_string(nginx.port_of("good")) + "/update/0/";
    const auto use_https = [&] {
        return tree.run({"-c:set_update_source_parameters", "-source:https", "-updates_host:127.0.0.1",
                         "-updates_port:" + std::to_string(nginx.port_of("good")), "-proxy_mode:direct_connection",
                         "-download_retry_count:1", "-time_between_retries:0"})
                   .status == 0;
    };
    const auto use_directory = [&] { return set_directory_source(tree, source); };
    struct row {
        const char* what;
        std::optional<std::string> info2;  // nullopt: none
        std::optional<std::string> info;
        std::vector<std::string> named;  // what the event names, with https or directory for where
        int code;                        // the worker's
    };
    const row rows[] = {
        {"a three-line info2.txt whose date is none", "antimalware\n2021-07-04 10:00:00Z\n" + package, info,
         {"Cannot parse release date. The information file names the release date \"2021-07-04 10:00:00Z\"."}, 5388},
        {"neither of the first two lines a date", "otherware\n2021-07-04 10:00:00Z\n" + package, info,
         {"gives no release date on its first line (\"otherware\") or its second (\"2021-07-04 10:00:00Z\")"}, 5388},
        {"another product's package", "otherware\n" + date + "\n" + package, info,
         {"Update package was designed for other component. The information file names the product \"otherware\", "
          "and this service takes the updates of \"antimalware\"."},
         5651},
        {"info.txt alone", std::nullopt, info,
         {"The update source has no info2.txt, only the info.txt of older versions: ", "info2.txt"}, 5656},
        {"neither information file", std::nullopt, std::nullopt,
         // The code of a file the source does not have, from either source.
         {"failed: The update source has neither info2.txt nor info.txt: ", "info2.txt"}, 5655},
    };
    std::size_t failures = 0;
    for (const bool https : {true, false}) {
        ASSERT_TRUE(https ? use_https() : use_directory());
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (https ? " over HTTPS" : " from a directory"));
            std::filesystem::remove(source + "/info2.txt");
            std::filesystem::remove(source + "/info.txt");
            if (r.info2) test_support::write_bytes(source + "/info2.txt", *r.info2);
            if (r.info) test_support::write_bytes(source + "/info.txt", *r.info);
            EXPECT_EQ(run_job(), "Failed");
            const std::vector<std::string> failed = events.await("0xC2020130", ++failures);
            ASSERT_EQ(failed.size(), failures);
            for (const std::string& named : r.named) EXPECT_THAT(failed.back(), HasSubstr(named));
            if (!r.info2) {
                // Where info2.txt was looked for.
                EXPECT_THAT(failed.back(), HasSubstr(https ? https_url + "info2.txt" : source + "/info2.txt"));
            }
            EXPECT_THAT(failed.back(), testing::Not(testing::ContainsRegex("%[0-9n]")));
            EXPECT_THAT(failed.back(), testing::Not(HasSubstr("release date \"antimalware\"")));
            EXPECT_EQ(last_worker_failure_code(), r.code);
        }
    }

    // A directory that is not there: named in the event.
    const std::string gone = tree.dir / "gone";
    ASSERT_TRUE(set_directory_source(tree, gone));
    EXPECT_EQ(run_job(), "Failed");
    const std::vector<std::string> failed = events.await("0xC2020130", ++failures);
    ASSERT_EQ(failed.size(), failures);
    EXPECT_THAT(failed.back(), HasSubstr("Update_source directory does not exist. The update source names the "
                                         "directory \"" + gone + "\"."));
    EXPECT_THAT(failed.back(), testing::Not(testing::ContainsRegex("%[0-9n]")));

    // A relative directory is refused when it is set, named; the source stays as it was.
    const run_result relative =
        tree.run({"-c:set_update_source_parameters", "-source:directory", "-updates_source_directory:bases/0"});
    EXPECT_NE(relative.status, 0);
    EXPECT_THAT(relative.out + relative.err, HasSubstr("must be an absolute path, beginning with '/': \"bases/0\""));
    EXPECT_THAT(relative.out + relative.err, testing::Not(testing::ContainsRegex("%[0-9n]")));
    const run_result shown = tree.run({"-c:get_update_source_parameters", "-script"});
    EXPECT_THAT(shown.out, HasSubstr(gone));
    EXPECT_EQ(tree.stop_service(), 0);
}

// An upstream of one package, "bases-1.0.pkg", in a directory that is a directory source and that
// nginx serves over HTTPS; the tree trusts nginx's CA through TrustedCaFile.
class upstream_update : public real_worker_update {
protected:
    void SetUp() override {
        real_worker_update::SetUp();
        ::chmod(upstream.path().c_str(), 0755);  // the worker account reads the directory source
        updater_test::make_shared_test_pki(ULVO_TEST_PKI_DIR);
        nginx.emplace(upstream, ULVO_TEST_PKI_DIR, std::vector<std::string>{"good"});
        ASSERT_EQ(write_source(source, package, "2021-07-04T10:00:00Z", ""), 0);
        std::filesystem::copy_file(std::string(ULVO_TEST_PKI_DIR) + "/ca.pem", tree.dir / "install/upstream-ca.pem");
        use_keys({}, {});
    }

    // The two package keys (empty: those the packages are signed with), and TrustedCaFile.
    void use_keys(const std::vector<std::uint8_t>& updates_key, const std::vector<std::uint8_t>& builtin_key) const {
        write_settings(tree, updates_key, builtin_key,
                       "\"TrustedCaFile\"=\"" + (tree.dir / "install/upstream-ca.pem") + "\"\n");
    }

    // The update source: HTTPS at 127.0.0.1:`port` (0: nginx's) with one attempt and no pause,
    // through a proxy at 127.0.0.1:`proxy_port` unless it is 0; or the directory.
    bool use_https(std::uint16_t port = 0, std::uint16_t proxy_port = 0) const {
        std::vector<std::string> command{"-c:set_update_source_parameters", "-source:https", "-updates_host:127.0.0.1",
                                         "-updates_port:" + std::to_string(port != 0 ? port : nginx->port_of("good")),
                                         "-download_retry_count:1", "-time_between_retries:0"};
        if (proxy_port == 0) {
            command.push_back("-proxy_mode:direct_connection");
        } else {
            command.insert(command.end(), {"-proxy_mode:custom_settings", "-proxy_address:127.0.0.1",
                                           "-proxy_port:" + std::to_string(proxy_port)});
        }
        const run_result set = tree.run(command);
        EXPECT_EQ(set.status, 0) << set.err;
        return set.status == 0;
    }
    bool use_directory() const { return set_directory_source(tree, source); }

    // Where the source has the file `name`: its URL on nginx, or its path.
    std::string location(bool https, const std::string& name) const {
        return https ? "https://127.0.0.1:" + std::to_string(nginx->port_of("good")) + "/update/0/" + name
                     : source + "/" + name;
    }

    // Runs an update that must fail and returns its event, which must carry no insertion mark.
    std::string failed_event(event_collector& events) {
        EXPECT_EQ(run_job(), "Failed");
        const std::vector<std::string> failed = events.await("0xC2020130", ++failures_);
        if (failed.size() != failures_) {
            ADD_FAILURE() << "no event for failure " << failures_;
            return {};
        }
        EXPECT_THAT(failed.back(), testing::Not(testing::ContainsRegex("%[0-9n]")));
        return failed.back();
    }

    test_support::temp_dir upstream;
    const std::string source = upstream / "www/update/0";
    const std::string package = "bases-1.0.pkg";
    std::optional<updater_test::nginx_server> nginx;

private:
    std::size_t failures_ = 0;
};

// A package that does not verify names the package where the source has it, the part of it that
// failed and the key setting each failing signature was checked with: another updates_public_key or
// BuiltinPublicKey names that setting; a changed byte fails both, and the text says what that means.
TEST_F(upstream_update, a_package_that_does_not_verify_names_its_file_and_the_key_setting) {
    const std::string signed_bytes = test_support::read_bytes(source + "/" + package);
    std::string changed = signed_bytes;
    changed[30] ^= 0x01;  // in the header's body, which both final signatures cover
    const std::string whole = "the whole package (bytes 0 to ";
    const std::string neither = " verifies, the first with the setting updates_public_key nor the second with "
                                "BuiltinPublicKey. The file was changed after it was signed, or both settings hold "
                                "other keys than the ones it was signed with.";
    struct row {
        const char* what;
        std::vector<std::uint8_t> updates_key, builtin_key;  // empty: the right one
        const std::string* bytes;
        std::vector<std::string> named;  // after "does not verify: "
    };
    const row rows[] = {
        {"another updates_public_key", second.public_octets(), {}, &signed_bytes,
         {"the first signature of " + whole, ") does not verify with the key of the setting updates_public_key. That "
                                             "setting holds another key than the one the package was signed with"}},
        {"another BuiltinPublicKey", {}, first.public_octets(false), &signed_bytes,
         {"the second signature of " + whole, ") does not verify with the key of the setting BuiltinPublicKey."}},
        {"a changed byte", {}, {}, &changed, {"neither signature of " + whole, neither}},
    };
    event_collector events(tree.dir / "syslog");
    ASSERT_TRUE(tree.start_service());
    for (const bool https : {true, false}) {
        ASSERT_TRUE(https ? use_https() : use_directory());
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (https ? " over HTTPS" : " from a directory"));
            use_keys(r.updates_key, r.builtin_key);
            test_support::write_bytes(source + "/" + package, *r.bytes);
            const std::string event = failed_event(events);
            EXPECT_THAT(event, HasSubstr("failed: File section verification error. The package \"" +
                                         location(https, package) + "\" does not verify: "));
            for (const std::string& named : r.named) EXPECT_THAT(event, HasSubstr(named));
            EXPECT_EQ(last_worker_failure_code(), 5362);
        }
    }
    EXPECT_EQ(tree.stop_service(), 0);
}

// A proxy that refuses the tunnel is named as refusing, with its status, not as unreachable; an
// update server that answers with a status other than 200 names the status and the URL it was
// asked, as a file it does not have does.
TEST_F(upstream_update, a_refusing_proxy_or_server_is_named_with_its_status_and_the_url) {
    // tinyproxy tunnels only to port 443, so it answers 403 for nginx's port.
    const updater_test::tinyproxy_server proxy(upstream, "refusing", "", "", "ConnectPort 443\n");
    std::list<updater_test::fault_server> servers;
    const auto server_with = [&](const std::string& plan) {
        return servers.emplace_back(upstream, ULVO_TEST_PKI_DIR, upstream / "www", std::vector<std::string>{plan},
                                    "fault" + std::to_string(servers.size()))
            .port();
    };
    const auto url = [](std::uint16_t port, const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    };
    const std::uint16_t nginx_port = nginx->port_of("good");
    const std::uint16_t root_500 = server_with("/=status:500");
    const std::uint16_t info2_403 = server_with("info2.txt=status:403");
    const std::uint16_t package_500 = server_with(package + "=status:500");
    struct row {
        const char* what;
        std::uint16_t port, proxy_port;
        std::string named;
        int code;
    };
    const row rows[] = {
        {"a proxy that refuses", nginx_port, proxy.port(),
         "failed: Proxy server (address: 127.0.0.1, port: " + std::to_string(proxy.port()) +
             ") refused the connection to update server (address: 127.0.0.1, port: " + std::to_string(nginx_port) +
             "): it answered 403 Forbidden",
         5654},
        {"a server that answers 500", root_500, 0,
         "failed: Update server (address: 127.0.0.1, port: " + std::to_string(root_500) +
             ") answered, but refused the request. Direct access without proxy. Unexpected HTTP status: Internal "
             "Server Error (500). URL: " + url(root_500, "/"),
         5653},
        {"info2.txt refused with 403", info2_403, 0,
         "failed: Error file download: Maximum retry count was reached; before that: Unexpected HTTP status: "
         "Forbidden (403). URL: " + url(info2_403, "/update/0/info2.txt"), 5629},
        {"the package refused with 500", package_500, 0,
         "failed: Error file download: Maximum retry count was reached; before that: Unexpected HTTP status: "
         "Internal Server Error (500). URL: " + url(package_500, "/update/0/" + package), 5629},
    };
    event_collector events(tree.dir / "syslog");
    ASSERT_TRUE(tree.start_service());
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(use_https(r.port, r.proxy_port));
        const std::string event = failed_event(events);
        EXPECT_THAT(event, HasSubstr(r.named));
        EXPECT_THAT(event, testing::Not(HasSubstr("unreachable")));
        // One line of words: no drawing of the worker's error stack.
        EXPECT_THAT(event, testing::Not(HasSubstr("Stack errors")));
        EXPECT_EQ(last_worker_failure_code(), r.code);
    }
    EXPECT_EQ(tree.stop_service(), 0);
}

// README's proxy lines: https_proxy in the service's environment, as the unit's Environment= line
// gives it, takes the worker through that proxy once README's mode command has set the source's
// system-proxy mode; before it the worker connects directly. (README's no_proxy line names
// 127.0.0.1, where the upstream is, so it is left out here.)
TEST_F(upstream_update, a_proxy_in_the_environment_counts_once_the_mode_command_of_readme_ran) {
    const std::string readme = test_support::read_bytes(ULVO_README);
    ASSERT_NE(readme.find("\nEnvironment=https_proxy=http://proxy.example:3128\n"), std::string::npos);
    const std::string mode_command = "ulvo -c:set_update_source_parameters -proxy_mode:system_proxy";
    ASSERT_NE(readme.find("\n" + mode_command + "\n"), std::string::npos);
    const updater_test::tinyproxy_server proxy(upstream, "environment");
    const std::string proxy_log = upstream / "environment.log";
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(nginx->port_of("good"));
    ASSERT_TRUE(tree.start_service("", {"https_proxy=http://127.0.0.1:" + std::to_string(proxy.port()), "no_proxy="}));
    // A new source, its proxy mode not given.
    ASSERT_EQ(tree.run({"-c:set_update_source_parameters", "-source:https", "-updates_host:127.0.0.1",
                        "-updates_port:" + std::to_string(nginx->port_of("good")), "-download_retry_count:1",
                        "-time_between_retries:0"})
                  .status,
              0);
    EXPECT_EQ(run_job(), "Completed");
    EXPECT_EQ(test_support::read_bytes(proxy_log).find(tunnel), std::string::npos) << "went through the proxy";

    std::istringstream words(mode_command.substr(std::string("ulvo ").size()));
    std::vector<std::string> arguments{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    const run_result set = tree.run(arguments);
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_THAT(tree.run({"-c:get_update_source_parameters"}).out, HasSubstr("Proxy mode: System proxy settings"));
    EXPECT_EQ(run_job(), "Completed");
    EXPECT_THAT(test_support::read_bytes(proxy_log), HasSubstr(tunnel));
    EXPECT_EQ(tree.stop_service(), 0);
}

// A small tmpfs mounted at a directory for as long as it lives, in the mount namespace of the
// calling thread (see enter_own_namespace).
class small_file_system {
public:
    // Gives the calling thread a mount namespace of its own: what it mounts then, the processes it
    // starts from then on (the service, and its workers) see, and the rest of the machine does not.
    static bool enter_own_namespace() {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    small_file_system(const std::string& path, const std::string& mode) : path_(path) {
        std::filesystem::create_directories(path);
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=64k,mode=" + mode).c_str()) != 0) {
            throw std::runtime_error("cannot mount a tmpfs at " + path);
        }
    }
    ~small_file_system() { ::umount2(path_.c_str(), MNT_DETACH); }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;

private:
    std::string path_;
};

// A file system that fills during an update is named by its directory: the staging directory the
// worker writes into (from either source) and the bases directory the service copies the package
// into, each a 64 KiB tmpfs while the package has 256 KiB.
TEST_F(upstream_update, a_full_file_system_names_its_directory) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(small_file_system::enter_own_namespace());
    ASSERT_EQ(write_source(source, package, "2021-07-04T10:00:00Z", "", 256 * 1024), 0);
    struct row {
        const char* what;
        bool https;
        std::string mounted, mode;
        std::string named;  // the start of the directory's name, and what follows it
    };
    const std::string staging = tree.dir / "configs/staging";
    const std::string bases = tree.dir / "www/update/0";
    const std::string part = "\" is full: the file \"" + package + ".part\" could not be written there.";
    const row rows[] = {
        {"the staging directory, over HTTPS", true, staging, "0711", staging + "/"},
        {"the staging directory, from a directory", false, staging, "0711", staging + "/"},
        {"the bases directory", false, bases, "0755", bases + "\" is full: the file \"."},
    };
    event_collector events(tree.dir / "syslog");
    ASSERT_TRUE(tree.start_service());
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.https ? use_https() : use_directory());
        const small_file_system full(r.mounted, r.mode);
        const std::string event = failed_event(events);
        EXPECT_THAT(event, HasSubstr("failed: The disk of the directory \"" + r.named));
        if (r.mounted == staging) {
            EXPECT_THAT(event, HasSubstr(part));
        }
        EXPECT_THAT(event, HasSubstr("Free space on that disk, then run the update again."));
        EXPECT_THAT(event, testing::Not(HasSubstr("not enough space on the disk")));
        // The worker's report keeps the code of a full disk; the service's own copy fails after a
        // worker that succeeded.
        if (r.mounted == staging) {
            EXPECT_EQ(last_worker_failure_code(), 112);
        }
    }
    // With room again, the same update goes through.
    EXPECT_EQ(run_job(), "Completed");
    EXPECT_EQ(published(package), test_support::read_bytes(source + "/" + package));
    EXPECT_EQ(tree.stop_service(), 0);
}

// Publisher settings the check cannot use, each with what the job's event says, in order.
class publisher_settings : public service_update {
protected:
    struct row {
        const char* what;
        std::string settings;
        std::vector<std::string> said;
    };

    void SetUp() override {
        service_update::SetUp();
        const test_support::test_pki& pki = test_support::test_pki::get();
        test_support::write_bytes(install + "/other-ca.pem", pki.untrusted_ca_certificate);
        test_support::write_bytes(install + "/other-publisher.pem", pki.other_serial.certificate);
        test_support::write_bytes(install + "/not-a-certificate.pem", "not a certificate\n");
    }

    static std::string setting(const std::string& name, const std::string& file) {
        return "\"" + name + "\"=\"" + file + "\"\n";
    }

    // Each part of `said` in `text`, in order.
    static void said_in_order(const std::string& text, const std::vector<std::string>& said) {
        std::size_t at = 0;
        for (const std::string& part : said) {
            at = text.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << "\nin: " << text;
            if (at == std::string::npos) return;
        }
    }

    const std::string install = tree.dir / "install";
    const std::string worker = install + "/fetchwright";
    const std::string ca = setting("PublisherCaFile", install + "/publisher-ca.pem");
    const std::string publisher = setting("PublisherCertificateFile", install + "/publisher.pem");
    const std::string signature = "failed: Error checking digital signature of file '" + worker + "'. ";
    const std::string unexpected = "failed: File '" + worker + "' signed by unexpected certificate. ";
    const std::vector<row> rows = {
        {"PublisherCaFile unset", publisher, {signature + "The setting PublisherCaFile is not set: "}},
        {"PublisherCertificateFile unset", ca, {unexpected + "The setting PublisherCertificateFile is not set: "}},
        {"a missing PublisherCaFile", setting("PublisherCaFile", install + "/missing.pem") + publisher,
         {signature + "The setting PublisherCaFile names the file \"" + install + "/missing.pem\", which does not "
                      "exist."}},
        {"a missing PublisherCertificateFile", ca + setting("PublisherCertificateFile", install + "/missing.pem"),
         {unexpected + "The setting PublisherCertificateFile names the file \"" + install +
          "/missing.pem\", which does not exist."}},
        {"a PublisherCaFile that is no certificate", setting("PublisherCaFile", install + "/not-a-certificate.pem") + publisher,
         {signature + "The setting PublisherCaFile names the file \"" + install +
          "/not-a-certificate.pem\", which holds no PEM certificate."}},
        {"another CA", setting("PublisherCaFile", install + "/other-ca.pem") + publisher,
         {signature + "The signer (cert-name: " + test_support::test_pki::publisher_name,
          ") was not issued by a CA certificate of the file \"" + install +
              "/other-ca.pem\", which the setting PublisherCaFile names: "}},
        {"a certificate that did not sign the worker", ca + setting("PublisherCertificateFile", install + "/other-publisher.pem"),
         {unexpected + "The file is signed by cert-name: " + test_support::test_pki::publisher_name,
          ", but the file \"" + install + "/other-publisher.pem\", which the setting PublisherCertificateFile names, "
                                          "holds another certificate (",
          "), which did not sign it."}},
    };
};

// A publisher setting the check cannot use (unset, a missing file, a file that is no certificate,
// another CA, a certificate that did not sign the worker) fails every job with the check's code,
// and the job's event names the setting, its file and what is wrong with it.
TEST_F(publisher_settings, are_named_in_the_jobs_event) {
    event_collector events(tree.dir / "syslog");
    ASSERT_TRUE(tree.start_service());
    std::size_t failures = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_settings(tree, {}, {}, "", r.settings);
        EXPECT_EQ(finish_job(tree, new_job()), "Failed");
        const std::vector<std::string> failed = events.await("0xC2020130", ++failures);
        ASSERT_EQ(failed.size(), failures);
        said_in_order(failed.back(), r.said);
    }
    EXPECT_EQ(tree.stop_service(), 0);
}

// The start says it before any job: on standard error (the journal under systemd) and at WARN in
// the developer log for a setting that fails the checks; at INFO, naming both files, for settings
// that pass.
TEST_F(publisher_settings, are_named_at_the_start) {
    const std::string log = tree.dir / "logs/ulvo.log";
    for (const row* r : {&rows[0], &rows[6]}) {
        SCOPED_TRACE(std::string("at the start: ") + r->what);
        write_settings(tree, {}, {}, "", r->settings);
        const std::size_t before = test_support::read_bytes(tree.service_error_path()).size();
        const std::size_t logged_before = test_support::read_bytes(log).size();
        ASSERT_TRUE(tree.start_service());
        EXPECT_EQ(tree.stop_service(), 0);
        const std::string said = error_text_after(tree, before);
        std::vector<std::string> expected = r->said;
        expected.front().replace(0, std::string("failed: ").size(),
                                 "No update can run until this is mended, since the worker would be refused: ");
        said_in_order(said, expected);
        const std::string logged = test_support::read_bytes(log).substr(logged_before);
        EXPECT_THAT(logged, testing::ContainsRegex(" WARN .*No update can run until this is mended"));
    }
    write_settings(tree);
    const std::size_t logged_before = test_support::read_bytes(log).size();
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_THAT(test_support::read_bytes(log).substr(logged_before),
                testing::ContainsRegex(" INFO .*The worker " + worker + " passes the publisher checks with "
                                       "PublisherCertificateFile \"" + install + "/publisher.pem\" and PublisherCaFile \"" +
                                       install + "/publisher-ca.pem\""));
}

// A BasesDir named anew while the service runs is claimed before an update writes there: one that
// another instance publishes fails that update, its event naming the directory, the other
// instance and why nothing was written, and the other's tree stays as it was.
TEST_F(service_update, an_update_into_another_instances_bases_directory_fails_naming_it) {
    const version v = make_version("1.0.1");
    control("place", &v);
    e2e::ulvo_tree other;
    ASSERT_TRUE(other.start_service());
    event_collector events(tree.dir / "syslog");
    ASSERT_TRUE(tree.start_service());
    const std::string theirs = other.dir / "www/update";
    write_settings(tree, {}, {}, "\"BasesDir\"=\"" + theirs + "\"\n");
    EXPECT_EQ(finish_job(tree, new_job()), "Failed");
    EXPECT_EQ(tree.stop_service(), 0);
    const std::vector<std::string> failed = events.await("0xC2020130", 1);
    ASSERT_EQ(failed.size(), 1u);
    const std::string other_pid = std::to_string(other.service_pid());
    EXPECT_THAT(failed.back(), HasSubstr("failed: The directory " + theirs + ", this instance's BasesDir, is the "
                                         "BasesDir of another instance, process " + other_pid + " (registry " +
                                         other.registry_path() + "), which holds its lock in "));
    EXPECT_THAT(failed.back(), HasSubstr(", so this update writes nothing there; give each instance"));
    EXPECT_THAT(failed.back(), testing::Not(HasSubstr("does not start")));
    EXPECT_FALSE(std::filesystem::exists(theirs + "/0"));
    EXPECT_EQ(other.stop_service(), 0);
}

// A root instance writes no directory that another account owns or may write: its BasesDir given to
// an account since its start, and an instance of that account started on it, its next update fails
// naming that account, and nothing is written there; on the host, and under the shipped unit's
// PrivateTmp=yes and ProtectHome=yes, which hide every account's lock places from it.
TEST_F(service_update, an_update_into_a_bases_directory_another_account_took_since_fails_naming_it) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    const version v = make_version("1.0.1");
    const test_support::account root{0, 0, {0}, "root"};
    for (const bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed ? "under the unit's PrivateTmp=yes and ProtectHome=yes" : "on the host");
        e2e::ulvo_tree roots;
        install(roots, ULVO_FAKE_FETCHWRIGHT);
        control(roots, "place", &v);
        const std::string bases = roots.dir / "www/update";
        event_collector events(roots.dir / "syslog");
        if (sandboxed) {
            std::vector<e2e::mount_step> steps = e2e::private_tmp(roots, ULVO_PROGRAM);
            for (const e2e::mount_step& step : e2e::protect_home(roots)) steps.push_back(step);
            e2e::set_mounts(roots, steps);
        }
        // From the copy of the program that the private /tmp keeps in sight; its clients on the host.
        ASSERT_TRUE(roots.start_service("", {}, &root)) << test_support::read_bytes(roots.service_error_path());
        roots.child_setup = nullptr;
        ASSERT_EQ(::chown(bases.c_str(), account->uid, account->gid), 0);
        e2e::ulvo_tree theirs;
        e2e::own_tree(theirs, *account, "\"BasesDir\"=\"" + bases + "\"\n");
        ASSERT_TRUE(theirs.start_service("", {}, &*account)) << test_support::read_bytes(theirs.service_error_path());
        EXPECT_EQ(finish_job(roots, new_job(roots)), "Failed");
        EXPECT_EQ(roots.stop_service(), 0);
        const std::vector<std::string> failed = events.await("0xC2020130", 1);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_THAT(failed.back(), HasSubstr("failed: The directory " + bases +
                                             ", this instance's BasesDir: the directory itself (owner " + account->name +
                                             ", group "));
        EXPECT_THAT(failed.back(), HasSubstr(", so this update writes nothing there; a service running as root takes no "
                                             "directory that another account owns or may write"));
        EXPECT_FALSE(std::filesystem::exists(bases + "/0"));
        EXPECT_EQ(theirs.stop_service(), 0);
    }
}

// Each update makes its staging in ConfigsDir, judged at that update as BasesDir is: a root instance
// whose ConfigsDir was given to another account since its start, or named anew at a sticky directory
// where every account may make names, fails the update, its event saying why, and makes nothing there.
TEST_F(service_update, an_update_into_a_configs_directory_another_account_may_change_fails_naming_it) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    const version v = make_version("1.0.1");
    const test_support::account root{0, 0, {0}, "root"};
    struct row {
        const char* name;
        std::function<std::string(const e2e::ulvo_tree&)> change;  // returns ConfigsDir after it
        std::string said;
    };
    const row rows[] = {
        {"given to another account",
         [&](const e2e::ulvo_tree& t) {
             const std::string configs = t.dir / "configs";
             ::chown(configs.c_str(), account->uid, account->gid);
             return configs;
         },
         ": the directory itself (owner " + account->name + ", group "},
        {"named at a sticky directory",
         [&](const e2e::ulvo_tree& t) {
             const std::string shared = t.dir / "shared";
             ::mkdir(shared.c_str(), 01777);
             ::chmod(shared.c_str(), 01777);
             write_settings(t, {}, {}, "\"ConfigsDir\"=\"" + shared + "\"\n");
             return shared;
         },
         ": it is a directory where other accounts may make names (sticky, mode 1777)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        e2e::ulvo_tree roots;
        install(roots, ULVO_FAKE_FETCHWRIGHT);
        control(roots, "place", &v);
        event_collector events(roots.dir / "syslog");
        ASSERT_TRUE(roots.start_service("", {}, &root)) << test_support::read_bytes(roots.service_error_path());
        const std::string configs = r.change(roots);
        EXPECT_EQ(finish_job(roots, new_job(roots)), "Failed");
        EXPECT_EQ(roots.stop_service(), 0);
        const std::vector<std::string> failed = events.await("0xC2020130", 1);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_THAT(failed.back(), HasSubstr("failed: The directory " + configs + ", this instance's ConfigsDir" + r.said));
        EXPECT_THAT(failed.back(), HasSubstr(", so this update writes nothing there; a service running as root takes no "
                                             "directory that another account owns or may write"));
        EXPECT_FALSE(std::filesystem::exists(configs + "/staging"));
        EXPECT_FALSE(std::filesystem::exists(roots.dir / "www/update/0"));
    }
}

// A package's files are removed only from the package store the instance publishes in now: once
// BasesDir has moved, and its old place serves another instance's package of the same name, the
// removal of the old package leaves that file where it is, saying so once, while what the kept
// number evicts from the current BasesDir still goes.
TEST_F(service_update, a_removed_package_published_where_bases_dir_was_leaves_its_files_there) {
    const version v1 = make_version("1.0.1");
    const version v2 = make_version("1.0.2");
    const version v3 = make_version("1.0.3");
    const std::string old_bases = tree.dir / "old/update";
    const std::string new_bases = tree.dir / "www/update";
    std::filesystem::create_directories(old_bases);
    write_settings(tree, {}, {}, "\"BasesDir\"=\"" + old_bases + "\"\n");
    control("place", &v1);
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(finish_job(tree, new_job()), "Completed");
    EXPECT_EQ(tree.stop_service(), 0);

    // The old place emptied and given to a second instance, which publishes there.
    std::filesystem::remove_all(old_bases + "/0");
    write_settings(tree);
    e2e::ulvo_tree other;
    install(other, ULVO_FAKE_FETCHWRIGHT);
    write_settings(other, {}, {}, "\"BasesDir\"=\"" + old_bases + "\"\n");
    control(other, "place", &v1);
    ASSERT_TRUE(other.start_service()) << test_support::read_bytes(other.service_error_path());
    EXPECT_EQ(finish_job(other, new_job(other)), "Completed");
    const std::string theirs = old_bases + "/0/" + v1.package_name();
    ASSERT_EQ(test_support::read_bytes(theirs), v1.package);

    ASSERT_TRUE(tree.start_service()) << test_support::read_bytes(tree.service_error_path());
    control("place", &v2);
    EXPECT_EQ(finish_job(tree, new_job()), "Completed");
    EXPECT_EQ(tree.run({"-c:set_update_parameters", "-keep_packages:1"}).status, 0);
    EXPECT_EQ(lines_of(tree.run({"-c:list_updates", "-script"}).out).size(), 1u);
    EXPECT_EQ(test_support::read_bytes(theirs), v1.package);
    EXPECT_EQ(test_support::read_bytes(old_bases + "/0/utils/" + v1.utility_name()), v1.utility());
    EXPECT_EQ(test_support::read_bytes(old_bases + "/0/info2.txt"), v1.info2());

    // What the kept number evicts from the current BasesDir goes.
    control("place", &v3);
    EXPECT_EQ(finish_job(tree, new_job()), "Completed");
    EXPECT_FALSE(std::filesystem::exists(new_bases + "/0/" + v2.package_name()));
    EXPECT_FALSE(std::filesystem::exists(new_bases + "/0/utils/" + v2.utility_name()));
    EXPECT_EQ(test_support::read_bytes(new_bases + "/0/" + v3.package_name()), v3.package);
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_EQ(other.stop_service(), 0);

    std::vector<std::string> said;
    for (const std::string& line : lines_of(test_support::read_bytes(tree.dir / "logs/ulvo.log"))) {
        if (line.find(" stays: ") != std::string::npos) said.push_back(line);
    }
    ASSERT_EQ(said.size(), 2u) << testing::PrintToString(said);
    EXPECT_THAT(said[0], HasSubstr("WARN"));
    EXPECT_THAT(said[0], HasSubstr("The file " + theirs + " of the removed package #1 stays: it lies outside the "
                                   "package store " + new_bases + "/0 that this instance publishes in now"));
    EXPECT_THAT(said[1], HasSubstr("The file " + old_bases + "/0/utils/" + v1.utility_name()));
}

// An account's instance passes over what another account lays at its other lock place while it
// runs: a directory of its own (which the account may not read), in /tmp beside a home of the
// account's own or in a home others may write; a link in /tmp, to itself or into a directory of its
// own that the account may not enter; a FUSE mount of its own in /tmp, which refuses the account a
// status there. Its update's claims go on, said once, and the update completes; a second instance
// of the account on the same data is still refused.
TEST_F(service_update, an_accounts_update_passes_over_what_another_account_lays_at_its_other_lock_place) {
    const auto fixture = test_support::test_account();
    if (!fixture) GTEST_SKIP() << "needs root and the test account";
    const test_support::account_with_home row_account(fixture->name, "p3");
    ASSERT_TRUE(row_account.account);
    const test_support::account& user = *row_account.account;
    const std::string& tmp_place = row_account.tmp_place;
    const version v = make_version("1.0.1");
    const struct {
        const char* name;
        e2e::laid_kind kind;
        mode_t home_mode;
        std::string laid;
    } rows[] = {
        {"a directory in /tmp, beside a home of its own", e2e::laid_kind::directory, 0755, tmp_place},
        {"a directory in its home, which others may write", e2e::laid_kind::directory, 0777,
         row_account.home + "/.ulvo-locks"},
        {"a link to itself in /tmp", e2e::laid_kind::link_to_itself, 0755, tmp_place},
        {"a link in /tmp into a directory the account may not enter", e2e::laid_kind::link_into_private, 0755,
         tmp_place},
        {"a FUSE mount in /tmp", e2e::laid_kind::fuse_mount, 0755, tmp_place},
    };
    std::string skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(tmp_place);
        ASSERT_TRUE(row_account.set_home(true, user.uid, row.home_mode));
        e2e::ulvo_tree mine;
        install(mine, ULVO_FAKE_FETCHWRIGHT);
        write_settings(mine, {}, {}, "\"WorkerAccount\"=\"" + user.name + "\"\n\"ServiceAccount\"=\"" + user.name +
                                         "\"\n\"AdminGroup\"=\"" + user.name + "\"\n\"WebGroup\"=\"" + user.name + "\"\n");
        e2e::give_tree(mine, user);
        control(mine, "place", &v);
        ASSERT_TRUE(mine.start_service("", {}, &user)) << test_support::read_bytes(mine.service_error_path());
        const e2e::laid_by_another laid(row.kind, row.laid, *fixture);
        ASSERT_EQ(laid.failed, "");
        if (!laid.not_laid.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + row.name + ": " + laid.not_laid;
            EXPECT_EQ(mine.stop_service(), 0);
            continue;
        }
        EXPECT_EQ(finish_job(mine, new_job(mine)), "Completed");
        EXPECT_EQ(test_support::read_bytes(mine.dir / "www/update/0/info2.txt"), v.info2());
        e2e::ulvo_tree second;
        e2e::own_tree(second, user, "\"BasesDir\"=\"" + (mine.dir / "www/update") + "\"\n");
        second.launch_service("", {}, &user);
        EXPECT_FALSE(second.wait_until_serving());
        EXPECT_EQ(second.stop_service(), 70);
        EXPECT_THAT(test_support::read_bytes(second.service_error_path()),
                    HasSubstr("BasesDir of another instance, process " + std::to_string(mine.service_pid())));
        EXPECT_EQ(mine.stop_service(), 0);
        const std::string log = test_support::read_bytes(mine.dir / "logs/ulvo.log");
        const std::string passed_over = "What stands at " + row.laid + " is no lock place of the account " + user.name;
        const std::size_t said = log.find(passed_over);
        EXPECT_NE(said, std::string::npos);
        EXPECT_EQ(log.find(passed_over, said + 1), std::string::npos) << "said more than once";
    }
    std::filesystem::remove_all(tmp_place);
    if (!skipped.empty()) GTEST_SKIP() << "rows this machine cannot lay: " << skipped;
}

// A bases directory that is missing, or whose parent is, fails the job when the package is to be
// published, with a text that names the directory, its setting and which directory is missing.
TEST_F(service_update, a_missing_bases_directory_is_named_with_its_setting) {
    const version v = make_version("1.0.1");
    control("place", &v);
    struct row {
        const char* what;
        std::string bases;  // BasesDir, which does not exist
        std::string missing;
    };
    const std::string gone = tree.dir / "gone";
    const row rows[] = {
        {"BasesDir", gone, "its parent directory " + gone + " does not exist."},
        {"its parent", gone + "/update", "the directory " + gone + " above it does not exist."},
    };
    event_collector events(tree.dir / "syslog");
    std::size_t failures = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_settings(tree, {}, {}, "\"BasesDir\"=\"" + r.bases + "\"\n");
        ASSERT_TRUE(tree.start_service());
        EXPECT_EQ(finish_job(tree, new_job()), "Failed");
        EXPECT_EQ(tree.stop_service(), 0);
        const std::vector<std::string> failed = events.await("0xC2020130", ++failures);
        ASSERT_EQ(failed.size(), failures);
        EXPECT_THAT(failed.back(), HasSubstr("failed: Could not create the directory " + r.bases + "/0 (in BasesDir " +
                                             r.bases + "): " + r.missing));
        EXPECT_THAT(failed.back(), testing::Not(HasSubstr("CreateDirectoryW")));
    }
}

}  // namespace
