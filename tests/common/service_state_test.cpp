/*
 * Tests how a service publishes its state and how instances keep each other out of the directories
 * they write. A service_status_writer takes a per-name lock file and writes a status file of
 * "state=", "pid=" and "start_time=" lines. is_service_running reads that file back and counts
 * only state 4 whose process is alive with the recorded start time. instance_locks claims data
 * directories by resolved path in a lock place, refusing any that overlap another instance's
 * claim, and sandbox_hiding judges single mountinfo lines. Some tests fork, or run as another
 * account, because the settings fix their product key once per process and the permission checks
 * need a second uid.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/registry_helpers.h"
#include "common/instance_locks.h"
#include "common/service_management.h"
#include "diag_core/string_conversion.h"
#include "platform/descriptor.h"
#include "platform/mounts.h"
#include "platform/registry_store.h"
#include "support/error_code.h"
#include "support/temp_dir.h"

namespace {

using service_management::service_state;
using service_management::service_status_writer;
using test_support::code_of;
using test_support::exists;
using test_support::write_bytes;

// Each test gets a fresh temporary directory, and running() asks about the "QELT" service inside
// it.
class service_state_test : public testing::Test {
protected:
    bool running() const { return service_management::is_service_running(dir.wide(), L"QELT"); }

    test_support::temp_dir dir;
};

TEST_F(service_state_test, no_state_files_means_not_running) {
    // With no lock or status file at all, the query answers false rather than failing.
    EXPECT_FALSE(running());
    // The product's query finds the files through the registry's RuntimeDir (in a child: the
    // settings fix their product key once per process).
    const std::string registry = dir / "registry.reg";
    // The lambda's return value is the child's exit code: 1 means a running service was seen
    // before any writer existed, and 2 means the published running state was missed.
    const int rc = test_support::run_in_child([&] {
        ::setenv("ULVO_REGISTRY", registry.c_str(), 1);
        // Must precede the registry write, since the settings fix their product key once per
        // process.
        product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        registry_helpers::set_string_to_registry(registry_helpers::HKEY_LOCAL_MACHINE, product_names::get_server_registry_key_path(),
                                                 L"RuntimeDir", dir.wide());
        // This query takes no directory; it reaches the status file only through the RuntimeDir
        // value just written.
        if (service_management::is_ulvo_service_running()) return 1;
        service_status_writer writer(dir.wide(), L"QELT");
        writer.set_state(service_state::running);
        return service_management::is_ulvo_service_running() ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(service_state_test, only_a_published_running_state_is_running) {
    {
        // Constructing the writer already publishes state=2, before any set_state call.
        service_status_writer writer(dir.wide(), L"QELT");
        EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind("state=2\n", 0), 0u);
        // Running appears twice, so a return to running after stopped must read as running again.
        const struct {
            service_state state;
            bool running;
        } rows[] = {
            {service_state::start_pending, false},
            {service_state::running, true},
            {service_state::stop_pending, false},
            {service_state::stopped, false},
            {service_state::running, true},
        };
        for (const auto& row : rows) {
            writer.set_state(row.state);
            // The state is streamed as a number so that a failing row can be told apart.
            EXPECT_EQ(running(), row.running) << static_cast<int>(row.state);
        }
        // A client of another account sees it too (the test runs as root in CI).
        ::chmod(dir.path().c_str(), 0755);
        // The directory is made traversable first; the other account's lambda exits 0 only if it
        // also reads running.
        EXPECT_EQ(test_support::run_unprivileged([&] { return running() ? 0 : 1; }), 0);
        // A second instance cannot take the lock.
        EXPECT_EQ(code_of([&] { service_status_writer second(dir.wide(), L"QELT"); }), 1056);
        // The refused second writer changed nothing: the status still holds running (state 4) with
        // this process's pid.
        EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind(
                      "state=4\npid=" + std::to_string(::getpid()) + "\nstart_time=", 0),
                  0u);
        // The lock file is private to the service's account.
        struct stat st {};
        ASSERT_EQ(::stat((dir / "QELT.lock").c_str(), &st), 0);
        // Only the permission and special bits are compared, so 0600 means no group or other
        // access at all.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // The writer published its end.
    EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind("state=1\n", 0), 0u);
    EXPECT_FALSE(running());
}

TEST_F(service_state_test, a_running_state_counts_only_while_its_process_lives_with_its_start_time) {
    // Writes a well-formed running status directly, with a chosen pid and start time, without any
    // writer or lock.
    const auto status = [&](const std::string& pid, const std::string& start_time) {
        write_bytes(dir / "QELT.status", "state=4\npid=" + pid + "\nstart_time=" + start_time + "\n");
    };
    // This process under another start time: the pid was reused after the service died.
    status(std::to_string(::getpid()), "1");
    // The process is alive, but the recorded start time "1" is not its own, so the state is not
    // counted.
    EXPECT_FALSE(running());
    // Pid 0 is never taken for a live service.
    status("0", "0");
    EXPECT_FALSE(running());
    // A pid that no process has (above the kernel's limit).
    status("4294967295", "0");
    EXPECT_FALSE(running());
}

TEST_F(service_state_test, a_killed_service_reads_as_not_running) {
    // The pipe is a readiness signal: the child writes its byte only after publishing running, so
    // the parent cannot check too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(ready[0]);
        service_status_writer writer(dir.wide(), L"QELT");
        writer.set_state(service_state::running);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // The child waits until it is killed, so the writer's destructor never runs.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(running());

    // SIGKILL runs no destructors, so the status file is left saying running, as the check after
    // waitpid confirms.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind("state=4\npid=" + std::to_string(child) + "\n", 0), 0u);
    // The file still says running, but its pid has been reaped, so the query answers false.
    EXPECT_FALSE(running());
    // The next service starts over the stale files; the old "running" is gone with its start.
    service_status_writer next(dir.wide(), L"QELT");
    EXPECT_FALSE(running());
    next.set_state(service_state::running);
    EXPECT_TRUE(running());
}

TEST_F(service_state_test, a_status_that_cannot_be_read_is_an_error) {
    service_status_writer writer(dir.wide(), L"QELT");
    // Each text is malformed in one way: not key lines, no pid, no start_time, trailing text after
    // the last line, a state too large, or a start time too large.
    for (const char* text : {"garbage", "state=4\n", "state=4\npid=1\n", "state=4\npid=1\nstart_time=1\nmore",
                             "state=99999999999\npid=1\nstart_time=1\n",
                             "state=4\npid=1\nstart_time=99999999999999999999\n"}) {
        write_bytes(dir / "QELT.status", text);
        // Every malformed status makes the query throw code 87 instead of returning false.
        EXPECT_EQ(code_of([&] { running(); }), 87) << text;
    }
    // As a plain user, an unreadable status file.
    const int rc = test_support::run_unprivileged([] {
        test_support::temp_dir own;
        service_status_writer own_writer(own.wide(), L"QELT");
        own_writer.set_state(service_state::running);
        ::chmod((own / "QELT.status").c_str(), 0);
        return code_of([&] { service_management::is_service_running(own.wide(), L"QELT"); }) == 5 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(service_state_test, links_at_the_state_files_are_never_followed) {
    // A link at the lock name must make the writer throw, and the link's target must not be
    // created.
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "QELT.lock").c_str()), 0);
    EXPECT_NE(code_of([&] { service_status_writer writer(dir.wide(), L"QELT"); }), -1);
    ::unlink((dir / "QELT.lock").c_str());
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "QELT.status").c_str()), 0);
    // A link at the status name must make the reader throw as well; the check below shows that
    // neither step created the target.
    EXPECT_NE(code_of([&] { running(); }), -1);
    EXPECT_FALSE(exists(dir / "victim"));
}

// Each instance claims the directories it writes in the lock place, by their resolved paths: a
// second instance is refused a directory the first claims, however it is spelt or linked, one
// inside it or one holding it, and one the first claimed before it was made; the refusal names the
// directory, its setting, the first's setting, pid and registry file. One instance's own directories
// may lie in one another. A released claim leaves nothing in the place.
TEST_F(service_state_test, instance_locks_refuse_a_directory_another_instance_claims_naming_it) {
    using service_management::data_directory;
    using service_management::instance_locks;
    // data/www/update and data/logs/new are left unmade here, so claims on paths that do not exist
    // yet are covered.
    for (const char* name : {"data", "data/configs", "data/logs", "data/www", "free"}) {
        ASSERT_EQ(::mkdir((dir / name).c_str(), 0755), 0) << name;
    }
    // An alias of data/configs, used to check that claims compare resolved paths.
    ASSERT_EQ(::symlink((dir / "data/configs").c_str(), (dir / "link").c_str()), 0);
    const std::wstring place = dir.wide("locks");
    const std::string display = string_conversion::wide_to_utf8(product_names::get_service_display_name());
    const std::string registry = platform::registry::registry_file_path();
    // One instance may nest its own directories (a LogsDir inside its ConfigsDir), claim a path
    // that does not exist yet, and name LogsDir twice.
    auto first = std::make_unique<instance_locks>(
        place, std::vector<data_directory>{{L"ConfigsDir", dir.wide("data/configs")},
                                           {L"LogsDir", dir.wide("data/configs/logs")},
                                           {L"BasesDir", dir.wide("data/www/update")},
                                           {L"LogsDir", dir.wide("data/logs")}});
    // The lock place is the account's alone.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "locks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The common tail of every refusal, naming the first instance's pid, registry file and lock
    // place, followed by the advice after the semicolon.
    const std::string by = " of another instance, process " + std::to_string(::getpid()) + " (registry " + registry +
                           "), which holds its lock in " + (dir / "locks") +
                           "; give each instance a ConfigsDir, BasesDir, IndexPath directory, LogsDir and RuntimeDir "
                           "of its own, none inside another instance's";
    // Made only now, so a claim taken on a missing path must still match once the path exists.
    ASSERT_EQ(::mkdir((dir / "data/www/update").c_str(), 0755), 0);  // made after the first claimed it
    const struct {
        const char* name;
        std::string path;
        std::string text;  // after "<display> does not start: the directory "
    } rows[] = {
        {"the same", dir / "data/configs", dir / "data/configs" + ", this instance's BasesDir, is the ConfigsDir"},
        {"through a link", dir / "link", dir / "link" + ", this instance's BasesDir, is " + (dir / "data/configs") +
                                             ", the ConfigsDir"},
        {"spelt otherwise", dir / "data/./configs/", dir / "data/./configs" + ", this instance's BasesDir, is " +
                                                          (dir / "data/configs") + ", the ConfigsDir"},
        {"made after the first claimed it", dir / "data/www/update",
         dir / "data/www/update" + ", this instance's BasesDir, is the BasesDir"},
        {"inside, not made yet", dir / "data/logs/new",
         dir / "data/logs/new" + ", this instance's BasesDir (not made yet), lies inside " + (dir / "data/logs") +
             ", the LogsDir"},
        {"holding", dir / "data/www", dir / "data/www" + ", this instance's BasesDir, holds " + (dir / "data/www/update") +
                                          ", the BasesDir"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text;
        // The handler keeps the message and rethrows, so code_of still sees the exception's code.
        const int code = code_of([&] {
            try {
                instance_locks second(place, {{L"LogsDir", dir.wide("free")},
                                              {L"BasesDir", string_conversion::utf8_to_wide(row.path)}});
            } catch (const std::exception& e) {
                text = e.what();
                throw;
            }
        });
        EXPECT_EQ(code, 1056);
        EXPECT_EQ(text, display + " does not start: the directory " + row.text + by);
    }
    // A refused instance kept nothing: the free directory is claimed by the next.
    { instance_locks other(place, {{L"LogsDir", dir.wide("free")}}); }
    // A claim made later (for an update) is refused as what that update cannot write, not as a
    // start, and the first keeps what it had.
    std::string later;
    // A claim made by an already running instance uses its own wording, and the first instance
    // keeps what it had.
    EXPECT_EQ(code_of([&] {
                  instance_locks other(place, {{L"LogsDir", dir.wide("free")}});
                  try {
                      other.claim({L"BasesDir", dir.wide("data/configs")});
                  } catch (const std::exception& e) {
                      later = e.what();
                      throw;
                  }
              }),
              1056);
    // For example, by up to ';' ends "... which holds its lock in <dir>/locks"; the update text
    // goes between that and the advice.
    const std::string of_the_first = by.substr(0, by.find(';'));
    EXPECT_EQ(later, "The directory " + (dir / "data/configs") + ", this instance's BasesDir, is the ConfigsDir" +
                         of_the_first + ", so this update writes nothing there" + by.substr(of_the_first.size()));
    // Once the first instance is gone, its directories are free, and one instance may claim data
    // together with data/configs inside it.
    first.reset();
    {
        instance_locks second(place, {{L"BasesDir", dir.wide("data/configs")}, {L"LogsDir", dir.wide("data")}});
    }
    std::vector<std::string> left;
    // After every instance is released, the lock place must hold no entries.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "locks")) left.push_back(entry.path());
    EXPECT_TRUE(left.empty()) << left.front();
}

// Every instance of an account reads the claims kept in the account's other place too, whichever
// of the two it keeps its own in; and an instance that the other cannot see (the other reads only
// its own place, as an account's instance cannot read root's) is found at the next claim of an
// update, which then writes nothing there.
TEST_F(service_state_test, instance_locks_find_the_claims_of_the_other_places_they_read) {
    using service_management::instance_locks;
    using service_management::lock_places;
    // Only data is made; the second instance's data/logs stays unmade, so it is refused as lying
    // inside data.
    ASSERT_EQ(::mkdir((dir / "data").c_str(), 0755), 0);
    const std::wstring home = dir.wide("home-locks");
    const std::wstring tmp = dir.wide("tmp-locks");
    const std::string display = string_conversion::wide_to_utf8(product_names::get_service_display_name());
    const std::string by = " of another instance, process " + std::to_string(::getpid()) + " (registry " +
                           platform::registry::registry_file_path() + "), which holds its lock in ";
    // Builds lock_places from an own place, where claims are kept, and the other places that are
    // only read.
    const auto places = [](const std::wstring& own, const std::vector<std::wstring>& also_read) {
        lock_places made;
        made.own = own;
        made.also_read = also_read;
        return made;
    };
    const struct {
        const char* name;
        lock_places first;
        lock_places second;
    } rows[] = {
        {"the first in /tmp, the second in the home", places(tmp, {home}), places(home, {tmp})},
        {"the first in the home, the second in /tmp", places(home, {tmp}), places(tmp, {home})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        instance_locks first(row.first, {{L"BasesDir", dir.wide("data")}});
        std::string text;
        EXPECT_EQ(code_of([&] {
                      try {
                          instance_locks second(row.second, {{L"LogsDir", dir.wide("data/logs")}});
                      } catch (const std::exception& e) {
                          text = e.what();
                          throw;
                      }
                  }),
                  1056);
        // Compared up to the semicolon; the text must end with the first instance's own place,
        // which the second only reads.
        EXPECT_EQ(text.substr(0, text.find(';')), display + " does not start: the directory " + (dir / "data/logs") +
                                                      ", this instance's LogsDir (not made yet), lies inside " +
                                                      (dir / "data") + ", the BasesDir" + by +
                                                      string_conversion::wide_to_utf8(row.first.own));
    }
    // seeing keeps its claims in home and also reads tmp.
    instance_locks seeing(places(home, {tmp}), {{L"BasesDir", dir.wide("data")}});
    // unseen reads no place but its own, so it cannot see seeing's claim in home and claims the
    // same data directory without error.
    instance_locks unseen(places(tmp, {}), {{L"BasesDir", dir.wide("data")}});
    std::string text;
    EXPECT_EQ(code_of([&] {
                  try {
                      // seeing's later claim reads tmp and finds unseen's claim there, so the
                      // update is refused.
                      seeing.claim({L"BasesDir", dir.wide("data")});
                  } catch (const std::exception& e) {
                      text = e.what();
                      throw;
                  }
              }),
              1056);
    EXPECT_EQ(text.substr(0, text.find(';')), "The directory " + (dir / "data") + ", this instance's BasesDir, is the BasesDir" +
                                                  by + (dir / "tmp-locks") + ", so this update writes nothing there");
}

// Root takes no directory that another account owns or may write, nor one not made yet where
// another account may make its name first, at the start (exit 70) and at an update's claim, whose
// text says that nothing is written there; a directory of root's below a sticky one of root's is
// taken.
TEST_F(service_state_test, a_root_instance_takes_no_directory_another_account_may_change) {
    // The ownership judgements are made only for a service running as root, so the whole test is
    // skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "judges directories for a service running as root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string owner = " (owner nobody, group ";
    // A real sticky directory owned by root, named with the pid so runs do not collide.
    const std::string sticky = "/tmp/ulvo-sticky-" + std::to_string(::getpid());
    // Removes the sticky directory even when an assertion ends the test early.
    struct sticky_cleanup {
        std::string path;
        ~sticky_cleanup() { std::filesystem::remove_all(path); }
    } const made_sticky{sticky};
    const struct {
        const char* name;
        std::function<bool()> make;
        std::string directory;
        // An empty why means root takes the directory.
        std::string why;  // the text after the directory's; empty: taken
    } rows[] = {
        {"another account's", [&] { return ::mkdir((dir / "d").c_str(), 0755) == 0 && ::chown((dir / "d").c_str(), nobody->pw_uid, 0) == 0; },
         dir / "d", ": the directory itself" + owner},
        {"root's, below another account's",
         [&] {
             return ::mkdir((dir / "d").c_str(), 0755) == 0 && ::mkdir((dir / "d/e").c_str(), 0755) == 0 &&
                    ::chown((dir / "d").c_str(), nobody->pw_uid, 0) == 0;
         },
         dir / "d/e", ": its parent " + (dir / "d") + owner},
        {"root's, that another group may write",
         [&] { return ::mkdir((dir / "d").c_str(), 0775) == 0 && ::chown((dir / "d").c_str(), 0, nobody->pw_gid) == 0 && ::chmod((dir / "d").c_str(), 0775) == 0; },
         dir / "d", ": the directory itself (owner root, group "},
        {"not made yet, below another account's",
         [&] { return ::mkdir((dir / "d").c_str(), 0755) == 0 && ::chown((dir / "d").c_str(), nobody->pw_uid, 0) == 0; },
         dir / "d/e", " (not made yet): its parent " + (dir / "d") + owner},
        {"not made yet, in a sticky directory every account may write",
         [&] { return ::mkdir(sticky.c_str(), 01777) == 0 && ::chmod(sticky.c_str(), 01777) == 0; }, sticky + "/d",
         " (not made yet): it would be made in " + sticky +
             ", where other accounts may make a name first (a sticky directory, mode 1777)"},
        {"a sticky directory every account may write",
         [&] { return ::mkdir(sticky.c_str(), 01777) == 0 && ::chmod(sticky.c_str(), 01777) == 0; }, sticky,
         ": it is a directory where other accounts may make names (sticky, mode 1777)"},
        // A group's write bit lets its members make names as much as others' does.
        {"not made yet, in a sticky directory a group may write",
         [&] {
             return ::mkdir(sticky.c_str(), 01770) == 0 && ::chown(sticky.c_str(), 0, nobody->pw_gid) == 0 &&
                    ::chmod(sticky.c_str(), 01770) == 0;
         },
         sticky + "/d",
         " (not made yet): it would be made in " + sticky +
             ", where other accounts may make a name first (a sticky directory, mode 1770)"},
        {"a sticky directory a group may write",
         [&] {
             return ::mkdir(sticky.c_str(), 01775) == 0 && ::chown(sticky.c_str(), 0, nobody->pw_gid) == 0 &&
                    ::chmod(sticky.c_str(), 01775) == 0;
         },
         sticky, ": it is a directory where other accounts may make names (sticky, mode 1775)"},
        {"root's, in a sticky directory of root's",
         [&] { return ::mkdir(sticky.c_str(), 01777) == 0 && ::chmod(sticky.c_str(), 01777) == 0 && ::mkdir((sticky + "/d").c_str(), 0755) == 0; },
         sticky + "/d", ""},
    };
    const std::string display = string_conversion::wide_to_utf8(product_names::get_service_display_name());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from nothing, because the make lambdas fail if their directories already
        // exist.
        std::filesystem::remove_all(dir / "d");
        std::filesystem::remove_all(sticky);
        ASSERT_TRUE(row.make());
        const std::wstring directory = string_conversion::utf8_to_wide(row.directory);
        // Each directory is judged twice: in the constructor at start, and in a claim made later
        // by a running instance.
        for (const bool starting : {true, false}) {
            std::string text;
            const int code = code_of([&] {
                try {
                    if (starting) {
                        service_management::instance_locks locks(dir.wide("locks"), {{L"BasesDir", directory}});
                    } else {
                        service_management::instance_locks locks(dir.wide("locks"), {});
                        locks.claim({L"BasesDir", directory});
                    }
                } catch (const std::exception& e) {
                    text = e.what();
                    throw;
                }
            });
            if (row.why.empty()) {
                // A taken directory throws nothing, so code_of returns -1.
                EXPECT_EQ(code, -1) << text;
                continue;
            }
            // Every refusal in these rows carries code 5, at start as well as in a later claim.
            EXPECT_EQ(code, 5);
            // Only the opening differs between start and claim; the reason that follows is the
            // same.
            const std::string opening = (starting ? display + " does not start: the directory " : "The directory ") +
                                        row.directory + ", this instance's BasesDir" + row.why;
            EXPECT_EQ(text.rfind(opening, 0), 0u) << text;
            // The note that the update writes nothing appears only in a claim's refusal.
            EXPECT_EQ(text.find(", so this update writes nothing there") != std::string::npos, !starting) << text;
        }
    }
}

// What a service manager's sandbox lays over the host, read off mountinfo lines, and the host's
// own layouts, which are taken as they are.
TEST(lock_place_mounts, only_a_sandboxs_mounts_hide_the_lock_places) {
    // Each row is one mountinfo line; hidden_by is a part of the expected explanation, and empty
    // means sandbox_hiding returns an empty string.
    const struct {
        const char* name;
        const char* line;
        // For example, a tmpfs mounted at /tmp counts as the host's own, while the same kind of
        // tmpfs at /home or /run/user counts as hiding.
        const char* hidden_by;  // a part of the text; empty: the host's own
    } rows[] = {
        {"a /tmp on a btrfs subvolume", "36 25 0:32 /@tmp /tmp rw,relatime shared:3 - btrfs /dev/sda2 rw,subvol=/@tmp", ""},
        {"a root file system on a subvolume", "25 1 0:32 /@rootfs / rw,relatime shared:1 - btrfs /dev/sda2 rw", ""},
        {"an administrator's bind of the homes", "40 25 8:3 /srv/homes /home rw,relatime shared:9 - ext4 /dev/sda3 rw", ""},
        {"a place bound onto itself", "50 25 8:1 /tmp/ulvo-locks-1000 /tmp/ulvo-locks-1000 rw,relatime - ext4 /dev/sda1 rw",
         ""},
        {"a fresh tmpfs on /tmp", "31 25 0:40 / /tmp rw,nosuid,nodev shared:14 - tmpfs tmpfs rw", ""},
        {"a read-only tmpfs elsewhere", "32 25 0:41 / /srv/ro ro,relatime - tmpfs tmpfs ro", ""},
        {"systemd's private /tmp on the root file system",
         "60 25 8:1 /tmp/systemd-private-0a1b-ulvo.service-Xy12/tmp /tmp rw,relatime - ext4 /dev/sda1 rw",
         "as PrivateTmp= makes it"},
        {"systemd's private /tmp on a tmpfs /tmp",
         "61 25 0:40 /systemd-private-0a1b-ulvo.service-Xy12/tmp /tmp rw,nosuid - tmpfs tmpfs rw", "as PrivateTmp= makes it"},
        {"a path bound inside a private /tmp",
         "62 61 0:40 /systemd-private-0a1b-ulvo.service-Xy12/tmp/ulvo-locks-1000 /tmp/ulvo-locks-1000 rw - tmpfs tmpfs rw",
         "as PrivateTmp= makes it"},
        {"ProtectHome=tmpfs, read-only", "70 25 0:50 / /home ro,nosuid,nodev - tmpfs tmpfs ro,mode=755",
         "as ProtectHome=tmpfs or TemporaryFileSystem= makes it"},
        {"ProtectHome=tmpfs as systemd 252 lays it", "311 235 0:43 / /home rw,relatime shared:134 - tmpfs tmpfs rw,inode64",
         "as ProtectHome=tmpfs or TemporaryFileSystem= makes it"},
        {"ProtectHome=tmpfs over /run/user, as systemd 252 lays it",
         "249 241 0:45 / /run/user rw,relatime shared:121 - tmpfs tmpfs rw,inode64",
         "as ProtectHome=tmpfs or TemporaryFileSystem= makes it"},
        {"TemporaryFileSystem=/home, as systemd 252 lays it",
         "311 235 0:43 / /home rw,nodev shared:133 - tmpfs tmpfs rw,size=400664k,nr_inodes=409600,mode=755,inode64",
         "as ProtectHome=tmpfs or TemporaryFileSystem= makes it"},
        {"ProtectHome=read-only, which binds /run/user from the host's /run",
         "249 241 0:23 /user /run/user ro,nosuid,nodev,noexec,relatime shared:121 master:5 - tmpfs tmpfs "
         "rw,size=400664k,mode=755,inode64",
         ""},
        {"ProtectHome=read-only over /home", "311 235 254:0 /home /home ro,relatime shared:134 master:1 - ext4 /dev/vda rw",
         ""},
        {"ProtectHome=yes as systemd 252 lays it",
         "311 235 0:23 /systemd/inaccessible/dir /home ro,nosuid,nodev,noexec,relatime shared:134 master:5 - tmpfs tmpfs "
         "rw,size=400664k,mode=755,inode64",
         "as ProtectHome=yes makes it"},
        {"PrivateTmp=yes as systemd 252 lays it",
         "250 235 254:0 /tmp/systemd-private-528f4ae3931248c48ce0f3503801bbb6-run-u7.service-4E2pLs/tmp /tmp rw,relatime "
         "shared:136 master:1 - ext4 /dev/vda rw",
         "as PrivateTmp= makes it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::mount_view mount;
        // Every line must parse; a parse failure ends this test.
        ASSERT_TRUE(platform::parse_mount_line(row.line, mount));
        // The private /tmp rows differ from the host's binds only in a mount root under a
        // systemd-private directory.
        const std::string hidden = service_management::sandbox_hiding(mount);
        if (*row.hidden_by == 0) {
            EXPECT_EQ(hidden, "");
        } else {
            EXPECT_NE(hidden.find(row.hidden_by), std::string::npos) << hidden;
        }
    }
}

// Nothing of the lock place is taken from what stands there: a link there, or a directory another
// account owns, is refused naming it and what to do; a directory of its own that others may write
// is made the account's alone before anything is locked in it.
TEST_F(service_state_test, a_lock_place_that_is_not_the_accounts_own_is_refused) {
    // Every row targets the same path, which is cleared before each row is made.
    const std::string place = dir / "locks";
    const std::string refused = "Could not open the lock place " + place +
                                ", where each instance of the service locks the directories it writes: it is no "
                                "directory of this account, or a symbolic link; remove it, and the service makes it "
                                "(mode 0700)";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const struct {
        const char* name;
        bool needs_root;  // to make a directory of another account
        std::function<bool()> make;
        std::string text;  // of the refusal; empty: taken
    } rows[] = {
        {"a link", false, [&] { return ::symlink((dir / "elsewhere").c_str(), place.c_str()) == 0; }, refused},
        {"another account's directory", true,
         [&] {
             return ::mkdir(place.c_str(), 0700) == 0 && ::chown(place.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
         },
         "Could not open the lock place " + place +
             ", where each instance of the service locks the directories it writes: it is a directory of the account "
             "nobody (uid " + std::to_string(nobody->pw_uid) +
             "), which made it first, not of this account; remove it, and the service makes it (mode 0700)"},
        {"its own directory that others may write", false,
         [&] { return ::mkdir(place.c_str(), 0700) == 0 && ::chmod(place.c_str(), 0777) == 0; }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row that needs root is skipped alone, not the whole test.
        if (row.needs_root && ::geteuid() != 0) continue;
        std::filesystem::remove_all(place);
        ASSERT_TRUE(row.make());
        std::string text;
        // The code is ignored; an empty text means the constructor threw nothing.
        code_of([&] {
            try {
                service_management::instance_locks locks(string_conversion::utf8_to_wide(place),
                                                         {{L"LogsDir", dir.wide("logs")}});
            } catch (const std::exception& e) {
                text = e.what();
                throw;
            }
        });
        EXPECT_EQ(text, row.text);
        struct stat st {};
        // lstat inspects a link itself, so each row's place must still stand after the attempt.
        ASSERT_EQ(::lstat(place.c_str(), &st), 0);
        if (row.text.empty()) {
            // A place of the account's own that others could write is tightened to 0700, not
            // refused.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    // Refusing the link never created its target.
    EXPECT_FALSE(exists(dir / "elsewhere"));
}

}  // namespace
