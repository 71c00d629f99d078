#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "common/instance_locks.h"
#include "common/service_management.h"
#include "diag_core/string_conversion.h"
#include "persistence_lib/raw_sqlite.h"
#include "common/updates_management_types.h"
#include "rpc_light/client_channel.h"
#include "support/datagram_listener.h"
#include "support/error_code.h"
#include "support/full_disk.h"
#include "support/pseudo_terminal.h"
#include "ulvo_tree.h"
#include "updater_lib/update_compatibility.h"

namespace {

using e2e::run_result;

// The code of the rpc_light::exception a call throws; -1 for anything else.
int rpc_code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const rpc_light::exception& e) {
        return e.code().value();
    } catch (...) {
    }
    return -1;
}

// How long a test keeps a terminal's output suspended at most.
// What a refusal of a shared directory says of the instance that has it: " of another instance,
// process N (registry R), which holds its lock in <lock place>; give each instance ...".
std::string of_the_instance(pid_t pid, const e2e::ulvo_tree& tree) {
    return " of another instance, process " + std::to_string(pid) + " (registry " + tree.registry_path() +
           "), which holds its lock in " + string_conversion::wide_to_utf8(service_management::get_lock_place()) +
           "; give each instance a ConfigsDir, BasesDir, IndexPath directory, LogsDir and RuntimeDir of its own, "
           "none inside another instance's";
}

constexpr auto output_held_bound = std::chrono::seconds(60);

