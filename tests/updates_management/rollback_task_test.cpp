/*
 * Tests the rollback (version-change) task: it makes a stored update package current again,
 * publishes that package's information files and index page, and audits start, finish and error
 * events. A rollback then holds against later update runs that offer releases no newer than the
 * newest stored one. The rollback_task fixture stores two packages through run_task, runs a
 * rollback and waits for it to settle, and can pause the task runner at a named step through
 * step_hook and a pair of promises. The failure tests inject faults at steps or into file
 * replacement and compare snapshots taken before and after. rollback_killed SIGKILLs a spawned
 * child service at a step, then reopens the storage and restarts to check that the database and
 * the published files agree.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs_utils.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "platform/accounts.h"
#include "update_run_fixture.h"

// Passed to posix_spawn so that the child process gets the test's own environment.
extern char** environ;

namespace {

using namespace management::updates;
using service_test::fake_run;
using testing::HasSubstr;

// Passed to events() to pick the recorded start, finish and error events of a rollback; the tests
// below expect a finish event only after a completed rollback.
constexpr const char* start_event = "0x02020136";
constexpr const char* finish_event = "0x02020137";
constexpr const char* error_event = "0xC2020138";

// The insertion strings of a recorded event by position (the fake library's line holds eight
// fields before position 0).
std::vector<std::string> strings_of(const std::string& line) {
    // Splits the recorded line on tabs; a line of 19 fields gives 11 strings, the count the start
    // event check expects.
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
    // A line of eight fields or fewer has no insertion strings and gives an empty vector, so
    // callers that index it use at() or check the size first.
    return fields.size() > 8 ? std::vector<std::string>(fields.begin() + 8, fields.end()) : std::vector<std::string>{};
}

// Two stored packages: B (id 1, stored first) and A (id 2, current), each with its utility.
class rollback_task : public service_test::update_run_fixture {
protected:
    // The replace-file fault hook is process-wide state set through fs_utils::details; clearing it
    // here covers a test that ends on a fatal assertion before clearing it itself.
    void TearDown() override {
        fs_utils::details::set_replace_file_fault_hook(nullptr);
        update_run_fixture::TearDown();
    }

    // B gets id 1 and its explicit date; A gets id 2 and new_version's default date, which later
    // tests expect as 2021-07-04T10:00:00Z. A failed ASSERT here returns only from this helper,
    // not from the calling test.
    void store_b_then_a() {
        ASSERT_EQ(run_task(new_version("2.0.0-B", "b.pkg", "2021-06-01T10:00:00Z")), task_state_t::completed);
        ASSERT_EQ(run_task(new_version("1.0.0-A", "a.pkg")), task_state_t::completed);
        ASSERT_EQ(service->get_current_update_id(), a_id);
    }

    // The task id is kept in last_task for later inspection.
    task_state_t rollback(std::int64_t target) {
        last_task = service->start_update_version_change_task(target);
        const task_state_t state = wait_until_final(last_task);
        // Taking run_mutex, the lock a task body holds, waits until that body has let it go, so
        // the files read afterwards are the ones the task left.
        const std::lock_guard settled(*run_mutex);
        return state;
    }

    // Paths are relative to the test's directory.
    std::string published(const char* name) const { return test_support::read_bytes(dir / name); }

    // The three published files as the service writes them for B.
    std::string b_info2() const { return "antimalware\n2021-06-01T10:00:00Z\nb.pkg\ntool-2.0.0-B.exe"; }
    // B carries no version text before its date, so info.txt starts with an empty line; it also
    // ends with an empty field after the package name.
    std::string b_info() const { return "\n2021-06-01T10:00:00Z\nb.pkg\n"; }
    // `target` is either "0/utils/<utility file>" or "no_utils.htm", the page used when the target
    // has no utility.
    std::string index_for(const std::string& target) const {
        return "<html><div id=\"last_update_util_ref_div\"><a id=\"last_update_util_ref_a\" href=\"update/" + target +
               "\">tool</a></div></html>\n";
    }

    // Pauses the task runner at `step` until release() (the step is reached once per task).
    void pause_at(const std::wstring& step) {
        // Each promise can be set and read only once, so every pause_at call needs a fresh pair.
        reached_ = std::promise<void>();
        released_ = std::promise<void>();
        // The hook holds its own shared future of released_ and blocks the runner thread on it
        // until release() sets the value.
        step_hook = [this, step, released = released_.get_future().share()](const std::wstring& now) {
                if (now != step) return;
                // A second arrival at the same step within one pause_at would call set_value again
                // and throw std::future_error, hence the rule of one arrival per task.
                reached_.set_value();
                released.wait();
            };
    }
    // get_future may be called only once per promise, so call this at most once after each
    // pause_at.
    void wait_until_paused() { reached_.get_future().wait(); }
    void release() { released_.set_value(); }

    // The ids follow the storage order in store_b_then_a.
    static constexpr std::int64_t b_id = 1;
    static constexpr std::int64_t a_id = 2;

private:
    std::promise<void> reached_;
    std::promise<void> released_;
};

TEST_F(rollback_task, the_target_becomes_current_and_is_published_and_both_packages_stay) {
    store_b_then_a();
    // Rolling back from A to B.
    ASSERT_EQ(rollback(b_id), task_state_t::completed);

    EXPECT_EQ(service->get_current_update_id(), b_id);
    EXPECT_EQ(published("bases/0/info2.txt"), b_info2());
    EXPECT_EQ(published("bases/0/info.txt"), b_info());
    EXPECT_EQ(published("index.html"), index_for("0/utils/tool-2.0.0-B.exe"));
    // Both rows stay and keep their order; the rollback neither removes nor re-adds a package.
    EXPECT_EQ(service->get_update_package_ids(), (std::vector<std::int64_t>{b_id, a_id}));
    EXPECT_TRUE(std::filesystem::exists(dir / "bases/0/a.pkg"));
    EXPECT_TRUE(std::filesystem::exists(dir / "bases/0/utils/tool-1.0.0-A.exe"));

    // Position 1 holds the process name and position 2 the process id in both the start and the
    // finish events.
    const std::string name = string_conversion::wide_to_utf8(security::get_process_name(platform::current_process_id()));
    const std::string pid = std::to_string(platform::current_process_id());
    const std::vector<std::string> started = events(start_event);
    ASSERT_EQ(started.size(), 1u);
    const std::vector<std::string> s = strings_of(started[0]);
    ASSERT_EQ(s.size(), 11u);
    EXPECT_EQ(s[1], name);
    EXPECT_EQ(s[2], pid);
    // In the start event, position 10 is the release that was current before (A) and position 9 is
    // the target (B).
    EXPECT_EQ(s[10], "1.0.0-A");
    EXPECT_EQ(s[9], "2.0.0-B");
    const std::vector<std::string> finished = events(finish_event);
    ASSERT_EQ(finished.size(), 1u);
    const std::vector<std::string> f = strings_of(finished[0]);
    // The finish event has one string fewer and names only the target, at position 9.
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[1], name);
    EXPECT_EQ(f[2], pid);
    EXPECT_EQ(f[9], "2.0.0-B");
    EXPECT_TRUE(events(error_event).empty());
}

// After a rollback to B, a source that still offers A (or a release between B and A) must not
// undo it: the worker is told A's date, and a worker that delivers such a package all the same
// stores nothing, whatever the file is called or whatever version its name carries.
TEST_F(rollback_task, a_rollback_holds_until_the_source_offers_a_later_release) {
    store_b_then_a();
    ASSERT_EQ(rollback(b_id), task_state_t::completed);
    // The state right after the rollback is the baseline that every row below must leave
    // unchanged.
    const service_test::snapshot before = take_snapshot();

    struct row {
        const char* what;
        fake_run run;
        task_state_t state;
        const char* event;
    };
    // The three rows offering a release already stored complete and record one event of the first
    // kind without storing anything; a release dated between B and A fails with the second event.
    const std::vector<row> rows{
        {"A again", new_version("1.0.0-A", "a.pkg"), task_state_t::completed, "0x02020133"},
        {"A under another name", new_version("", "renamed.pkg", "2021-07-04T10:00:00Z"), task_state_t::completed,
         "0x02020133"},
        {"B again", new_version("2.0.0-B", "b.pkg", "2021-06-01T10:00:00Z"), task_state_t::completed, "0x02020133"},
        {"a release between B and A", new_version("1.5", "c.pkg", "2021-06-15T10:00:00Z"), task_state_t::failed,
         "0xC2020130"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Counting before the run lets each row check for exactly one new event of its kind.
        const std::size_t seen = events(r.event).size();
        EXPECT_EQ(run_task(r.run), r.state);
        EXPECT_EQ(take_snapshot(), before);
        EXPECT_TRUE(staging_is_empty());
        EXPECT_EQ(events(r.event).size(), seen + 1);
        // The newest stored release, not the current one.
        EXPECT_EQ(workers.calls().back().previous_release_date, L"2021-07-04T10:00:00Z");
    }
    // Only the last row records this error event, so its text comes from that row.
    EXPECT_THAT(events("0xC2020130").back(), HasSubstr("Date/time verification failed."));
    EXPECT_EQ(events("0x0202012F").size(), 2u);  // only the two updates of store_b_then_a

    // Forward again by a rollback to A; then a later release is published as usual.
    ASSERT_EQ(rollback(a_id), task_state_t::completed);
    // After rolling forward to A, a release dated after A is stored as usual, gets id 3 and
    // becomes current.
    ASSERT_EQ(run_task(new_version("3.0.0-C", "c.pkg", "2021-08-01T10:00:00Z")), task_state_t::completed);
    EXPECT_EQ(service->get_update_package_ids(), (std::vector<std::int64_t>{b_id, a_id, 3}));
    EXPECT_EQ(service->get_current_update_id(), 3);
}

// With two packages kept, rolling back to the older one and being offered the newer again evicts
// nothing: the offered release is the one stored, not a copy that pushes the others out.
TEST_F(rollback_task, an_offered_stored_release_after_a_rollback_evicts_nothing) {
    update_settings_t settings = service->get_update_settings();
    // With two packages kept, the third stored update removes the oldest, so ids 2 and 3 remain.
    field::number_of_updates_to_keep(settings) = 2;
    service->set_update_settings(settings);
    for (const char* version : {"1.0.1", "1.0.2", "1.0.3"}) ASSERT_EQ(run_task(new_version(version)), task_state_t::completed);
    ASSERT_EQ(service->get_update_package_ids(), (std::vector<std::int64_t>{2, 3}));
    // Package 2 (version 1.0.2) becomes current again.
    ASSERT_EQ(rollback(2), task_state_t::completed);
    const service_test::snapshot before = take_snapshot();

    // Offering 1.0.3, the stored id 3, stores no new copy that would push id 2 out.
    EXPECT_EQ(run_task(new_version("1.0.3")), task_state_t::completed);
    EXPECT_EQ(take_snapshot(), before);
    EXPECT_EQ(service->get_update_package_ids(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(service->get_current_update_id(), 2);
}

// A package name without a version gives an empty version text: the events name the release by
// its date in its place.
TEST_F(rollback_task, events_name_a_release_without_a_version_by_its_date) {
    // Both packages have the same name and no version; only their dates tell them apart.
    ASSERT_EQ(run_task(new_version("", "pkgF.bin", "2021-06-01T10:00:00Z")), task_state_t::completed);
    ASSERT_EQ(run_task(new_version("", "pkgF.bin", "2021-07-04T10:00:00Z")), task_state_t::completed);
    // Rolling back from the second release (id 2) to the first (id 1).
    ASSERT_EQ(rollback(1), task_state_t::completed);

    const std::vector<std::string> updated = events("0x0202012F");
    ASSERT_EQ(updated.size(), 2u);
    // The last string of each update event is the release's date, standing for the empty version
    // text.
    EXPECT_EQ(strings_of(updated[0]).back(), "2021-06-01T10:00:00Z");
    EXPECT_EQ(strings_of(updated[1]).back(), "2021-07-04T10:00:00Z");
    const std::vector<std::string> started = events(start_event);
    ASSERT_EQ(started.size(), 1u);
    // As with versions, position 10 names the release current before and position 9 the target.
    EXPECT_EQ(strings_of(started[0]).at(10), "2021-07-04T10:00:00Z");
    EXPECT_EQ(strings_of(started[0]).at(9), "2021-06-01T10:00:00Z");
    const std::vector<std::string> finished = events(finish_event);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(strings_of(finished[0]).at(9), "2021-06-01T10:00:00Z");
}

TEST_F(rollback_task, a_target_whose_utility_vanished_links_no_utils) {
    store_b_then_a();
    // B's row still names its utility, but the utility file is gone.
    std::filesystem::remove(dir / "bases/0/utils/tool-2.0.0-B.exe");
    ASSERT_EQ(rollback(b_id), task_state_t::completed);
    // info2.txt keeps its trailing line for the utility, but leaves it empty.
    EXPECT_EQ(published("bases/0/info2.txt"), "antimalware\n2021-06-01T10:00:00Z\nb.pkg\n");
    EXPECT_EQ(published("index.html"), index_for("no_utils.htm"));
}

TEST_F(rollback_task, without_any_stored_package_it_fails_with_5410) {
    // Nothing was ever stored, so no package is current and the task fails before it starts.
    ASSERT_EQ(rollback(1), task_state_t::failed);
    const std::vector<std::string> failed = events(error_event);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(strings_of(failed[0]).at(5), "Current AV bases package ID was not set.");
    // No start event is written when the task fails this early.
    EXPECT_TRUE(events(start_event).empty());
}

TEST_F(rollback_task, every_failure_leaves_the_row_the_information_files_and_the_page_as_they_were) {
    store_b_then_a();
    std::string not_exist;
    // Reads the text the service throws for an unknown id, to compare with the error text of the
    // unknown-target row.
    try {
        service->get_update_package_info(4242);
    } catch (const std::exception& e) {
        not_exist = e.what();
    }
    // The lookup must have thrown, or the unknown-target row would compare against an empty text.
    ASSERT_FALSE(not_exist.empty());

    // Returns a prepare step that installs a hook throwing at `step`; the hook is installed only
    // when that row's prepare runs, not when the rows are built.
    const auto fail_at = [this](const wchar_t* step) {
        return [this, step] {
            step_hook = [step](const std::wstring& now) {
                if (now == step) throw std::runtime_error("injected fault");
            };
        };
    };
    struct row {
        const char* what;
        std::function<void()> prepare;
        std::int64_t target;
        bool started;      // whether the start event comes before the error
        const char* text;  // the error event's text, when it is known exactly
    };
    const std::string b_file = dir / "bases/0/b.pkg";
    const std::string index_path = dir / "index.html";
    // The first two rows fail before the start event; every other row fails after it. A null text
    // leaves the error text unchecked.
    const std::vector<row> rows{
        {"the target is current", [] {}, a_id, false, "Cannot rollback AV bases to the same version."},
        {"an unknown target", [] {}, 4242, false, not_exist.c_str()},
        {"the target's file deleted", [&] { std::filesystem::remove(b_file); }, b_id, true, nullptr},
        {"one byte of the target flipped",
         [&] {
             // Flips the lowest bit of the middle byte, so the file keeps its size but its content
             // changes.
             std::string bytes = test_support::read_bytes(b_file);
             bytes[bytes.size() / 2] ^= 1;
             test_support::write_bytes(b_file, bytes);
         },
         b_id, true, nullptr},
        {"the engine refuses the target", [this] { engine_fails = true; }, b_id, true, "the engine refused the bases"},
        {"ENOSPC writing the index page",
         [index_path] {
             // The shared flag makes only the first replacement of the index page fail with
             // ENOSPC; any later replacement of it, and every other path, gets 0.
             auto once = std::make_shared<std::atomic<bool>>(false);
             fs_utils::details::set_replace_file_fault_hook([index_path, once](const std::wstring& path) {
                 return string_conversion::wide_to_utf8(path) == index_path && !once->exchange(true) ? ENOSPC : 0;
             });
         },
         b_id, true, nullptr},
        {"a fault after the switch", fail_at(L"switched"), b_id, true, "injected fault"},
        {"a fault after the information files", fail_at(L"information files"), b_id, true, "injected fault"},
        {"a fault after the index page", fail_at(L"index page"), b_id, true, "injected fault"},
        {"a fault after the notification", fail_at(L"notified"), b_id, true, "injected fault"},
    };
    // Each row starts from a fresh copy of B's file, so that the previous row's damage is gone.
    const std::string b_bytes = test_support::read_bytes(b_file);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Restores B's file before prepare, so a row that deletes or damages it doesn't affect the
        // next one.
        test_support::write_bytes(b_file, b_bytes);
        r.prepare();
        // The snapshot is taken after prepare, so the damage a row sets up belongs to the baseline
        // and only the rollback's own changes would show.
        const service_test::snapshot before = take_snapshot();
        const std::size_t starts = events(start_event).size();
        const std::size_t errors = events(error_event).size();

        EXPECT_EQ(rollback(r.target), task_state_t::failed);
        EXPECT_EQ(take_snapshot(), before);
        // A, current before the rollback, stays current on every failure.
        EXPECT_EQ(service->get_current_update_id(), a_id);
        EXPECT_EQ(events(start_event).size(), starts + (r.started ? 1 : 0));
        const std::vector<std::string> failed = events(error_event);
        ASSERT_EQ(failed.size(), errors + 1);
        if (r.text != nullptr) {
            EXPECT_EQ(strings_of(failed.back()).at(5), r.text);
        }
        // No rollback has finished earlier in this test, so the running total of finish events
        // must stay at zero.
        EXPECT_TRUE(events(finish_event).empty());

        // Resets every seam a row may have set; step_hook is changed only while no task runs.
        engine_fails = false;
        fs_utils::details::set_replace_file_fault_hook(nullptr);
        step_hook = nullptr;
    }
}

TEST_F(rollback_task, canceling_a_running_rollback_has_no_effect) {
    store_b_then_a();
    // Pauses the runner just after the step at which the switch to B has been made.
    pause_at(L"switched");
    const std::int64_t id = service->start_update_version_change_task(b_id);
    wait_until_paused();
    // The cancel arrives while the task is held at the paused step.
    service->cancel_task(id);
    release();
    // The task still completes, with B current.
    EXPECT_EQ(wait_until_final(id), task_state_t::completed);
    EXPECT_EQ(service->get_current_update_id(), b_id);
}

TEST_F(rollback_task, lowering_the_kept_number_while_a_rollback_runs_keeps_its_target) {
    store_b_then_a();
    // B is the older package: with one package kept, it is the one the removal would take.
    test_support::raw_db(database_path()).must("update update_packages_list set package_registration_time = 1 where id = 1;");
    // The kept number is lowered while the task is held at this step.
    pause_at(L"checked");
    const std::int64_t id = service->start_update_version_change_task(b_id);
    wait_until_paused();
    update_settings_t settings = service->get_update_settings();
    field::number_of_updates_to_keep(settings) = 1;
    service->set_update_settings(settings);
    release();
    // The rollback completes even though, with one package kept, its target is the package the
    // removal would take.
    EXPECT_EQ(wait_until_final(id), task_state_t::completed);
    // The queued removal has run once a later task has.
    step_hook = nullptr;
    // Its state is not checked; this task is there only as the later task after which the queued
    // removal has run.
    rollback(b_id);

    EXPECT_EQ(service->get_current_update_id(), b_id);
    // B, the rollback's target, keeps its file and stays published.
    EXPECT_TRUE(std::filesystem::exists(dir / "bases/0/b.pkg"));
    EXPECT_EQ(published("bases/0/info2.txt"), b_info2());
}

// Each flip is a whole task (row, cancel event, transactions, audit events); under the sanitizers
// that costs tens of milliseconds, so the suite flips 100 times and ULVO_ROLLBACK_FLIPS asks for
// more (1000 for the full run).
int flip_count() {
    // A missing, zero, negative or non-numeric value (atoi gives 0 for "abc") falls back to 100.
    const char* configured = std::getenv("ULVO_ROLLBACK_FLIPS");
    return configured != nullptr && std::atoi(configured) > 0 ? std::atoi(configured) : 100;
}

TEST_F(rollback_task, a_reader_sees_whole_files_during_rollback_flips) {
    store_b_then_a();
    ASSERT_EQ(rollback(b_id), task_state_t::completed);
    // The only page contents a reader may see are B's current page and A's page; anything else
    // counts as torn.
    const std::set<std::string> index_pages{published("index.html"), index_for("0/utils/tool-1.0.0-A.exe")};
    const std::set<std::string> info2_files{published("bases/0/info2.txt"),
                                            "antimalware\n2021-07-04T10:00:00Z\na.pkg\ntool-1.0.0-A.exe"};

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    // Reads both files in a loop while the main thread flips; a read matching neither allowed
    // content means a partly written file was seen.
    std::thread reader([&] {
        while (!done.load()) {
            if (index_pages.count(published("index.html")) == 0) ++torn;
            if (info2_files.count(published("bases/0/info2.txt")) == 0) ++torn;
            ++reads;
        }
    });
    int failed = 0;
    const int flips = flip_count();
    // Even flips roll back to A and odd ones to B, starting from B current; with 100 flips, the
    // last (99) goes to B.
    for (int flip = 0; flip < flips; ++flip) {
        if (rollback(flip % 2 == 0 ? a_id : b_id) != task_state_t::completed) ++failed;
    }
    done = true;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn.load(), 0);
    // The reader must have completed at least one read during the flips, or the torn count would
    // show nothing.
    EXPECT_GT(reads.load(), 0);
    // An even flip count ends on B and an odd one on A.
    EXPECT_EQ(service->get_current_update_id(), flips % 2 == 0 ? b_id : a_id);
}

// The service process killed at each named step of a rollback, then started again: whatever the
// database holds as current is what the published files name, and nothing is left behind.
class rollback_killed : public rollback_task {
protected:
    // Runs the child until it reports the step, then SIGKILLs it; the child is gone on every path.
    void kill_child_at(const std::string& step, std::int64_t target) {
        // The child creates this file when it reaches the step; an old one is removed first so
        // that it isn't taken for the new child's signal.
        const std::string paused = dir / "paused";
        std::filesystem::remove(paused);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes to child.log, and stderr is then duplicated onto it, so both
        // streams end up in the log.
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string target_text = std::to_string(target);
        // The child gets the test directory, the step to pause at and the target id as its
        // arguments.
        std::vector<std::string> arguments{ULVO_ROLLBACK_CHILD, dir.path(), step, target_text};
        std::vector<char*> argv;
        // The strings in `arguments` must outlive the spawn, since argv points into their buffers.
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        // The destructor kills and reaps the child on every way out of this function, including an
        // ASSERT's early return.
        struct reaper {
            pid_t pid;
            ~reaper() {
                ::kill(pid, SIGKILL);
                int status = 0;
                ::waitpid(pid, &status, 0);
            }
        } child{pid};
        // The child has 30 seconds to reach the step.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(paused)) {
            int status = 0;
            // A child that exits before pausing fails the test at once, with its log attached.
            ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << test_support::read_bytes(dir / "child.log");
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << test_support::read_bytes(dir / "child.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Compares only file names: info2.txt must hold the package name followed by its utility name,
    // and the page must link to that utility.
    void expect_current_package_published() {
        const std::int64_t current = service->get_current_update_id();
        const std::string file = path_of(field::package_file_path(service->get_update_package_info(current)));
        const std::string utility = path_of(service->get_update_util_file_path(current));
        EXPECT_THAT(published("bases/0/info2.txt"), HasSubstr(file + "\n" + utility));
        EXPECT_THAT(published("bases/0/info.txt"), HasSubstr(file));
        EXPECT_EQ(published("index.html"), index_for("0/utils/" + utility));
    }

    // Keeps only the final name component, dropping the directory.
    static std::string path_of(const std::wstring& path) {
        return std::filesystem::path(string_conversion::wide_to_utf8(path)).filename();
    }
};

TEST_F(rollback_killed, a_removal_killed_between_its_rows_and_its_files_leaves_no_file_without_a_row) {
    store_b_then_a();
    // B's file path is read before the service goes, so that it can be checked after the kill.
    const std::string b_file =
        string_conversion::wide_to_utf8(field::package_file_path(service->get_update_package_info(b_id)));
    // The test's service is dropped before the child runs its own service over the same database.
    service.reset();
    kill_child_at("package rows removed", 0);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(std::filesystem::exists(b_file));  // its rows are gone, its file not yet

    // Reopens the storage and restarts the service, which the kill left in mid-step.
    open_storage();
    restart();
    // After the restart B's rows stay gone and its file is removed too, so no file remains without
    // its row.
    EXPECT_EQ(service->get_update_package_ids(), std::vector<std::int64_t>{a_id});
    EXPECT_FALSE(std::filesystem::exists(b_file));
    EXPECT_TRUE(std::filesystem::exists(
        string_conversion::wide_to_utf8(field::package_file_path(service->get_update_package_info(a_id)))));
    expect_current_package_published();
    expect_no_stray_file();
    // The staging directory is left empty as well.
    EXPECT_EQ(test_support::entry_count(dir / "configs/staging"), 0);
}

TEST_F(rollback_killed, at_any_step_the_database_decides_what_is_published) {
    store_b_then_a();
    struct row {
        const char* step;
        bool stands;             // whether the target is current after the restart
        const char* temporary;  // the half-published file the kill leaves, if any
    };
    // A kill at "checked" or "switched back" leaves the earlier package current; a kill at any
    // step in between leaves the target current. Two rows kill in mid-replacement and leave a
    // temporary file behind.
    for (const row& r : {row{"checked", false, nullptr}, row{"switched", true, nullptr},
                         row{"replacing info2.txt", true, "bases/0/.info2.txt.publishing"},
                         row{"information files", true, nullptr},
                         row{"replacing index.html", true, ".index.html.publishing"}, row{"index page", true, nullptr},
                         row{"notified", true, nullptr}, row{"switched back", false, nullptr}}) {
        SCOPED_TRACE(r.step);
        const std::int64_t before = service->get_current_update_id();
        // Each row rolls to the package that is not current, so the rows flip between A and B.
        const std::int64_t target = before == a_id ? b_id : a_id;
        service.reset();
        kill_child_at(r.step, target);
        if (HasFatalFailure()) return;
        if (r.temporary != nullptr) {
            // The half-published file exists before the restart, and the stray-file and web-root
            // checks below expect it gone afterwards.
            EXPECT_TRUE(std::filesystem::exists(dir / r.temporary));
        }
        open_storage();
        restart();

        EXPECT_EQ(service->get_current_update_id(), r.stands ? target : before);
        expect_current_package_published();
        // The killed task is shown as canceled after the restart.
        EXPECT_EQ(field::task_state(service->get_task_info(service->list_tasks().back())), task_state_t::canceled);
        expect_no_stray_file();
        // The web root is the administrator's: nothing of the page's may stay there but the page.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name == "index.html" || name.find("index.html") == std::string::npos) << entry.path();
        }
        // No kill step loses or adds a package row.
        EXPECT_EQ(service->get_update_package_ids(), (std::vector<std::int64_t>{b_id, a_id}));
    }
}

}  // namespace