// How long `ending` takes while the terminal's output stays suspended. The output is let go after
// output_held_bound, so that a wait the terminal holds fails the test instead of hanging it.
std::chrono::steady_clock::duration time_with_output_held(int terminal, const std::function<void()>& ending) {
    std::atomic<bool> ended{false};
    std::thread release([&] {
        const auto until = std::chrono::steady_clock::now() + output_held_bound;
        while (!ended.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::tcflow(terminal, TCOON);
    });
    const auto start = std::chrono::steady_clock::now();
    ending();
    const auto took = std::chrono::steady_clock::now() - start;
    ended = true;
    release.join();
    return took;
}

// A datagram socket standing in for the supervisor's NOTIFY_SOCKET.
class notify_listener {
public:
    explicit notify_listener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~notify_listener() { ::close(fd_); }

    // The notices received so far, joined by '|'.
    std::string received() {
        std::string all;
        char buffer[256];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
            all += (all.empty() ? "" : "|") + std::string(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

    // The notices received until they read `expected` or 30 s pass, joined by '|'. The service
    // writes its state file before it sends the notice, so a test that saw the state may be early.
    std::string received_once(const std::string& expected) {
        std::string all = received();
        for (int i = 0; i < 3000 && all != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::string more = received();
            if (!more.empty()) all += (all.empty() ? "" : "|") + more;
        }
        return all;
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(ulvo_program, service_mode_is_the_exact_first_or_second_argument) {
    e2e::ulvo_tree tree;
    // Not the service: the client, with no service running, refuses and exits 1.
    for (const char* argument : {"-SERVICE", "--service", "service"}) {
        const run_result r = tree.run({argument});
        EXPECT_NE(r.status, 0) << argument;
        EXPECT_EQ(r.err.find("Service is not running"), std::string::npos) << argument;  // help comes first
    }
    const run_result stopped = tree.run({"-c:get_updates_destination_dir", "-script"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, "Service is not running. Please start ulvo to perform commands.\n");
}

TEST(ulvo_program, service_serves_both_sockets_and_stops_in_order) {
    e2e::ulvo_tree tree;
    notify_listener notices(tree.dir / "notify");
    ASSERT_TRUE(tree.start_service(tree.dir / "notify"));

    const run_result script = tree.run({"-c:get_updates_destination_dir", "-script"});
    EXPECT_EQ(script.status, 0) << script.err;
    EXPECT_EQ(script.out, tree.dir / "www/update" + "\n");
    const run_result normal = tree.run({"-c:get_updates_destination_dir"});
    EXPECT_EQ(normal.status, 0) << normal.err;
    EXPECT_NE(normal.out.find(tree.dir / "www/update"), std::string::npos);

    // The users' socket answers reads and refuses what only administrators may do.
    ::setenv("ULVO_REGISTRY", tree.registry_path().c_str(), 1);
    product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
    product_registry_settings::install_setting_providers();
    pipe_channel::client_channel users(L"update_service_management_for_users_vazuva", {});
    EXPECT_EQ(rpc_light::details::invoke_remote<std::wstring>(
                  users, "management::updates::get_update_destination_directory",
                  rpc_light::application_exceptions_thrower, rpc_light::application_category_resolver),
              string_conversion::utf8_to_wide(tree.dir / "www/update"));
    pipe_channel::client_channel users_again(L"update_service_management_for_users_vazuva", {});
    EXPECT_EQ(rpc_code_of([&] {
                  rpc_light::details::invoke_remote<void>(users_again, "management::updates::set_common_update_settings",
                                                          management::updates::update_settings_t{0, 5, 30, management::updates::auto_update_state_t::off},
                                                          rpc_light::application_exceptions_thrower,
                                                          rpc_light::application_category_resolver);
              }),
              7);

    // A second instance is refused before it touches anything, and says which data it shares.
    const run_result second = tree.run({"-service"});
    EXPECT_EQ(second.status, 70);
    EXPECT_EQ(second.err, "ulvo does not start: the directory " + (tree.dir / "configs") +
                              ", this instance's ConfigsDir, is the ConfigsDir" + of_the_instance(tree.service_pid(), tree) +
                              "\n");

    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_EQ(notices.received(), "READY=1|STOPPING=1");
    EXPECT_NE(test_support::read_bytes(tree.dir / "run/QELT.status").find("state=1"), std::string::npos);
    const std::string log = test_support::read_bytes(tree.dir / "logs/ulvo.log");
    EXPECT_NE(log.find("Starting up"), std::string::npos);
    EXPECT_NE(log.find("Shutting down"), std::string::npos);
}

// One service per data, whatever becomes of the runtime directory: with the first's removed (as
// another unit's stop removes a directory of the same name) a second start on the same registry
// is refused by its claim on ConfigsDir, before it makes anything at RuntimeDir's path; one
// on other data that names the same RuntimeDir is refused by its claim on that. The first serves on.
TEST(ulvo_program, a_second_service_is_refused_on_the_same_data_or_runtime_directory) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());
    const std::string run = tree.dir / "run";
    e2e::ulvo_tree other_data;
    other_data.write_registry("\"RuntimeDir\"=\"" + run + "\"\n");
    struct row {
        const char* name;
        const e2e::ulvo_tree* second;
        bool remove_runtime_directory;
        std::string text;
    };
    const std::string same_data = "ulvo does not start: the directory " + (tree.dir / "configs") +
                                  ", this instance's ConfigsDir, is the ConfigsDir" +
                                  of_the_instance(tree.service_pid(), tree);
    const row rows[] = {
        {"other data in the same runtime directory", &other_data, false,
         "ulvo does not start: the directory " + run + ", this instance's RuntimeDir, is the RuntimeDir" +
             of_the_instance(tree.service_pid(), tree)},
        {"the same registry", &tree, false, same_data},
        {"the same registry, the runtime directory removed", &tree, true, same_data},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.remove_runtime_directory) std::filesystem::remove_all(run);
        bool overran = false;
        const run_result second = r.second->run_within({"-service"}, std::chrono::seconds(90), overran);
        ASSERT_FALSE(overran) << "the second service did not end within 90 s";
        EXPECT_EQ(second.status, 70);
        const std::vector<std::string> lines = e2e::lines_of(second.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), r.text);
        EXPECT_EQ(std::filesystem::exists(run), !r.remove_runtime_directory);
    }
    EXPECT_FALSE(std::filesystem::exists(other_data.dir / "configs/ulvo_config.sqlite3"));
    EXPECT_EQ(::kill(tree.service_pid(), 0), 0);
    EXPECT_EQ(tree.stop_service(), 0);
    // A stop releases the lock: the next start on the data serves.
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(tree.stop_service(), 0);
}

// Every file below `root` with its size and modification time, one line each, in order.
std::string tree_listing(const std::string& root) {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        lines.push_back(entry.path().string() + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// One service per data, for every directory it writes: a second service with a ConfigsDir,
// RuntimeDir and LogsDir of its own is refused when its BasesDir, the package store in it, its
// IndexPath's directory or its LogsDir is one the first writes, however the path is spelt or
// linked, lies inside one of the first's (made or not) or holds one. The refusal names the
// directory, its setting, the first's setting and the first instance; the first serves on and its
// web root stays as it was.
TEST(ulvo_program, a_second_service_sharing_a_data_directory_is_refused_naming_it) {
    e2e::ulvo_tree tree;
    const std::string store = tree.dir / ("www/update/" + std::to_string(updater::get_current_version_of_update_compatibility()));
    ASSERT_TRUE(std::filesystem::create_directory(store));
    test_support::write_bytes(tree.dir / "www/index.html", "<html></html>");
    ASSERT_TRUE(tree.start_service());
    const std::string by = of_the_instance(tree.service_pid(), tree);
    const std::string web_root = tree_listing(tree.dir / "www");
    e2e::ulvo_tree second;
    ASSERT_EQ(::symlink((tree.dir / "www/update").c_str(), (second.dir / "link").c_str()), 0);
    const auto said = [&](const std::string& directory, const std::string& what) {
        return testing::Eq("ulvo does not start: the directory " + directory + ", this instance's " + what + by);
    };
    // One of the first's directories that hold the second's, whichever the refusal finds first.
    const auto inside_one_of = [&](const std::string& directory, const std::string& setting,
                                   const std::vector<std::pair<std::string, std::string>>& holders) {
        std::vector<testing::Matcher<const std::string&>> any;
        for (const auto& [path, its_setting] : holders) {
            any.push_back(said(directory, setting + " (not made yet), lies inside " + path + ", the " + its_setting));
        }
        return testing::Matcher<const std::string&>(testing::AnyOfArray(any));
    };
    const std::pair<std::string, std::string> bases{tree.dir / "www/update", "BasesDir"};
    const std::pair<std::string, std::string> index{tree.dir / "www", "directory of IndexPath"};
    struct row {
        const char* name;
        const char* setting;    // the second's setting that names another directory than its own
        std::string value;
        testing::Matcher<const std::string&> refusal;
    };
    const row rows[] = {
        {"BasesDir", "BasesDir", tree.dir / "www/update", said(tree.dir / "www/update", "BasesDir, is the BasesDir")},
        {"BasesDir through a link", "BasesDir", second.dir / "link",
         said(second.dir / "link", "BasesDir, is " + (tree.dir / "www/update") + ", the BasesDir")},
        {"BasesDir spelt otherwise", "BasesDir", tree.dir / "www/./update/",
         said(tree.dir / "www/./update", "BasesDir, is " + (tree.dir / "www/update") + ", the BasesDir")},
        {"the package store as BasesDir", "BasesDir", store, said(store, "BasesDir, is the BasesDir's package store")},
        {"IndexPath", "IndexPath", tree.dir / "www/other.html",
         said(tree.dir / "www", "directory of IndexPath, is the directory of IndexPath")},
        {"LogsDir", "LogsDir", tree.dir / "logs", said(tree.dir / "logs", "LogsDir, is the LogsDir")},
        {"ConfigsDir as LogsDir", "LogsDir", tree.dir / "configs", said(tree.dir / "configs", "LogsDir, is the ConfigsDir")},
        {"LogsDir inside the first's ConfigsDir", "LogsDir", tree.dir / "configs/logs",
         said(tree.dir / "configs/logs",
              "LogsDir (not made yet), lies inside " + (tree.dir / "configs") + ", the ConfigsDir")},
        {"LogsDir inside the first's BasesDir", "LogsDir", tree.dir / "www/update/logs",
         inside_one_of(tree.dir / "www/update/logs", "LogsDir", {bases, index})},
        {"a BasesDir to be made in the first's", "BasesDir", tree.dir / "www/update/new",
         inside_one_of(tree.dir / "www/update/new", "BasesDir", {bases, index})},
        {"a RuntimeDir inside the first's BasesDir", "RuntimeDir", tree.dir / "www/update/run",
         inside_one_of(tree.dir / "www/update/run", "RuntimeDir", {bases, index})},
        {"a LogsDir holding the first's", "LogsDir", tree.dir.path(),
         testing::AllOf(testing::StartsWith("ulvo does not start: the directory " + tree.dir.path() +
                                            ", this instance's LogsDir, holds " + tree.dir.path() + "/"),
                        testing::EndsWith(by))},
    };
    // The tree's registry with `setting` naming `value`.
    const auto name_in = [](const e2e::ulvo_tree& t, const std::string& setting, const std::string& value) {
        t.write_registry();
        std::string registry = test_support::read_bytes(t.registry_path());
        const std::string name = "\"" + setting + "\"=";
        const std::size_t line = registry.find(name);
        ASSERT_NE(line, std::string::npos);
        registry.replace(line, registry.find('\n', line) - line, name + "\"" + value + "\"");
        test_support::write_bytes(t.registry_path(), registry);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        name_in(second, r.setting, r.value);
        bool overran = false;
        const run_result refused = second.run_within({"-service"}, std::chrono::seconds(90), overran);
        ASSERT_FALSE(overran) << "the second service did not end within 90 s";
        EXPECT_EQ(refused.status, 70);
        const std::vector<std::string> lines = e2e::lines_of(refused.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), r.refusal);
        EXPECT_FALSE(std::filesystem::exists(second.dir / "run/QELT.status"));
        EXPECT_FALSE(std::filesystem::exists(second.dir / "configs/ulvo_config.sqlite3"));
    }
    EXPECT_EQ(tree_listing(tree.dir / "www"), web_root);
    const run_result served = tree.run({"-c:get_updates_destination_dir", "-script"});
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, tree.dir / "www/update" + "\n");
    EXPECT_EQ(tree.stop_service(), 0);
    // Its own directories serve the second.
    second.write_registry();
    ASSERT_TRUE(second.start_service());
    // A BasesDir the first named before it was made, made while both run, stays the first's: the
    // second is refused it at its next start.
    const std::string later = tree.dir / "www/later";
    name_in(tree, "BasesDir", later);
    ASSERT_TRUE(tree.start_service());
    ASSERT_TRUE(std::filesystem::create_directory(later));
    EXPECT_EQ(second.stop_service(), 0);
    name_in(second, "BasesDir", later);
    bool overran = false;
    const run_result refused = second.run_within({"-service"}, std::chrono::seconds(90), overran);
    ASSERT_FALSE(overran) << "the second service did not end within 90 s";
    EXPECT_EQ(refused.status, 70);
    EXPECT_THAT(e2e::lines_of(refused.err),
                testing::Contains("ulvo does not start: the directory " + later + ", this instance's BasesDir, is the "
                                  "BasesDir" + of_the_instance(tree.service_pid(), tree)));
    EXPECT_EQ(tree.stop_service(), 0);
}

// What another account (or an earlier run) may have left at the names the service opens in its
// log directory: a FIFO, a symbolic link, a file of another user. Each is refused without waiting,
// left as it is, and the service starts.
TEST(ulvo_program, entries_planted_in_the_log_directory_are_refused_and_the_service_starts) {
    e2e::ulvo_tree tree;
    const std::string logs = tree.dir / "logs";
    test_support::write_bytes(tree.dir / "victim", "victim");
    ASSERT_EQ(::mkfifo((logs + "/info_file.ulvo.log").c_str(), 0666), 0);
    ASSERT_EQ(::symlink((tree.dir / "victim").c_str(), (logs + "/ulvo.log").c_str()), 0);
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(tree.run({"-c:get_updates_destination_dir", "-script"}).status, 0);
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_EQ(test_support::read_bytes(tree.dir / "victim"), "victim");
    struct stat st {};
    ASSERT_EQ(::lstat((logs + "/info_file.ulvo.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::lstat((logs + "/ulvo.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    if (::geteuid() != 0) return;  // files of another user need root to make
    for (const char* name : {"info_file.ulvo.log", "ulvo.log"}) {
        const std::string path = logs + "/" + name;
        std::filesystem::remove(path);
        test_support::write_bytes(path, "foreign");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(tree.run({"-c:get_updates_destination_dir", "-script"}).status, 0);
    EXPECT_EQ(tree.stop_service(), 0);
    for (const char* name : {"info_file.ulvo.log", "ulvo.log"}) {
        const std::string path = logs + "/" + name;
        EXPECT_EQ(test_support::read_bytes(path), "foreign") << name;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << name;
    }
}

// Sends `frame` on a new connection to the socket at `path` and reads until the service closes it.
void send_frame(const std::string& path, const std::vector<std::uint8_t>& frame) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    ::close(fd);
}

std::size_t archives_in(const std::string& dir) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) count += entry.path().extension() == ".zip";
    return count;
}

// Frames a local user sends that the service refuses (too large, not a call, a call of nothing
// there is, arguments that do not read) cost that user a line at most: none makes a history dump,
// so the archives of earlier dumps in the log directory stay.
TEST(ulvo_program, refused_frames_of_a_user_leave_the_archives_of_the_log_directory) {
    e2e::ulvo_tree tree;
    const std::string logs = tree.dir / "logs";
    const std::string earlier = logs + "/ulvo2021-07-04_10-00-00.zip";
    // Near the archives' bound (1 MiB here): a few dumps more and it would be the first to go.
    test_support::write_bytes(earlier, std::string(950 * 1024, 'a'));
    ASSERT_TRUE(tree.start_service());
    const std::size_t before = archives_in(logs);

    const auto framed = [](const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> frame(4);
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(body.size() >> (8 * i));
        frame.insert(frame.end(), body.begin(), body.end());
        return frame;
    };
    const auto call_of = [&](const std::string& function) {
        serialization::binary_stream stream;
        rpc_light::details::write_call_header(stream, function);
        return framed(std::vector<std::uint8_t>(stream.begin(), stream.end()));
    };
    std::vector<std::uint8_t> with_bad_argument = call_of("management::updates::get_task_info");
    with_bad_argument[with_bad_argument.size() - 4] = 1;  // one argument, and no byte of it
    const std::vector<std::vector<std::uint8_t>> frames = {
        {0x00, 0x00, 0x20, 0x00},  // 2 MiB announced
        framed(std::vector<std::uint8_t>(64, 0xEE)),
        call_of("management::updates::no_such_function"),
        with_bad_argument,
    };
    const std::string socket = tree.dir / "run/update_service_management_for_users_vazuva.sock";
    for (int i = 0; i < 200; ++i) send_frame(socket, frames[i % frames.size()]);

    EXPECT_EQ(tree.run({"-c:get_updates_destination_dir", "-script"}).status, 0);
    EXPECT_EQ(tree.stop_service(), 0);
    EXPECT_LE(archives_in(logs), before + 2);
    EXPECT_TRUE(std::filesystem::exists(earlier));
    // The developer log and its numbered backups: a busy start may already have rotated it.
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("ulvo.log")) log += test_support::read_bytes(entry.path());
    }
    EXPECT_NE(log.find("for announcing more than 1048576 bytes; most from uid " + std::to_string(::geteuid()) + " ("),
              std::string::npos);
}

// A registry file edited by hand: a UTF-8 byte-order mark is no fault, a value given twice stops
// the start with the file, the line and the cause.
TEST(ulvo_program, a_hand_edited_registry_stops_the_start_naming_its_line_and_cause) {
    e2e::ulvo_tree tree;
    const std::string path = tree.registry_path();
    const std::string original = test_support::read_bytes(path);
    const std::string runtime_dir = "\"RuntimeDir\"=\"" + (tree.dir / "run") + "\"\n";
    std::string twice = original;
    const std::size_t at = twice.find(runtime_dir);
    ASSERT_NE(at, std::string::npos);
    twice.insert(at + runtime_dir.size(), "\"runtimedir\"=\"/tmp\"\n");
    const std::size_t line = static_cast<std::size_t>(std::count(twice.begin(), twice.begin() + at, '\n')) + 2;
    test_support::write_bytes(path, twice);
    const run_result refused = tree.run({"-service"});
    EXPECT_EQ(refused.status, 70);
    EXPECT_THAT(refused.err,
                testing::HasSubstr("The registry file " + path + " (named by ULVO_REGISTRY) could not be read: "));
    EXPECT_THAT(refused.err, testing::HasSubstr("it is corrupt at line " + std::to_string(line) +
                                                ": the value \"runtimedir\" is given a second time in the key"));
    EXPECT_EQ(test_support::read_bytes(path), twice);

    test_support::write_bytes(path, "\xEF\xBB\xBF" + original);
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(tree.stop_service(), 0);
}

// A registry file that cannot be read refuses the start before any setting is used, so nothing is
// made in the default RuntimeDir: the one line says which file, that ULVO_REGISTRY named it, and
// why, in words.
TEST(ulvo_program, a_registry_file_that_cannot_be_read_refuses_the_start_naming_it) {
    const bool default_runtime_dir_absent = !std::filesystem::exists("/run/ulvo");
    struct row {
        const char* name;
        std::string file;  // below the tree
        std::function<void(const std::string&)> prepare;
        std::string cause;
    };
    const row rows[] = {
        {"a typo in ULVO_REGISTRY", "registry.rg", [](const std::string&) {},
         "it does not exist. Every setting is read from it: correct ULVO_REGISTRY, or unset it to read "
         "/etc/ulvo/registry.reg."},
        {"a path through a file", "registry.reg/registry.reg", [](const std::string&) {},
         "a directory on its path does not exist. Every setting is read from it: correct ULVO_REGISTRY, or unset it "
         "to read /etc/ulvo/registry.reg."},
        {"a directory", "registry.d", [](const std::string& path) { std::filesystem::create_directories(path); },
         "it is not a regular file, or is larger than a registry file may be."},
        {"a file this account may not read", "unreadable.reg",
         [](const std::string& path) {
             test_support::write_bytes(path, "REGEDIT4\n");
             ::chmod(path.c_str(), 0);
         },
         "this account may not read it."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.file == "unreadable.reg" && ::geteuid() == 0) continue;  // root reads it all the same
        e2e::ulvo_tree tree;
        const std::string path = tree.dir / r.file;
        r.prepare(path);
        bool overran = false;
        const run_result refused =
            tree.run_within({"-service"}, std::chrono::seconds(90), overran, {"ULVO_REGISTRY=" + path});
        ASSERT_FALSE(overran) << "the service did not end within 90 s";
        EXPECT_EQ(refused.status, 70);
        EXPECT_EQ(refused.err,
                  "The registry file " + path + " (named by ULVO_REGISTRY) could not be read: " + r.cause + "\n");
        EXPECT_FALSE(std::filesystem::exists(tree.dir / "run/QELT.status"));
        if (default_runtime_dir_absent) {
            EXPECT_FALSE(std::filesystem::exists("/run/ulvo"));
        }
    }
}

// Every setting comes from the registry file, so a start refuses one that an account other than
// root and the service's own may write (its mode, its owner, an access list entry, a directory
// above it, a link on its path that such an account owns, even in a sticky directory of root's),
// naming the file and the writer, before it makes anything and before it takes any setting from
// it: the SyslogSocket it names hears nothing of the refusal. Root's 0644 file in root's 0755
// directory starts, also through root's link in a sticky directory.
TEST(ulvo_program, a_registry_file_another_account_may_write_refuses_the_start) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another account";
    const std::string nobody = ::getpwuid(65534)->pw_name;
    struct row {
        const char* name;
        std::function<void(const std::string& directory, const std::string& file)> prepare;
        std::string said;  // after "Refusing the registry file F: "; empty: the service starts
        uid_t link_owner = static_cast<uid_t>(-1);  // else the path is a link of this owner in a sticky directory
    };
    const row rows[] = {
        {"root's 0644 file in root's 0755 directory", [](const std::string&, const std::string&) {}, ""},
        {"0666", [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0666); },
         "the file itself (owner root, group root, mode 0666) may be written by every account"},
        {"owned by a plain user", [](const std::string&, const std::string& file) { ::chown(file.c_str(), 65534, -1); },
         "the file itself (owner " + nobody + ", group root, mode 0644) may be written by its owner, the user " + nobody},
        {"in a directory a plain user may write",
         [](const std::string& directory, const std::string&) { ::chown(directory.c_str(), 65534, -1); },
         "its parent {d} (owner " + nobody + ", group root, mode 0755) may be written by its owner, the user " + nobody},
        {"an access list entry writes",
         [](const std::string&, const std::string& file) {
             ASSERT_EQ(std::system(("setfacl -m u:65534:rw " + file).c_str()), 0);
         },
         "the file itself (owner root, group root, mode 0664) may be written by the user " + nobody +
             " through its access list"},
        {"through root's link in a sticky directory", [](const std::string&, const std::string&) {}, "", 0},
        {"through a plain user's link in a sticky directory of root's", [](const std::string&, const std::string&) {},
         "the symbolic link {l} on its path (to {f}; owner " + nobody + ", group root) may be replaced by its owner, "
         "the user " + nobody,
         65534},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        e2e::ulvo_tree tree;
        const std::string directory = tree.dir / "etc";
        std::string file = directory + "/registry.reg";
        ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
        ::chmod(directory.c_str(), 0755);
        std::filesystem::copy_file(tree.registry_path(), file);
        ::chmod(file.c_str(), 0644);
        r.prepare(directory, file);
        std::string said = r.said;
        if (r.link_owner != static_cast<uid_t>(-1)) {
            const std::string sticky = tree.dir / "sticky";
            ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
            const std::string link = sticky + "/registry.reg";
            ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
            ASSERT_EQ(::lchown(link.c_str(), r.link_owner, 0), 0);
            if (const std::size_t at = said.find("{f}"); at != std::string::npos) said.replace(at, 3, file);
            if (const std::size_t at = said.find("{l}"); at != std::string::npos) said.replace(at, 3, link);
            file = link;
        }
        const std::vector<std::string> environment = {"ULVO_REGISTRY=" + file};
        if (said.empty()) {
            ASSERT_TRUE(tree.start_service("", environment));
            EXPECT_EQ(tree.stop_service(), 0);
            continue;
        }
        if (const std::size_t at = said.find("{d}"); at != std::string::npos) said.replace(at, 3, directory);
        // The socket the refused file names as SyslogSocket.
        const test_support::datagram_listener named_socket(tree.dir / "syslog");
        bool overran = false;
        const run_result refused = tree.run_within({"-service"}, std::chrono::seconds(90), overran, environment);
        ASSERT_FALSE(overran) << "the service did not end within 90 s";
        EXPECT_EQ(refused.status, 70);
        EXPECT_THAT(named_socket.drain(), testing::IsEmpty());
        EXPECT_EQ(refused.err, "Refusing the registry file " + file + ": " + said +
                                   ", an account other than root and the service's own, which could change every "
                                   "setting; let only root or the service's account write the file and every "
                                   "directory above it (a sticky directory of root's excepted), and name no "
                                   "symbolic link on its path that another account owns\n");
        EXPECT_FALSE(std::filesystem::exists(tree.dir / "run/QELT.status"));
        EXPECT_FALSE(std::filesystem::exists(tree.dir / "configs/ulvo_config.sqlite3"));
    }
}

// A configuration change names its caller's program. A service that may not trace other processes
// (as under the shipped unit) cannot read which program a root client runs: the event names it by
// what the client calls itself, marked as its claim; a service that may, by its program file.
TEST(ulvo_program, a_configuration_change_names_the_callers_program_or_else_its_claim) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a client of root's, which a service without the right to trace cannot read";
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::string caller;
    } rows[] = {
        {"without the right to trace", {"ULVO_TEST_WITHOUT_TRACE=1"}, "\"ulvo\" (as the process names itself)"},
        {"with it", {}, "ulvo"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        e2e::ulvo_tree tree;
        std::filesystem::create_directories(tree.dir / "source");
        ASSERT_TRUE(tree.start_service("", r.environment));
        pid_t client = -1;
        const run_result set = tree.run(
            {"-c:set_update_source_parameters", "-source:directory", "-updates_source_directory:" + (tree.dir / "source")},
            {}, [&](pid_t pid) { client = pid; });
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(tree.stop_service(), 0);
        const std::vector<std::string> lines = e2e::lines_of(test_support::read_bytes(tree.service_error_path()));
        EXPECT_THAT(lines, testing::Contains(testing::StartsWith(r.caller + " (process " + std::to_string(client) +
                                                                 ") changed the update configuration from ")))
            << test_support::read_bytes(tree.service_error_path());
    }
}

// A database file the service cannot use is moved aside and an empty database takes its place:
// the service starts, and an error event (on standard error: no syslog listens in the tree) names
// the file it was moved to, since what it held is no longer seen.
TEST(ulvo_program, a_database_that_cannot_be_read_is_moved_aside_with_an_event_naming_where) {
    e2e::ulvo_tree tree;
    const std::string database = tree.dir / "configs/ulvo_config.sqlite3";
    const std::string unusable(8192, 'x');
    test_support::write_bytes(database, unusable);
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(tree.stop_service(), 0);
    const std::vector<std::string> lines = e2e::lines_of(test_support::read_bytes(tree.service_error_path()));
    EXPECT_THAT(lines, testing::Contains(testing::AllOf(
                           testing::StartsWith("The database " + database + " could not be used ("),
                           testing::HasSubstr("): it was moved to " + database +
                                              ".backup, and the service starts with an empty database in its place."),
                           testing::EndsWith("[0xC2020143]"))));
    EXPECT_TRUE(test_support::read_bytes(database + ".backup") == unusable);
}

// Every start that fails says why as the last line of its standard error (the journal under
// systemd), whether or not the developer log is on, naming the file or setting it is about in this
// system's words; each run is bounded, so a start that goes on instead fails its row at once.
TEST(ulvo_program, every_refused_start_says_why_on_standard_error) {
    const std::string users_socket = "update_service_management_for_users_vazuva.sock";
    // What the last line of standard error must be: the reason's own line, not another line that
    // quotes it (the failure's event); and a line it must have besides (the event: no syslog
    // listens in the tree).
    struct expectation {
        testing::Matcher<const std::string&> reason;
        std::string event;
    };
    struct row {
        const char* name;
        std::function<expectation(e2e::ulvo_tree&)> prepare;  // makes the tree's fault
    };
    const row rows[] = {
        {"a directory where the users' socket is bound first",
         [&](e2e::ulvo_tree& t) -> expectation {
             const std::string temporary = t.dir / ("run/." + users_socket + "~");
             std::filesystem::create_directories(temporary);
             return {testing::AllOf(testing::StartsWith("The sockets of the service in " + (t.dir / "run") +
                                                        " do not accept connections: Could not bind the socket " +
                                                        (t.dir / ("run/" + users_socket)) + " under its temporary name " +
                                                        temporary + ": "),
                                    testing::EndsWith("; the service does not start")),
                     ""};
         }},
        {"a directory where the database is",
         [](e2e::ulvo_tree& t) -> expectation {
             std::filesystem::create_directories(t.dir / "configs/ulvo_config.sqlite3");
             return {testing::StartsWith("The database " + (t.dir / "configs/ulvo_config.sqlite3") +
                                         " (in ConfigsDir) could not be opened: "),
                     ""};
         }},
        {"a database the update service refuses",
         [](e2e::ulvo_tree& t) -> expectation {
             if (!t.start_service() || t.stop_service() != 0) return {testing::Eq("<the first start failed>"), ""};
             test_support::raw_db(t.dir / "configs/ulvo_config.sqlite3")
                 .must("insert into update_management_settings select id + 1, number_of_updates_to_keep, "
                       "max_task_info_storage_time_days, auto_update_state from update_management_settings;");
             return {testing::Eq("Invalid update service settings."),
                     "Critical error of the update service: Invalid update service settings. [0xC2020131]"};
         }},
        {"no message catalogue",
         [](e2e::ulvo_tree& t) -> expectation {
             std::filesystem::remove(t.dir / "install/ulvo_messages.xml");
             return {testing::Eq("The message catalogue " + (t.dir / "install/ulvo_messages.xml") +
                                 " does not exist: it is the file that the setting TextResources "
                                 "(\"ulvo_messages.xml\") names in the directory of the setting InstallDir (" +
                                 (t.dir / "install") + ")"),
                     ""};
         }},
        {"a RuntimeDir through a symbolic link on its path",
         [](e2e::ulvo_tree& t) -> expectation {
             std::filesystem::create_directories(t.dir / "real");
             std::filesystem::create_symlink("real", t.dir / "l");
             t.write_registry("\"RuntimeDir\"=\"" + (t.dir / "l/run") + "\"\n");
             return {testing::Eq("Refusing the runtime directory " + (t.dir / "l/run") + ": " + (t.dir / "l") +
                                 " on its path is a symbolic link (to real), and the service follows none there, so "
                                 "that nobody can lead it elsewhere; name the directory it leads to: ulvo-registry-set "
                                 "--file " + t.registry_path() + " server RuntimeDir=sz:" + (t.dir / "real/run")),
                     ""};
         }},
        {"a RuntimeDir that is a symbolic link",
         [](e2e::ulvo_tree& t) -> expectation {
             std::filesystem::create_symlink(t.dir / "run", t.dir / "linked");
             t.write_registry("\"RuntimeDir\"=\"" + (t.dir / "linked") + "\"\n");
             return {testing::Eq("Refusing the runtime directory " + (t.dir / "linked") +
                                 ": it is a symbolic link (to " + (t.dir / "run") +
                                 "), and the service follows none there, so that nobody can lead it elsewhere; name "
                                 "the directory it leads to: ulvo-registry-set --file " + t.registry_path() +
                                 " server RuntimeDir=sz:" + (t.dir / "run")),
                     ""};
         }},
        {"a RuntimeDir whose parent is missing",
         [](e2e::ulvo_tree& t) -> expectation {
             t.write_registry("\"RuntimeDir\"=\"" + (t.dir / "gone/run") + "\"\n");
             return {testing::Eq("Could not create the runtime directory " + (t.dir / "gone/run") +
                                 " (RuntimeDir): its parent directory " + (t.dir / "gone") + " does not exist."),
                     ""};
         }},
        {"a missing ConfigsDir",
         [](e2e::ulvo_tree& t) -> expectation {
             std::filesystem::remove_all(t.dir / "configs");
             return {testing::Eq("The database " + (t.dir / "configs/ulvo_config.sqlite3") +
                                 " (in ConfigsDir) could not be opened: its parent directory " + (t.dir / "configs") +
                                 " does not exist"),
                     ""};
         }},
        {"a RuntimeDir below a file",
         [](e2e::ulvo_tree& t) -> expectation {
             test_support::write_bytes(t.dir / "file", "");
             t.write_registry("\"RuntimeDir\"=\"" + (t.dir / "file/run") + "\"\n");
             return {testing::Eq("Refusing the runtime directory " + (t.dir / "file/run") + ": " + (t.dir / "file") +
                                 " on its path is not a directory"),
                     ""};
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        e2e::ulvo_tree tree;
        const expectation expected = r.prepare(tree);
        bool overran = false;
        const run_result refused = tree.run_within({"-service"}, std::chrono::seconds(90), overran);
        ASSERT_FALSE(overran) << r.name << ": the service did not end within 90 s";
        EXPECT_EQ(refused.status, 70);
        const std::vector<std::string> lines = e2e::lines_of(refused.err);
        ASSERT_FALSE(lines.empty()) << "nothing on standard error";
        EXPECT_THAT(lines.back(), expected.reason) << refused.err;
        if (!expected.event.empty()) {
            EXPECT_THAT(lines, testing::Contains(expected.event)) << refused.err;
        }
    }
}

// A refused start's reason reaches the system log where one listens (a datagram socket at
// SyslogSocket stands in for it), so that a start from a script that drops standard error leaves a
// trace; not when standard error is the journal's own stream (JOURNAL_STREAM names its device and
// inode), which keeps it already. A JOURNAL_STREAM inherited with standard error sent elsewhere
// does not count.
TEST(ulvo_program, a_refused_start_says_why_in_the_system_log_unless_standard_error_is_the_journal) {
    enum class journal { unset, this_stream, another_stream };
    struct row {
        const char* what;
        bool before_the_audit_log;  // else after it: the catalogue is missing
        journal stream;
        bool logged;
    };
    const row rows[] = {
        {"refused before the audit log runs", true, journal::unset, true},
        {"refused after the audit log ran", false, journal::unset, true},
        {"standard error is the journal", true, journal::this_stream, false},
        {"JOURNAL_STREAM names another file", true, journal::another_stream, true},
    };
    const auto stream_of = [](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::ulvo_tree tree;
        const test_support::datagram_listener system_log(tree.dir / "syslog");
        if (r.before_the_audit_log) {
            std::filesystem::create_symlink(tree.dir / "run", tree.dir / "linked");
            tree.write_registry("\"RuntimeDir\"=\"" + (tree.dir / "linked") + "\"\n");
        } else {
            std::filesystem::remove(tree.dir / "install/ulvo_messages.xml");
        }
        const std::string error_path = tree.dir / "service.err";
        const int error_fd = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(error_fd, 0);
        const std::string other_path = tree.dir / "other";
        test_support::write_bytes(other_path, "");
        const int other_fd = ::open(other_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other_fd, 0);
        const std::string stream = r.stream == journal::this_stream    ? stream_of(error_fd)
                                   : r.stream == journal::another_stream ? stream_of(other_fd)
                                                                          : "";
        ::close(other_fd);
        tree.service_error_fd = error_fd;
        tree.launch_service("", {"JOURNAL_STREAM=" + stream});
        EXPECT_FALSE(tree.wait_until_serving());
        EXPECT_EQ(tree.stop_service(), 70);
        ::close(error_fd);
        const std::vector<std::string> lines = e2e::lines_of(test_support::read_bytes(error_path));
        ASSERT_FALSE(lines.empty());
        const std::string reason = lines.back();
        EXPECT_THAT(reason, testing::StartsWith(r.before_the_audit_log ? "Refusing the runtime directory "
                                                                       : "The message catalogue "));
        std::vector<std::string> records;
        for (const std::string& record : system_log.drain()) {
            if (record.ends_with("]: " + reason)) records.push_back(record);
        }
        if (!r.logged) {
            EXPECT_THAT(records, testing::IsEmpty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        // Facility user, severity error; the event source names the record.
        EXPECT_THAT(records[0], testing::StartsWith("<11>"));
        EXPECT_THAT(records[0], testing::HasSubstr(" Basewellsvc["));
    }
}

// A refused start whose standard error is a terminal with its output suspended: the reason's line
// waits for the terminal only a short while, never as long as it stays suspended.
TEST(ulvo_program, a_refused_start_ends_on_a_suspended_terminal) {
    const test_support::pseudo_terminal pty;
    ASSERT_TRUE(pty.valid());
    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOOFF), 0);
    e2e::ulvo_tree tree;
    std::filesystem::remove(tree.dir / "install/ulvo_messages.xml");
    tree.service_error_fd = pty.terminal.get();
    int status = -1;
    const auto took = time_with_output_held(pty.terminal.get(), [&] {
        tree.launch_service();
        status = tree.wait_for_service_end();
    });
    EXPECT_EQ(status, 70);
    EXPECT_LT(took, output_held_bound);
}

TEST(ulvo_program, without_the_catalogue_the_service_never_starts_up) {
    e2e::ulvo_tree tree;
    std::filesystem::remove(tree.dir / "install/ulvo_messages.xml");
    const run_result r = tree.run({"-service"});
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(test_support::read_bytes(tree.dir / "logs/ulvo.log").find("Starting up"), std::string::npos);
}

// A TextResources that names no file ends the start and every client alike, each naming the path
// looked for and the two settings it is made of, and, where InstallDir holds the catalogue the
// package installs, the command that names it.
TEST(ulvo_program, a_text_resources_setting_that_names_no_file_is_named_by_the_start_and_the_client) {
    e2e::ulvo_tree tree;
    std::string registry = test_support::read_bytes(tree.registry_path());
    const std::string setting = "\"TextResources\"=\"ulvo_messages.xml\"";
    const std::size_t at = registry.find(setting);
    ASSERT_NE(at, std::string::npos);
    registry.replace(at, setting.size(), "\"TextResources\"=\"ulvo_messagse.xml\"");
    test_support::write_bytes(tree.registry_path(), registry);
    const std::string said = "The message catalogue " + (tree.dir / "install/ulvo_messagse.xml") +
                             " does not exist: it is the file that the setting TextResources (\"ulvo_messagse.xml\") "
                             "names in the directory of the setting InstallDir (" + (tree.dir / "install") +
                             "); the catalogue the package installs is there: ulvo-registry-set --file " +
                             tree.registry_path() + " server TextResources=sz:ulvo_messages.xml";
    bool overran = false;
    const run_result start = tree.run_within({"-service"}, std::chrono::seconds(90), overran);
    ASSERT_FALSE(overran) << "the service did not end within 90 s";
    EXPECT_EQ(start.status, 70);
    ASSERT_FALSE(e2e::lines_of(start.err).empty());
    EXPECT_EQ(e2e::lines_of(start.err).back(), said);
    for (const bool script : {false, true}) {
        SCOPED_TRACE(script ? "-script" : "normal");
        std::vector<std::string> arguments{"-c:list_updates"};
        if (script) arguments.push_back("-script");
        const run_result client = tree.run(arguments);
        EXPECT_EQ(client.status, 1);
        EXPECT_EQ(client.out, "");
        EXPECT_EQ(client.err, said + "\n");
    }
}

// A status file the client cannot read is named with what is wrong with it and the fix, in this
// system's words: no name of a system call, no code's number at its end.
TEST(ulvo_program, a_status_file_the_client_cannot_read_is_named) {
    struct row {
        const char* what;
        std::function<void(const std::string&)> make;
        int status;
        std::string said;  // after "The status file <path> of ulvo "
    };
    const row rows[] = {
        {"a text that is no status",
         [](const std::string& path) { test_support::write_bytes(path, "state=4\npid=x\n"); }, 87,
         "holds no state the service wrote (its lines state=, pid= and start_time=), so whether the service runs "
             "is not known; the service writes it anew when it starts and when it stops: restart ulvo"},
        {"a symbolic link", [](const std::string& path) { std::filesystem::create_symlink("/etc/hostname", path); },
         40, "is a symbolic link, which is never read, so whether the service runs is not known; the service writes "
             "it anew when it starts and when it stops: restart ulvo"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::ulvo_tree tree;
        const std::string status_file = tree.dir / "run/QELT.status";
        r.make(status_file);
        const run_result client = tree.run({"-c:list_updates"});
        EXPECT_EQ(client.status, r.status) << client.err;
        EXPECT_THAT(client.err, testing::HasSubstr("The status file " + status_file + " of ulvo " + r.said + "\n"));
        EXPECT_THAT(client.err, testing::Not(testing::HasSubstr("QueryServiceStatus")));
        EXPECT_THAT(client.err, testing::Not(testing::HasSubstr("Code:")));
    }
}

// Every entry below `root`, as paths relative to it, in order.
std::vector<std::string> entries_below(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        entries.push_back(entry.path().lexically_relative(root));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The start checks RuntimeDir once and works through the directory it opened from then on: a link
// put in its place between the check and the clean-up of what an earlier instance left leads
// nothing elsewhere, the clean-up removes records alone, and the sockets are made beside the lock
// and the status file in the directory that was checked. The test, as root, stands in for an
// account that could write the directory's parent.
TEST(ulvo_program, the_start_works_in_the_runtime_directory_it_checked) {
    e2e::ulvo_tree tree;
    const std::string run = tree.dir / "run";
    const std::string checked = tree.dir / "run.checked";
    const std::string elsewhere = tree.dir / "elsewhere";
    std::filesystem::create_directories(run + "/runs/a-directory");
    test_support::write_bytes(run + "/runs/2147483646", "a record a killed instance left\n");
    test_support::write_bytes(run + "/runs/notes", "not a record\n");
    ::symlink("/etc/hostname", (run + "/runs/3").c_str());
    std::filesystem::create_directories(elsewhere + "/runs");
    test_support::write_bytes(elsewhere + "/runs/4242", "another party's file\n");
    test_support::write_bytes(elsewhere + "/runs/kept", "another party's file\n");
    const auto serving_in_checked = [&] {
        return test_support::read_bytes(checked + "/QELT.status").find("state=4\n") != std::string::npos;
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    bool swapped = false;
    bool served = false;
    std::vector<std::string> while_serving;
    bool overran = false;
    std::thread swapper;
    const run_result result = tree.run({"-service"}, {"ULVO_TEST_START_DELAY_MS=3000"}, [&](pid_t pid) {
        swapper = std::thread([&, pid] {
            std::unique_lock<std::mutex> lock(mutex);
            // Starting: the directory was checked and its lock taken; the clean-up and the sockets
            // follow the delay.
            for (int i = 0; i < 600 && !ended && tree.service_state() != 2; ++i) {
                changed.wait_for(lock, std::chrono::milliseconds(100));
            }
            swapped = !ended && ::rename(run.c_str(), checked.c_str()) == 0 &&
                      ::symlink(elsewhere.c_str(), run.c_str()) == 0;
            for (int i = 0; i < 1200 && swapped && !ended && !serving_in_checked(); ++i) {
                changed.wait_for(lock, std::chrono::milliseconds(100));
            }
            served = serving_in_checked();
            if (served) while_serving = entries_below(checked);
            ::kill(pid, SIGTERM);
            if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return ended; })) {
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
    swapper.join();
    ASSERT_FALSE(overran) << "the service did not end within 120 s";
    ASSERT_TRUE(swapped) << "the start never said it was starting";
    EXPECT_TRUE(served) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(while_serving, testing::IsSupersetOf({"QELT.lock", "QELT.status", "update_service_management_vazuva.sock",
                                                      "update_service_management_for_users_vazuva.sock"}));
    EXPECT_EQ(entries_below(elsewhere), (std::vector<std::string>{"runs", "runs/4242", "runs/kept"}));
    EXPECT_EQ(entries_below(checked + "/runs"), (std::vector<std::string>{"3", "a-directory", "notes"}));
    EXPECT_NE(test_support::read_bytes(checked + "/QELT.status").find("state=1\n"), std::string::npos);
}

// Without /proc the start cannot reach its runtime directory or its processes: it says that it
// needs /proc and ends before it takes a lock or makes a directory. As root, the service runs in a
// mount namespace of its own with an empty file system over its own /proc/<pid>/fd (the rest of
// /proc stays: the sanitizers cannot run without it).
TEST(ulvo_program, a_start_without_proc_says_that_it_needs_proc) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    e2e::ulvo_tree tree;
    const std::string registry = tree.registry_path();
    int error_pipe[2];
    ASSERT_EQ(::pipe2(error_pipe, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(error_pipe[1], 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setenv("ULVO_REGISTRY", registry.c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        // The program keeps this process's pid, and so this /proc/<pid>/fd.
        const std::string own_descriptors = "/proc/" + std::to_string(::getpid()) + "/fd";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", own_descriptors.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k") != 0) {
            ::_exit(125);
        }
        ::execl(ULVO_PROGRAM, ULVO_PROGRAM, "-service", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(error_pipe[1]);
    std::string error;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{error_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(error_pipe[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        error.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(error_pipe[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(ended) << "the service did not end within 90 s";
    if (e2e::decode_status(raw) == 125) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(e2e::decode_status(raw), 70) << error;
    const std::vector<std::string> lines = e2e::lines_of(error);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), testing::StartsWith("The service needs /proc mounted, and it does not show this "
                                                  "process's descriptors here (/proc/self/fd)"));
    EXPECT_THAT(lines.back(), testing::HasSubstr("mount proc on /proc"));
    EXPECT_FALSE(std::filesystem::exists(tree.dir / "configs/ulvo_config.sqlite3"));
    EXPECT_TRUE(std::filesystem::is_empty(tree.dir / "run"));
}

// A RuntimeDir with a directory above it that another account may write (by its owner, its mode or
// an access list entry the mask lets through), unless that directory is sticky and root's, refuses
// the start naming that directory, its owner and mode: that account could put anything in the
// RuntimeDir's place. A service running as root makes none in a sticky directory of root's either,
// where another account may make the name first. RuntimeDir is "<tree>/g/p/run" (short, for the socket paths' limit); "{g}"
// and "{p}" in a row's text stand for "<tree>/g" and "<tree>/g/p", "{own}" for the account
// running the test.
TEST(ulvo_program, a_runtime_directory_another_account_could_swap_refuses_the_start) {
    const passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    const uid_t own = ::geteuid();
    const passwd* nobody = ::getpwuid(65534);
    const group* nogroup = ::getgrgid(65534);
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(nogroup, nullptr);
    const std::string other = nobody->pw_name;
    struct row {
        const char* name;
        uid_t grandparent_owner;
        uid_t parent_owner;
        mode_t parent_mode;
        std::string access_list;  // setfacl -m on the parent; empty: none
        std::string said;         // empty: the service starts
        bool sticky_refusal = false;  // as root: refused for the names others may make in its parent
    };
    const row rows[] = {
        {"of-another-account", own, 65534, 0755, "", "its parent {p} (owner " + other + ", mode 0755)"},
        {"writable-by-all", own, own, 0777, "", "its parent {p} (owner {own}, mode 0777)"},
        {"sticky-of-root", own, 0, 01777, "", "", own == 0},
        {"sticky-of-another-account", own, 65534, 01777, "", "its parent {p} (owner " + other + ", mode 1777)"},
        {"below-another-accounts-directory", 65534, own, 0755, "",
         "the directory {g} above it (owner " + other + ", mode 0755)"},
        {"a-listed-user-writes", own, own, 0755, "u:" + other + ":rwx",
         "its parent {p} (owner {own}, mode 0775, and its access list lets the user " + other + " write)"},
        {"a-listed-group-writes", own, own, 0755, "g:" + std::string(nogroup->gr_name) + ":rwx",
         "its parent {p} (owner {own}, mode 0775, and its access list lets the group " +
             std::string(nogroup->gr_name) + " write)"},
        {"the-mask-keeps-a-listed-writer-out", own, own, 0755, "u:" + other + ":rwx,m::rx", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if ((r.parent_owner != own || r.grandparent_owner != own) && own != 0) continue;
        e2e::ulvo_tree tree;
        const std::string grandparent = tree.dir / "g";
        const std::string parent = grandparent + "/p";
        ASSERT_EQ(::mkdir(grandparent.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::chown(parent.c_str(), r.parent_owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(parent.c_str(), r.parent_mode), 0);
        if (!r.access_list.empty()) {
            ASSERT_EQ(std::system(("setfacl -m " + r.access_list + " " + parent).c_str()), 0);
        }
        ASSERT_EQ(::chown(grandparent.c_str(), r.grandparent_owner, static_cast<gid_t>(-1)), 0);
        tree.write_registry("\"RuntimeDir\"=\"" + parent + "/run\"\n");
        if (r.sticky_refusal) {
            bool overran = false;
            const run_result refused = tree.run_within({"-service"}, std::chrono::seconds(90), overran);
            ASSERT_FALSE(overran) << "the service did not end within 90 s";
            EXPECT_EQ(refused.status, 70);
            EXPECT_THAT(refused.err, testing::HasSubstr("this instance's RuntimeDir (not made yet): it would be made in " +
                                                        parent + ", where other accounts may make a name first"));
            EXPECT_FALSE(std::filesystem::exists(parent + "/run"));
            continue;
        }
        if (r.said.empty()) {
            ASSERT_TRUE(tree.start_service());
            EXPECT_EQ(tree.stop_service(), 0);
            continue;
        }
        std::string said = r.said;
        for (const auto& [mark, text] : {std::pair<std::string, std::string>{"{g}", grandparent},
                                         {"{p}", parent}, {"{own}", self->pw_name}}) {
            const std::size_t at = said.find(mark);
            if (at != std::string::npos) said.replace(at, mark.size(), text);
        }
        bool overran = false;
        const run_result refused = tree.run_within({"-service"}, std::chrono::seconds(90), overran);
        ASSERT_FALSE(overran) << "the service did not end within 90 s";
        EXPECT_EQ(refused.status, 70);
        const std::vector<std::string> lines = e2e::lines_of(refused.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), testing::HasSubstr("Refusing the runtime directory " + parent + "/run: " + said +
                                                     " may be written by an account other than root"));
        // The sentence says why; no code's text in other words follows it.
        EXPECT_THAT(lines.back(), testing::EndsWith("(or a sticky one of root's, as /tmp)"));
        EXPECT_FALSE(std::filesystem::exists(parent + "/run"));
    }
}

// A RuntimeDir that is there already keeps its mode, which someone chose: one through which every
// account reaches the sockets and where nobody but the service makes names is used as it is; any
// other refuses the start, naming the mode it needs, with nothing made in it. As root, a directory
// where other accounts may make names (sticky, as /tmp), or a missing one in such a directory, is
// refused as every directory the service writes is. RuntimeDir is "<tree>/p/run".
TEST(ulvo_program, a_runtime_directory_it_finds_keeps_its_mode) {
    const std::string needs = "the service keeps the mode of a directory it did not make; it needs one that only its "
                              "owner may write and every account may pass through";
    struct row {
        const char* name;
        std::optional<mode_t> mode;  // the RuntimeDir's, made before the start; nullopt: missing
        mode_t parent_mode;
        bool needs_root;
        std::string said;  // after "<RuntimeDir>" in the refusal ("{p}": the parent); empty: the service starts
    };
    const row rows[] = {
        {"0755", 0755, 0755, false, ""},
        {"0711", 0711, 0755, false, ""},
        {"0700", 0700, 0755, false, ": it is there with mode 0700, and " + needs},
        {"0775", 0775, 0755, false, ": it is there with mode 0775, and " + needs},
        {"1777, root's", 01777, 0755, true,
         ", this instance's RuntimeDir: it is a directory where other accounts may make names (sticky, mode 1777)"},
        {"missing in a 1777 directory of root's", std::nullopt, 01777, true,
         ", this instance's RuntimeDir (not made yet): it would be made in {p}, where other accounts may make a name "
         "first (a sticky directory, mode 1777)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.needs_root && ::geteuid() != 0) continue;
        e2e::ulvo_tree tree;
        const std::string parent = tree.dir / "p";
        const std::string run = parent + "/run";
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(parent.c_str(), r.parent_mode), 0);
        if (r.mode) {
            ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(run.c_str(), *r.mode), 0);
        }
        tree.write_registry("\"RuntimeDir\"=\"" + run + "\"\n");
        const auto mode_now = [&run] {
            struct stat st {};
            return ::stat(run.c_str(), &st) == 0 ? std::optional<mode_t>(st.st_mode & 07777) : std::nullopt;
        };
        if (r.said.empty()) {
            ASSERT_TRUE(tree.start_service());
            EXPECT_EQ(mode_now(), r.mode);
            EXPECT_EQ(tree.stop_service(), 0);
            EXPECT_EQ(mode_now(), r.mode);
            continue;
        }
        std::string said = r.said;
        if (const std::size_t at = said.find("{p}"); at != std::string::npos) said.replace(at, 3, parent);
        bool overran = false;
        const run_result refused = tree.run_within({"-service"}, std::chrono::seconds(90), overran);
        ASSERT_FALSE(overran) << "the service did not end within 90 s";
        EXPECT_EQ(refused.status, 70);
        EXPECT_THAT(refused.err, testing::HasSubstr(run + said)) << refused.err;
        EXPECT_EQ(mode_now(), r.mode);
        if (r.mode) {
            EXPECT_TRUE(std::filesystem::is_empty(run));
        }
    }
}

}  // namespace

namespace {

using e2e::lines_of;

TEST(ulvo_program, client_commands_reach_the_running_service) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());

    // No package yet: the application error's code comes first in script mode, and the exit
    // status is the code's low byte (5410 → 34).
    const run_result current = tree.run({"-c:current_update_id", "-script"});
    EXPECT_EQ(current.status, 5410 & 0xFF);
    EXPECT_EQ(current.out, "");
    ASSERT_FALSE(lines_of(current.err).empty());
    EXPECT_EQ(lines_of(current.err).at(0), "5410");
    EXPECT_EQ(tree.run({"-c:list_updates", "-script"}).out, "");

    // A job starts, is listed and ends (no worker is installed in this tree, so it fails).
    const run_result job = tree.run({"-c:new_update_job", "-script"});
    ASSERT_EQ(job.status, 0) << job.out << job.err;
    const std::string id = lines_of(job.out).at(0);
    EXPECT_EQ(tree.run({"-c:list_update_jobs", "-script"}).out, id + "\n");
    const run_result waited = tree.run({"-c:wait", "-update_job_id:" + id, "-timeout:120", "-script"});
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
    const std::vector<std::string> info = lines_of(tree.run({"-c:list_update_job", "-update_job_id:" + id, "-script"}).out);
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[0], id);

    // Settings and source: the password never shows; a refused value changes nothing.
    const std::vector<std::string> source = lines_of(tree.run({"-c:get_update_source_parameters", "-script"}).out);
    ASSERT_EQ(source.size(), 17u);
    EXPECT_EQ(source[14], "******");
    const run_result refused = tree.run({"-c:set_update_parameters", "-keep_packages:0"});
    EXPECT_EQ(refused.status, 5417 & 0xFF);
    EXPECT_EQ(lines_of(tree.run({"-c:get_update_parameters", "-script"}).out).at(0), "3");

    // The schedule is set and read back.
    EXPECT_EQ(tree.run({"-c:set_update_schedule", "-by_time:17 * * * *", "-enabled:yes"}).status, 0);
    EXPECT_EQ(lines_of(tree.run({"-c:get_update_schedule", "-script"}).out).at(0), "17 * * * *");
    EXPECT_EQ(tree.stop_service(), 0);
}

// The real service with its configuration directory on a tmpfs that fills: each changing command
// fails with the full directory's name and the service goes on serving; with space back the same
// commands succeed. (The service is another process: only a real full disk reaches it. The
// service's own tests cover the injected form.)
TEST(ulvo_program, changing_commands_on_a_full_disk_fail_clearly_and_the_service_keeps_serving) {
    e2e::ulvo_tree tree;
    const std::string configs = tree.dir / "configs";
    const std::string logger_settings = test_support::read_bytes(configs + "/ulvo.xml");
    test_support::full_disk disk(configs);
    std::cout << "[ full disk ] " << disk.describe() << std::endl;
    if (disk.which() != test_support::full_disk::kind::tmpfs) GTEST_SKIP() << disk.describe();
    test_support::write_bytes(configs + "/ulvo.xml", logger_settings);
    ASSERT_TRUE(tree.start_service());
    const run_result first = tree.run({"-c:new_update_job", "-script"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(tree.run({"-c:wait", "-update_job_id:" + lines_of(first.out).at(0), "-timeout:120", "-script"}).status, 0);

    const std::vector<std::vector<std::string>> commands{
        {"-c:new_update_job", "-script"},
        {"-c:set_update_parameters", "-keep_packages:4"},
        {"-c:set_update_schedule", "-by_time:17 * * * *", "-enabled:yes"},
        {"-c:new_update_rollback_job", "-package_id:1", "-script"}};
    disk.fill();
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front());
        const run_result r = tree.run(command);
        EXPECT_NE(r.status, 0);
        EXPECT_NE((r.out + r.err).find("the disk of " + configs + " is full"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(tree.run({"-c:list_updates", "-script"}).status, 0);
    }
    EXPECT_EQ(tree.service_state(), 4);  // running

    disk.free_space();
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front());
        const run_result r = tree.run(command);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(lines_of(tree.run({"-c:get_update_parameters", "-script"}).out).at(0), "4");
    EXPECT_EQ(tree.stop_service(), 0);
}

}  // namespace

namespace {

// Everything the client's own logs hold: every file of the log directory but the service's.
std::string client_logs(const e2e::ulvo_tree& tree) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.dir / "logs")) {
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with("ulvo.log")) {
            text += test_support::read_bytes(entry.path().string());
        }
    }
    return text;
}

// Runs `check` on every row, up to eight rows at a time. A row runs the program once or a few
// times, and an ASan-built program spends most of its life starting and ending: side by side, a
// table keeps far from its time-out on a loaded machine. Rows must not depend on one another.
template <class Rows, class Check>
void for_each_row_side_by_side(const Rows& rows, const Check& check) {
    constexpr std::size_t lanes = 8;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < std::size(rows);) check(rows[i]);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// A command line refused before the service is asked for goes to standard error, and fails.
TEST(ulvo_program, errors_before_the_service_is_asked_go_to_standard_error) {
    e2e::ulvo_tree tree;
    struct row {
        std::vector<std::string> arguments;
        testing::Matcher<std::string> error;
    };
    const row rows[] = {
        {{"-c:list_updates"}, testing::Eq("Service is not running. Please start ulvo to perform commands.\n")},
        // The command's name is checked before the service is asked for.
        {{"-c:list_updatez"}, testing::HasSubstr("Unknown command 'list_updatez'. Did you mean 'list_updates'? Run "
                                                 "'ulvo updater -help'")},
        // So are options and help domains.
        {{"-c:list_update_job", "-update_jobid:1"},
         testing::HasSubstr("Unknown option '-update_jobid:******'. Did you mean '-update_job_id:'?")},
        // The value of an option the client does not know may be a password: never shown. Only a
        // word after a value is told about quoting values with blanks.
        {{"-c:set_update_source_parameters", "-password:Secret-4711"},
         testing::Eq("Error: Unknown argument: '-password:******'. Run 'ulvo <command> -help' to see a command's "
                     "options.\n")},
        {{"-c:add_update_schedule_item", "-by_time:17", "*", "*", "*", "*"},
         testing::HasSubstr("Unknown argument: '*'. A value that holds spaces must be quoted as a whole")},
        {{"-c:list_updates", "-scirpt"}, testing::HasSubstr("Unknown option '-scirpt'. Did you mean '-script'?")},
        {{"updaterr", "-help"}, testing::HasSubstr("Unknown command or help domain 'updaterr'. Did you mean 'updater'?")},
    };
    for_each_row_side_by_side(rows, [&](const row& r) {
        SCOPED_TRACE(testing::PrintToString(r.arguments));
        const run_result got = tree.run(r.arguments);
        EXPECT_EQ(got.status, 1);
        EXPECT_THAT(got.err, r.error);
        EXPECT_EQ(got.out.find("Error"), std::string::npos) << got.out;
    });
}

// Errors on standard error, values on standard output: a failed command leaves standard output
// empty with -script (and holds no error without it); the exit status is the code's low byte.
TEST(ulvo_program, errors_go_to_standard_error_and_exit_with_the_codes_low_byte) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());

    // Without -script an application error is one line: its number and the sentence a person
    // needs, the exception's own where it has one (the catalogue's text of many codes is the
    // service's internal wording), with the range where a value is out of it. With -script, the
    // number, the category's text and that sentence, as scripts have always read them.
    struct row {
        std::vector<std::string> arguments;
        int status;
        std::string first_error_line;
        std::string error_text;  // a line of standard error with -script; empty: not checked
        std::string headline;    // the whole of standard error without -script; empty: not checked
    };
    const row rows[] = {
        {{"-c:current_update_id"}, 5410 & 0xFF, "5410", "", "Error 5410: Current AV bases package ID was not set."},
        {{"-c:list_update", "-package_id:99999"}, 5405 & 0xFF, "5405", "There is no update package 99999.",
         "Error 5405: There is no update package 99999."},
        {{"-c:list_update_job", "-update_job_id:x"}, -1, "", "", ""},
        {{"-c:list_update_job", "-update_job_id:99999"}, 5406 & 0xFF, "5406", "There is no update job 99999.",
         "Error 5406: There is no update job 99999."},
        {{"-c:cancel_update_job", "-update_job_id:9999"}, 5406 & 0xFF, "5406", "There is no update job 9999.",
         "Error 5406: There is no update job 9999."},
        {{"-c:wait", "-update_job_id:9999"}, 5406 & 0xFF, "5406", "There is no update job 9999.",
         "Error 5406: There is no update job 9999."},
        {{"-c:set_update_source_parameters", "-download_block_size:0"}, 5180 & 0xFF, "5180",
         "The download block size must be from 1 to 268435456 bytes, not 0.",
         "Error 5180: The download block size must be from 1 to 268435456 bytes, not 0."},
        {{"-c:set_update_source_parameters", "-download_timeout:0"}, 5402 & 0xFF, "5402",
         "The download time-out must be from 1 to 65535 seconds, not 0: with 0 every download would end before it "
         "began.",
         "Error 5402: The download time-out must be from 1 to 65535 seconds, not 0: with 0 every download would end "
         "before it began."},
        {{"-c:set_update_parameters", "-keep_packages:0"}, 5417 & 0xFF, "5417",
         "The number of update packages to keep must be from 1 to 100000, not 0.",
         "Error 5417: The number of update packages to keep must be from 1 to 100000, not 0."},
        {{"-c:set_update_parameters", "-max_update_job_storage_time:10001"}, 5418 & 0xFF, "5418",
         "The number of days an update job's information is kept must be from 1 to 10000, not 10001.",
         "Error 5418: The number of days an update job's information is kept must be from 1 to 10000, not 10001."},
        {{"-c:set_update_source_parameters", "-updates_port:0"}, 5402 & 0xFF, "5402",
         "The port of the update server must be from 1 to 65535, not 0.",
         "Error 5402: The port of the update server must be from 1 to 65535, not 0."},
        {{"-c:set_update_source_parameters", "-updates_host:no host"}, 5352 & 0xFF, "5352",
         "The host of the update server must be a fully qualified host name or an IPv4 address: \"no host\"",
         "Error 5352: The host of the update server must be a fully qualified host name or an IPv4 address: "
         "\"no host\""},
        {{"-c:set_update_schedule", "-by_time:99999999999 * * * *", "-enabled:yes"}, 5089 & 0xFF, "5089",
         "Invalid value in cron expression: 99999999999 in the minutes field, which takes 0-59.",
         "Error 5089: Invalid value in cron expression: 99999999999 in the minutes field, which takes 0-59."},
        {{"-c:wait"}, -1, "", "", ""},
        {{"-c:no_such_command"}, -1, "", "", ""},
    };
    for_each_row_side_by_side(rows, [&](const row& r) {
        std::vector<std::string> script = r.arguments;
        script.push_back("-script");
        const run_result quiet = tree.run(script);
        SCOPED_TRACE(script.front() + (script.size() > 2 ? " " + script[1] : std::string()));
        EXPECT_NE(quiet.status, 0);
        if (r.status != -1) {
            EXPECT_EQ(quiet.status, r.status);
        }
        EXPECT_EQ(quiet.out, "");
        const std::vector<std::string> errors = lines_of(quiet.err);
        ASSERT_FALSE(errors.empty());
        if (!r.first_error_line.empty()) {
            EXPECT_EQ(errors[0], r.first_error_line);
            ASSERT_GE(errors.size(), 2u);
            EXPECT_EQ(errors[1], "internal error code: " + r.first_error_line + " [category: application]");
        } else {
            EXPECT_EQ(errors[0], "-1");
        }
        if (!r.error_text.empty()) {
            EXPECT_THAT(errors, testing::Contains(r.error_text)) << quiet.err;
        }

        const run_result normal = tree.run(r.arguments);
        if (!r.headline.empty()) {
            EXPECT_EQ(normal.err, r.headline + "\n");
        }
        EXPECT_EQ(normal.status, quiet.status);
        EXPECT_EQ(normal.out.find("Error"), std::string::npos) << normal.out;
        EXPECT_FALSE(normal.err.empty());
        EXPECT_EQ(normal.err.back(), '\n');
    });
    // A refused value is not stored.
    EXPECT_EQ(lines_of(tree.run({"-c:get_update_source_parameters", "-script"}).out).at(5), "1024");
    // The catalogue has no text for most application codes: looking there first is no exception.
    EXPECT_EQ(client_logs(tree).find("[message_id: 0x0300"), std::string::npos);
    EXPECT_EQ(tree.stop_service(), 0);
}

// A header ends its line before the values, a waiting line before the error.
TEST(ulvo_program, every_header_ends_its_line) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());
    const std::string id = lines_of(tree.run({"-c:new_update_job", "-script"}).out).at(0);
    const run_result listed = tree.run({"-c:list_update_jobs"});
    EXPECT_THAT(listed.out, testing::EndsWith(":\n" + id + "\n"));
    const run_result waited = tree.run({"-c:wait", "-update_job_id:" + id, "-timeout:120"});
    EXPECT_THAT(waited.out, testing::EndsWith("Waiting for job(s) " + id + " for at most 120 seconds.\n"));
    EXPECT_EQ(tree.stop_service(), 0);
}

// The client as a command-line tool: each row's first line (on standard output for help, else on
// standard error) and exit status, without and with -script.
TEST(ulvo_program, the_client_behaves_as_command_line_tools_do) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());
    struct row {
        std::vector<std::string> arguments;
        int status;
        std::string first_line;         // without -script
        std::string script_first_line;  // with -script; empty: help, asked without it alone
    };
    const std::string see_options = " Run 'ulvo <command> -help' to see a command's options.";
    const row rows[] = {
        // Help after the command as it would be run; wait's lists its time limit.
        {{"-c:list_update", "-help"}, 0, "  list_update  Shows the id, version and file of a stored update package.", ""},
        {{"-c:wait", "-help"}, 0, "  wait  Waits until the update job given by -update_job_id: ends. -timeout: sets "
                                  "the longest wait in seconds (0 to 86400); without it the wait has no limit. The "
                                  "command succeeds when the job ends, whatever its outcome.", ""},
        {{"-c:list_updatez", "-help"}, 1,
         "Error: Unknown command 'list_updatez'. Did you mean 'list_updates'? Run 'ulvo updater -help' or 'ulvo "
         "common -help' for the list of commands.", "-1"},
        // Ids are digits alone.
        {{"-c:list_update_job", "-update_job_id:1x"}, 1, "Error: '1x' is not a valid update job id.", "-1"},
        {{"-c:list_update", "-package_id:5x"}, 1, "Error: '5x' is not a valid update package id.", "-1"},
        {{"-c:wait", "-update_job_id:1 "}, 1, "Error: '1 ' is not a valid update job id.", "-1"},
        // Jobs this service does not run.
        {{"-c:wait", "-scan_job_id:1"}, 1,
         "Error: ulvo runs no scan or quarantine jobs, so -scan_job_id: names none. Wait for an update job with "
         "-update_job_id:<id>.", "-1"},
        {{"-c:wait", "-quarantine_job_id:1", "-timeout:5"}, 1,
         "Error: ulvo runs no scan or quarantine jobs, so -quarantine_job_id: names none. Wait for an update job "
         "with -update_job_id:<id>.", "-1"},
        // Slips, named as what they are, a secret masked.
        {{"--c:list_updates"}, 1,
         "Error: Unknown argument: '--c:******'. An option begins with a single '-', as -c: does." + see_options, "-1"},
        {{"-c:set_update_source_parameters", "/proxy_password:Secret-4711"}, 1,
         "Error: Unknown argument: '/proxy_password:******'. An option begins with '-', not with '/', as "
         "-proxy_password: does." + see_options, "-1"},
        {{"-c:set_update_source_parameters", "-proxy_password", "Secret-4711"}, 1,
         "Error: Unknown argument: '-proxy_password'. The option -proxy_password: takes its value right after the "
         "':', without a blank: -proxy_password:<value>." + see_options, "-1"},
        // Only an option the command's help lists is suggested.
        {{"-c:list_updates", "-pw:Secret-4711"}, 1, "Error: Unknown argument: '-pw:******'." + see_options, "-1"},
        {{"-c:list_update", "-packge_id:1"}, 1,
         "Error: Unknown option '-packge_id:******'. Did you mean '-package_id:'?" + see_options, "-1"},
    };
    for_each_row_side_by_side(rows, [&](const row& r) {
        SCOPED_TRACE(testing::PrintToString(r.arguments));
        std::vector<std::string> script = r.arguments;
        script.push_back("-script");
        for (const bool in_script : {false, true}) {
            if (in_script && r.script_first_line.empty()) continue;
            const run_result got = tree.run(in_script ? script : r.arguments);
            const std::vector<std::string> lines = lines_of(r.status == 0 ? got.out : got.err);
            ASSERT_FALSE(lines.empty()) << got.out << got.err;
            EXPECT_EQ(lines[0], in_script ? r.script_first_line : r.first_line);
            EXPECT_EQ(got.status, r.status);
            EXPECT_EQ(got.err.find("Secret"), std::string::npos) << got.err;
            if (r.status == 0) {
                EXPECT_EQ(got.err, "");
            } else if (in_script) {
                EXPECT_EQ(got.out, "");
            } else {
                EXPECT_EQ(got.out.find("Error"), std::string::npos) << got.out;  // at most the banner
            }
        }
    });
    EXPECT_EQ(tree.stop_service(), 0);
}

// The ids of the update jobs the service keeps, read from its database.
std::vector<std::string> stored_job_ids(const e2e::ulvo_tree& tree) {
    test_support::raw_db database(tree.dir / "configs/ulvo_config.sqlite3");
    database.exec("pragma busy_timeout = 30000;");
    return database.rows("select id from update_management_task_info order by id;");
}

// Output that nobody reads (standard output closed before the start, or a pipe whose reader has
// gone, as after `| true`) is dropped: the command is sent and runs all the same, and the exit
// status is the command's, 0 only when it succeeded.
TEST(ulvo_program, a_command_runs_and_keeps_its_status_whoever_reads_its_output) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());
    using output_end = e2e::ulvo_tree::output_end;
    struct row {
        std::string name;
        std::function<void()> check;
    };
    // A new job is made whether its id is printed or not. The runs make one job after another (one
    // run while another job waits would join it), so they make one row.
    const auto new_jobs = [&](output_end end) {
        for (const bool script : {false, true}) {
            SCOPED_TRACE(script ? "-script" : "");
            const std::vector<std::string> before = stored_job_ids(tree);
            const run_result made =
                tree.run_with_output(script ? std::vector<std::string>{"-c:new_update_job", "-script"}
                                            : std::vector<std::string>{"-c:new_update_job"},
                                     end);
            EXPECT_EQ(made.status, 0) << made.err;
            EXPECT_EQ(made.err, "");
            const std::vector<std::string> after = stored_job_ids(tree);
            ASSERT_EQ(after.size(), before.size() + 1);
            EXPECT_EQ(tree.run({"-c:wait", "-update_job_id:" + after.back(), "-timeout:120", "-script"}).status, 0);
        }
    };
    const auto refused_lookup = [&](output_end end) {
        const run_result normal = tree.run_with_output({"-c:list_update_job", "-update_job_id:99999"}, end);
        EXPECT_EQ(normal.status, 5406 & 0xFF);
        EXPECT_EQ(normal.err, "Error 5406: There is no update job 99999.\n");
        const run_result script = tree.run_with_output({"-c:list_update_job", "-update_job_id:99999", "-script"}, end);
        EXPECT_EQ(script.status, 5406 & 0xFF);
        EXPECT_EQ(lines_of(script.err).at(0), "5406");
    };
    // Each output end changes a setting of its own. The client reads the settings and writes them
    // back whole, so the two changes make one row: side by side, one would undo the other.
    const auto changes = [&](const std::string& option, int script_line, output_end end) {
        const std::string value = end == output_end::closed ? "17" : "18";
        const run_result changed = tree.run_with_output({"-c:set_update_parameters", option + value}, end);
        EXPECT_EQ(changed.status, 0) << changed.err;
        EXPECT_EQ(changed.err, "");
        EXPECT_EQ(lines_of(tree.run({"-c:get_update_parameters", "-script"}).out).at(script_line), value);
        const run_result refused = tree.run_with_output({"-c:set_update_parameters", option + "0"}, end);
        EXPECT_EQ(refused.status, (option == "-keep_packages:" ? 5417 : 5418) & 0xFF);
        EXPECT_THAT(refused.err, testing::StartsWith(option == "-keep_packages:" ? "Error 5417: " : "Error 5418: "));
        EXPECT_EQ(lines_of(tree.run({"-c:get_update_parameters", "-script"}).out).at(script_line), value);
    };
    // A reading command whose reader went away ends quietly, a success.
    const auto reads = [&](output_end end) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"-c:list_update_jobs"}, std::vector<std::string>{"-c:list_updates", "-script"},
              std::vector<std::string>{"-c:list_update", "-help"}}) {
            SCOPED_TRACE(testing::PrintToString(arguments));
            const run_result r = tree.run_with_output(arguments, end);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        }
    };
    const std::pair<std::string, output_end> ends[] = {{"standard output closed", output_end::closed},
                                                       {"| true", output_end::reader_gone}};
    std::vector<row> rows{{"new_update_job",
                           [&] {
                               for (const auto& end : ends) {
                                   SCOPED_TRACE(end.first);
                                   new_jobs(end.second);
                               }
                           }},
                          {"a changing command", [&] {
                               SCOPED_TRACE(ends[0].first);
                               changes("-keep_packages:", 0, ends[0].second);
                               SCOPED_TRACE(ends[1].first);
                               changes("-max_update_job_storage_time:", 1, ends[1].second);
                           }}};
    for (const auto& end : ends) {
        const output_end e = end.second;
        rows.push_back({end.first + ": a refused lookup", [&refused_lookup, e] { refused_lookup(e); }});
        rows.push_back({end.first + ": reading commands", [&reads, e] { reads(e); }});
    }
    for_each_row_side_by_side(rows, [](const row& r) {
        SCOPED_TRACE(r.name);
        r.check();
    });
    EXPECT_EQ(tree.stop_service(), 0);
}

// Standard output on a full device, closed, or a pipe whose reader has gone, for a command that
// makes a job, one the service refuses and one that only reads, with and without -script: the
// command is sent before the client writes anything, and the job is made whatever becomes of the
// output. A full device is said on standard error, with what was done (the new job's id) and the
// system's reason, and a command that succeeded then exits 100, so that a script does not run it
// again; a refused command keeps its own status. A closed output or a gone reader only loses it.
TEST(ulvo_program, an_output_that_cannot_be_written_is_said_and_never_hides_what_was_done) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());
    // One job at least, so that list_update_jobs -script has a line to write.
    const std::string first = lines_of(tree.run({"-c:new_update_job", "-script"}).out).at(0);
    ASSERT_EQ(tree.run({"-c:wait", "-update_job_id:" + first, "-timeout:120", "-script"}).status, 0);
    using output_end = e2e::ulvo_tree::output_end;
    const std::string no_space = "No space left on device.";
    const std::string refused_script =
        "5406\ninternal error code: 5406 [category: application]\nThere is no update job 99999.\n";
    const std::string refused = "Error 5406: There is no update job 99999.\n";
    struct row {
        const char* end_name;
        output_end end;
        std::vector<std::string> arguments;
        int status;
        bool makes_job;
        std::string err;  // the whole of standard error; "{id}" stands for the new job's id
    };
    const auto rows_for = [&](const char* name, output_end end, bool full) {
        const auto lost = [&](const std::string& text) { return full ? text : std::string(); };
        return std::vector<row>{
            {name, end, {"-c:new_update_job", "-script"}, full ? 100 : 0, true,
             lost("-1\nUpdate job {id} was queued, but its id could not be written to standard output: " + no_space +
                  "\n")},
            {name, end, {"-c:new_update_job"}, full ? 100 : 0, true,
             lost("Error: update job {id} was queued, but its id could not be written to standard output: " +
                  no_space + "\n")},
            // With -script a refused command prints nothing on standard output: nothing is lost.
            {name, end, {"-c:list_update_job", "-update_job_id:99999", "-script"}, 5406 & 0xFF, false, refused_script},
            {name, end, {"-c:list_update_job", "-update_job_id:99999"}, 5406 & 0xFF, false,
             refused + lost("Error: standard output could not be written either: " + no_space + "\n")},
            {name, end, {"-c:list_update_jobs", "-script"}, full ? 100 : 0, false,
             lost("-1\nThe command list_update_jobs ran, but its output could not be written to standard output: " +
                  no_space + "\n")},
            {name, end, {"-c:list_update_jobs"}, full ? 100 : 0, false,
             lost("Error: the command list_update_jobs ran, but its output could not be written to standard output: " +
                  no_space + "\n")},
        };
    };
    std::vector<row> rows;
    for (const auto& [name, end, full] : {std::tuple{"/dev/full", output_end::full_device, true},
                                          std::tuple{"standard output closed", output_end::closed, false},
                                          std::tuple{"| true", output_end::reader_gone, false}}) {
        for (row& r : rows_for(name, end, full)) rows.push_back(std::move(r));
    }
    const auto check = [&](const row& r) {
        SCOPED_TRACE(std::string(r.end_name) + ": " + testing::PrintToString(r.arguments));
        const std::vector<std::string> before = r.makes_job ? stored_job_ids(tree) : std::vector<std::string>{};
        const run_result got = tree.run_with_output(r.arguments, r.end);
        EXPECT_EQ(got.status, r.status) << got.err;
        std::string expected = r.err;
        if (r.makes_job) {
            const std::vector<std::string> after = stored_job_ids(tree);
            ASSERT_EQ(after.size(), before.size() + 1) << "the job was not made";
            if (const std::size_t at = expected.find("{id}"); at != std::string::npos) {
                expected.replace(at, 4, after.back());
            }
            EXPECT_EQ(tree.run({"-c:wait", "-update_job_id:" + after.back(), "-timeout:120", "-script"}).status, 0);
        }
        EXPECT_EQ(got.err, expected);
    };
    // The runs that make jobs go one after another (the job count tells which made one); each
    // other row runs beside them.
    std::vector<std::function<void()>> lanes{[&] {
        for (const row& r : rows) {
            if (r.makes_job) check(r);
        }
    }};
    for (const row& r : rows) {
        if (!r.makes_job) lanes.push_back([&check, &r] { check(r); });
    }
    // A change whose only output is the banner: the change is made and said.
    lanes.push_back([&] {
        const run_result changed = tree.run_with_output({"-c:set_update_parameters", "-keep_packages:7"},
                                                        output_end::full_device);
        EXPECT_EQ(changed.status, 100);
        EXPECT_EQ(changed.err, "Error: the update settings were changed, but the command's output could not be "
                               "written to standard output: " + no_space + "\n");
        EXPECT_EQ(lines_of(tree.run({"-c:get_update_parameters", "-script"}).out).at(0), "7");
    });
    for_each_row_side_by_side(lanes, [](const std::function<void()>& lane) { lane(); });
    EXPECT_EQ(tree.stop_service(), 0);
}

// A reader that made its pipe non-blocking and reads only later (a script's event loop): the
// client waits for room, as it would at a blocking pipe, and all of its output arrives.
TEST(ulvo_program, a_full_non_blocking_pipe_read_later_gets_the_whole_output) {
    e2e::ulvo_tree tree;
    const run_result whole = tree.run({"-help"});
    ASSERT_EQ(whole.status, 0);
    ASSERT_NE(whole.out, "");
    const run_result later = tree.run_with_output({"-help"}, e2e::ulvo_tree::output_end::full_pipe_read_later);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.err, "");
    EXPECT_EQ(later.out, whole.out);
}

// `| head -1` of a listing longer than a pipe holds: the reader takes the first line and goes,
// the client's later writes find nobody, and it ends quietly with 0.
TEST(ulvo_program, a_reader_that_takes_the_first_line_ends_a_long_listing_quietly) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());
    const std::string id = lines_of(tree.run({"-c:new_update_job", "-script"}).out).at(0);
    ASSERT_EQ(tree.run({"-c:wait", "-update_job_id:" + id, "-timeout:120", "-script"}).status, 0);
    ASSERT_EQ(tree.stop_service(), 0);
    // 30000 ids of five digits: far more than the 64 KiB a pipe holds.
    test_support::raw_db(tree.dir / "configs/ulvo_config.sqlite3")
        .must("with recursive n(i) as (select 1 union all select i + 1 from n where i < 30000) "
              "insert into update_management_task_info (task_state, task_start_time, task_finish_time, task_type) "
              "select task_state, task_start_time, task_finish_time, task_type from update_management_task_info, n "
              "where id = " + id + ";");
    ASSERT_TRUE(tree.start_service());
    for (const bool script : {false, true}) {
        SCOPED_TRACE(script ? "-script" : "");
        const run_result r = tree.run_with_output(
            script ? std::vector<std::string>{"-c:list_update_jobs", "-script"}
                   : std::vector<std::string>{"-c:list_update_jobs"},
            e2e::ulvo_tree::output_end::first_line_read);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, script ? id + "\n" : lines_of(tree.run({"-c:list_update_jobs"}).out).at(0) + "\n");
    }
    EXPECT_EQ(tree.stop_service(), 0);
}

// Without -script a value is shown as the logs show text, and so is an argument the client
// refuses: no character of it can clear the terminal, turn the line round, hide itself or start
// a line of its own. A script reads both as they are.
TEST(ulvo_program, values_and_refused_arguments_are_shown_as_the_logs_show_text) {
    e2e::ulvo_tree tree;
    ASSERT_TRUE(tree.start_service());
    const std::string directory = "/srv/\x1b[2J\xe2\x80\xae" "dir";
    ASSERT_EQ(tree.run({"-c:set_update_source_parameters", "-source:directory", "-updates_source_directory:" + directory})
                  .status,
              0);
    const run_result shown = tree.run({"-c:get_update_source_parameters"});
    EXPECT_THAT(shown.out, testing::HasSubstr("/srv/\\x1B[2J\\u202Edir"));
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(lines_of(tree.run({"-c:get_update_source_parameters", "-script"}).out).at(15), directory);

    // One row per class of character that is escaped, each in another kind of refusal.
    struct row {
        std::string character_class;
        std::vector<std::string> arguments;
        std::string raw;    // the text of the refusal as a script reads it
        std::string shown;  // the same as a person sees it
    };
    const std::string unknown_command_tail = " Run 'ulvo updater -help' or 'ulvo common -help' for the list of commands.";
    const row rows[] = {
        {"an escape sequence", {"-c:list_update_job", "-update_job_id:7\x1b[31m"},
         "'7\x1b[31m' is not a valid update job id.", "'7\\x1B[31m' is not a valid update job id."},
        {"a line end", {"-c:list_update", "-package_id:1\n2"}, "'1\n2' is not a valid update package id.",
         "'1\\n2' is not a valid update package id."},
        {"DEL and a C1 control", {"-c:wait", "-update_job_id:1", "-timeout:5\x7f\xc2\x9b"},
         "'5\x7f\xc2\x9b' is not a valid time-out; give a number of seconds from 0 to 86400.",
         "'5\\x7F\\u009B' is not a valid time-out; give a number of seconds from 0 to 86400."},
        {"a line separator", {"-c:set_update_source_parameters", "-source:https\xe2\x80\xa8"},
         "'https\xe2\x80\xa8' is not a valid update source; use https or directory.",
         "'https\\u2028' is not a valid update source; use https or directory."},
        {"a bidirectional override", {"-c:list_updates\xe2\x80\xae"},
         "Unknown command 'list_updates\xe2\x80\xae'. Did you mean 'list_updates'?" + unknown_command_tail,
         "Unknown command 'list_updates\\u202E'. Did you mean 'list_updates'?" + unknown_command_tail},
        {"a zero-width space", {"-c:list_updates", "x\xe2\x80\x8by"},
         "Unknown argument: 'x\xe2\x80\x8by'. Run 'ulvo <command> -help' to see a command's options.",
         "Unknown argument: 'x\\u200By'. Run 'ulvo <command> -help' to see a command's options."},
        {"a Hangul filler", {"-c:\xe3\x85\xa4"}, "Unknown command '\xe3\x85\xa4'." + unknown_command_tail,
         "Unknown command '\\u3164'." + unknown_command_tail},
        {"a tag character", {"-c:cancel_update_job", "-update_job_id:3\xf3\xa0\x81\x81"},
         "'3\xf3\xa0\x81\x81' is not a valid update job id.", "'3\\U000E0041' is not a valid update job id."},
    };
    for_each_row_side_by_side(rows, [&](const row& r) {
        SCOPED_TRACE(r.character_class);
        const run_result normal = tree.run(r.arguments);
        EXPECT_EQ(normal.status, 1);
        EXPECT_EQ(normal.err, "Error: " + r.shown + "\n");
        std::vector<std::string> script = r.arguments;
        script.push_back("-script");
        const run_result quiet = tree.run(script);
        EXPECT_EQ(quiet.status, 1);
        EXPECT_EQ(quiet.err, "-1\n" + r.raw + "\n");
    });
    EXPECT_EQ(tree.stop_service(), 0);
}

// However the password is typed (joined by '=', by nothing, as a Windows-style option, unquoted
// with blanks, without a leading '-' or '/', after an em dash as a word processor writes it), no
// word of it reaches standard error or the client's log, which logs everything.
TEST(ulvo_program, no_spelling_of_a_password_shows_it) {
    e2e::ulvo_tree tree;
    test_support::write_bytes(tree.dir / "configs/ulvo.xml",
                              "<log_settings><developer_log use_developer_log=\"true\" level=\"TRACE\" "
                              "max_backup_index=\"4\" max_file_size=\"1048576\"/>"
                              "<history_log max_buffer_size=\"1048576\"/></log_settings>");
    const std::vector<std::vector<std::string>> spellings = {
        {"-proxy_password=Secret-4711"},
        {"-proxy_passwordSecret-4711"},
        {"/pw:Secret-4711"},
        {"-proxy_password:correct", "horse", "battery"},
        {"-proxy_password:", "correct", "horse"},
        {"pw:Secret-4711"},
        {"\xe2\x80\x94pw:Secret-4711", "horse"},
    };
    for (const std::vector<std::string>& spelling : spellings) {
        std::vector<std::string> arguments{"-c:set_update_source_parameters", "-proxy_authentication:yes"};
        arguments.insert(arguments.end(), spelling.begin(), spelling.end());
        const run_result r = tree.run(arguments);
        SCOPED_TRACE(spelling.front());
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.empty());
        const std::string logs = client_logs(tree);
        EXPECT_NE(logs.find("Command line arguments:"), std::string::npos);
        for (const char* word : {"Secret", "correct", "horse", "battery"}) {
            EXPECT_EQ(r.err.find(word), std::string::npos) << r.err;
            EXPECT_EQ(logs.find(word), std::string::npos) << word;
        }
    }
}

// Waits up to 60 s until the developer log holds `text`.
bool wait_for_log(const e2e::ulvo_tree& tree, const std::string& text) {
    for (int i = 0; i < 600; ++i) {
        if (test_support::read_bytes(tree.dir / "logs/ulvo.log").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(ulvo_program, a_stop_during_start_up_is_taken_in_order_once_the_service_serves) {
    e2e::ulvo_tree tree;
    notify_listener notices(tree.dir / "notify");
    tree.launch_service(tree.dir / "notify", {"ULVO_TEST_START_DELAY_MS=1500"});
    ASSERT_TRUE(wait_for_log(tree, "Initializing service life cycle..."));
    ::kill(tree.service_pid(), SIGTERM);
    EXPECT_EQ(tree.wait_for_service_end(), 0);
    EXPECT_EQ(notices.received(), "READY=1|STOPPING=1");
    const std::string log = test_support::read_bytes(tree.dir / "logs/ulvo.log");
    const std::size_t stop = log.find("Stop requested by signal 15");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(log.find("---> management::updates::details::stop_service", stop), std::string::npos);
    EXPECT_NE(log.find("Shutting down", stop), std::string::npos);
}

// Standard error on a terminal whose output is suspended (Ctrl-S, a stalled remote session), and no
// system log: the audit events meant for it are dropped, never waited for, so a stop ends in time.
TEST(ulvo_program, a_suspended_terminal_on_standard_error_never_holds_the_stop) {
    const test_support::pseudo_terminal pty;
    ASSERT_TRUE(pty.valid());
    const platform::unique_fd& terminal = pty.terminal;
    ASSERT_EQ(::tcflow(terminal.get(), TCOOFF), 0);
    e2e::ulvo_tree tree;
    tree.service_error_fd = terminal.get();
    ASSERT_TRUE(tree.start_service());
    EXPECT_EQ(tree.run({"-c:get_updates_destination_dir", "-script"}).status, 0);

    int status = -1;
    const auto took = time_with_output_held(terminal.get(), [&] { status = tree.stop_service(); });
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, output_held_bound);
}

TEST(ulvo_program, the_status_says_starting_until_both_sockets_accept) {
    e2e::ulvo_tree tree;
    notify_listener notices(tree.dir / "notify");
    const std::string admin_socket = tree.dir / "run/update_service_management_vazuva.sock";
    const std::string users_socket = tree.dir / "run/update_service_management_for_users_vazuva.sock";
    // Held before the database and the sockets long enough to be seen starting.
    tree.launch_service(tree.dir / "notify", {"ULVO_TEST_START_DELAY_MS=3000"});
    bool seen_starting = false;
    int state = -1;
    for (int i = 0; i < 6000 && state != 4; ++i) {
        const bool sockets = std::filesystem::exists(admin_socket) && std::filesystem::exists(users_socket);
        state = tree.service_state();
        if (state == 2 && !sockets) {
            seen_starting = true;
            EXPECT_EQ(notices.received(), "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen_starting);
    ASSERT_EQ(state, 4);
    for (const std::string& path : {admin_socket, users_socket}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);
    }
    EXPECT_EQ(notices.received_once("READY=1"), "READY=1");
    EXPECT_EQ(tree.stop_service(), 0);
}

// A status that says running while no socket ever appears: the client's wait for the
// administrators' socket runs out (shortened by the wait's test clock) or is ended by a signal.
class client_wait : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tree.dir / "run");
        status = std::make_unique<service_management::service_status_writer>(tree.dir.wide("run"), L"QELT");
        status->set_state(service_management::service_state::running);
    }

    // True once a client's developer log shows its wait for the socket.
    bool client_waits() const {
        for (const auto& entry : std::filesystem::directory_iterator(tree.dir / "logs")) {
            if (test_support::read_bytes(entry.path()).find("---> pipe_channel::wait_for_named_pipe") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    e2e::ulvo_tree tree;
    std::unique_ptr<service_management::service_status_writer> status;
};

TEST_F(client_wait, a_socket_that_never_appears_ends_in_5436_and_is_audited) {
    test_support::datagram_listener events(tree.dir / "syslog");
    const run_result r = tree.run({"-c:get_updates_destination_dir", "-script"}, {"ULVO_TEST_CLOCK_SCALE=1000"});
    EXPECT_EQ(r.status, 60);  // 5436's low byte
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(lines_of(r.err).empty());
    EXPECT_EQ(lines_of(r.err).at(0), "5436");
    bool audited = false;
    for (const std::string& record : events.drain()) {
        audited = audited || record.ends_with(" [0xC2020135]");
    }
    EXPECT_TRUE(audited);
}

TEST_F(client_wait, a_call_on_a_service_that_never_answers_ends_at_sigterm) {
    // A socket that takes the connection into its backlog and never reads nor answers.
    const std::string path = tree.dir / "run/update_service_management_vazuva.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_listener{listener};

    std::thread terminator;
    std::chrono::steady_clock::time_point signalled{};
    const run_result r = tree.run({"-c:list_updates", "-script"}, {}, [&](pid_t pid) {
        terminator = std::thread([&signalled, listener, pid] {
            // Once the client's request waits in the backlog.
            pollfd ready{listener, POLLIN, 0};
            ::poll(&ready, 1, 60000);
            signalled = std::chrono::steady_clock::now();
            ::kill(pid, SIGTERM);
        });
    });
    terminator.join();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(30));  // not the 180 s call
    EXPECT_EQ(r.status, 5488 & 0xFF) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("5488"), std::string::npos) << r.out << r.err;
}

TEST_F(client_wait, an_interrupt_ends_the_wait_at_once) {
    std::thread interrupter;
    const auto started = std::chrono::steady_clock::now();
    const run_result r = tree.run({"-c:get_updates_destination_dir", "-script"}, {}, [&](pid_t pid) {
        // Once the client waits (its developer log shows the wait; a loaded machine may take a while to
        // get there), not before its main has blocked the signal.
        interrupter = std::thread([this, pid] {
            for (int i = 0; i < 600 && !client_waits(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::kill(pid, SIGINT);
        });
    });
    interrupter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // not the 120 s wait
    EXPECT_EQ(r.status, 5488 & 0xFF);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(lines_of(r.err).empty());
    EXPECT_EQ(lines_of(r.err).at(0), "5488");
}

}  // namespace
