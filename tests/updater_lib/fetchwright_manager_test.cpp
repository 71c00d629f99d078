/*
 * Tests the fetchwright manager by starting a worker through the fixture's start helper, where an
 * alias picks how that worker behaves, then checking the completion or thrown code, the final
 * state, the log and the values the worker recorded (read back with seen_value). Table-driven
 * tests rebuild the dest directory and capture the log for each row, so every row is judged on its
 * own run. Other tests exercise pieces directly: the state machine, the run-limit rule, parameter
 * serialization, the publisher checks and the launch failures. The fixture's caller_stop and
 * stop_event are shared across a test's runs, so tests that set them reset them first.
 */
#include "updater_lib/fetchwright_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/message_format.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/process_survey.h"
#include "support/test_pki.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "updater_lib/details/fetchwright_state_machine.h"
#include "common/hex_text.h"
#include "common/process_management.h"
#include "manager_fixture.h"

using common::app_error;

namespace {

using test_support::code_of;
using updater::fetchwright_completion;
using updater::fetchwright_state;

// Adds nothing to the manager fixture; the tests use its start, seen_value, dir, caller_stop and
// stop_event members directly.
class fetchwright_manager_test : public manager_test::manager_fixture {};

// Folds the two ways a wait can end into one comparable value, so a table row can expect either a
// completion or a thrown code.
struct outcome {
    std::optional<fetchwright_completion> completion;  // nullopt: the wait throws
    int error = -1;                                    // the code it throws
};

// Returns the completion with error -1, or nullopt with the exception's code value when the wait
// throws a std::system_error; other exceptions pass through and fail the test.
outcome run(updater::fetchwright_manager_interface& manager, const handle_holder& caller_stop) {
    try {
        return {manager.wait_for_completion(caller_stop), -1};
    } catch (const std::system_error& e) {
        return {std::nullopt, e.code().value()};
    }
}

// Each row names a worker behaviour by alias and gives the expected completion or thrown code and
// the final state; for example error_code_only throws 5405, ends failed, and so makes
// get_update_information throw 5392.
TEST_F(fetchwright_manager_test, worker_outcomes) {
    struct row {
        const wchar_t* alias;
        std::optional<fetchwright_completion> completion;
        int error;
        fetchwright_state state;
    };
    // An empty optional: rows that use it expect the wait to throw, with the code given in the
    // error column.
    const std::optional<fetchwright_completion> throws;
    const row rows[] = {
        {L"ready", fetchwright_completion::update_ready, -1, fetchwright_state::completed},
        {L"ready_with_utility", fetchwright_completion::update_ready, -1, fetchwright_state::completed},
        {L"up_to_date", fetchwright_completion::up_to_date, -1, fetchwright_state::completed},
        {L"canceled", fetchwright_completion::canceled, -1, fetchwright_state::canceled},
        {L"error_code_only", throws, 5405, fetchwright_state::failed},
        {L"error_line_breaks_only", throws, 5405, fetchwright_state::failed},
        {L"error_two_lines", throws, 5405, fetchwright_state::failed},
        {L"error_pipe", fetchwright_completion::failed, -1, fetchwright_state::failed},
        {L"error_code_overflow", fetchwright_completion::failed, -1, fetchwright_state::failed},
        {L"error_huge", fetchwright_completion::failed, -1, fetchwright_state::failed},
        {L"exit_7", fetchwright_completion::failed, -1, fetchwright_state::failed},
        {L"segv", fetchwright_completion::failed, -1, fetchwright_state::failed},
        {L"no_final_line_feed", throws, 5397, fetchwright_state::failed},
        {L"big_stdout", throws, 5397, fetchwright_state::failed},
        {L"missing_path", throws, 5399, fetchwright_state::failed},
        {L"linked_path", throws, 5399, fetchwright_state::failed},
        {L"outside_path", throws, 5399, fetchwright_state::failed},
        {L"outside_utility", throws, 5399, fetchwright_state::failed},
        {L"directory_path", throws, 5399, fetchwright_state::failed},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(r.alias));
        // Each row gets an empty destination, so a record left by an earlier row cannot satisfy a
        // later row's checks.
        std::filesystem::remove_all(dir / "dest");
        std::filesystem::create_directory(dir / "dest");
        // A capture per row, so the log counts below cover this run alone.
        test_support::log_capture log;
        const auto manager = start(r.alias);
        const outcome got = run(*manager, caller_stop);
        EXPECT_EQ(got.completion, r.completion);
        EXPECT_EQ(got.error, r.error);
        EXPECT_EQ(manager->get_state(), r.state);
        // Update information is readable only after a completed run; code_of gives -1 when nothing
        // is thrown, and every other final state must throw 5392.
        EXPECT_EQ(code_of([&] { manager->get_update_information(); }),
                  r.state == fetchwright_state::completed ? -1 : 5392);
        // Exactly one start line per run, even for runs that are refused for their output size.
        EXPECT_EQ(log.texts_starting_with(L"Fetchwright started, PID: ").size(), 1u);
        // A run refused for its output size may end before the worker does.
        const bool refused = std::wstring(r.alias) == L"big_stdout" || std::wstring(r.alias) == L"error_huge";
        // Only runs that wait for the worker are certain to log its exit, and then exactly once.
        if (!refused) {
            EXPECT_EQ(log.texts_starting_with(L"Fetchwright exited, PID: ").size(), 1u);
        }
        if (std::wstring(r.alias) == L"big_stdout") {
            // The manager logs the size it reached, one byte past the 65536-byte bound, not the
            // full amount the worker wrote.
            EXPECT_TRUE(log.contains(L"file_size = 65537; max_file_size = 65536"));
        }
    }
    // The worker's output goes through pipes: no file is made for it.
    EXPECT_EQ(test_support::entry_count(dir / "tmp"), 0);
}

// Whether the process is gone within a while (a kill takes effect shortly after it was sent); a
// zombie nobody has reaped yet counts as gone.
bool process_gone(const std::string& pid_text) {
    // The text is the pid as the worker or sleeper wrote it; std::stol throws if it holds no
    // number.
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // A 10-second bound on the polling below, so a process that never ends fails the check instead
    // of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // ESRCH means no such process; any other failure, such as EPERM, means the process exists
        // but cannot be signalled, so it counts as not gone.
        if (::kill(pid, 0) != 0) return errno == ESRCH;
        const std::string stat = test_support::read_bytes("/proc/" + pid_text + "/stat");
        // The stat line is "pid (name) state ...", and the name may itself contain ')', so the
        // last ')' is used and the state letter sits two characters after it.
        const std::size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z') return true;
        // Checked only after the process was seen alive, so a process that ends just before the
        // deadline is still reported gone.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Workers that try to outlast or outgrow their run: each run ends within its bound, refused or
// failed, and leaves no process behind; the worker's text cannot start a log line of its own.
TEST_F(fetchwright_manager_test, a_hostile_worker_ends_with_its_run_and_takes_its_processes_along) {
    // Rows give only completion and error; the expected state follows from the completion further
    // down.
    struct row {
        const wchar_t* alias;
        std::optional<fetchwright_completion> completion;
        int error;
    };
    const std::optional<fetchwright_completion> throws;
    const row rows[] = {
        {L"flood_stdout", throws, 5397},                          // 1 GiB on standard output
        {L"error_huge", fetchwright_completion::failed, -1},      // 1 MiB on standard error
        {L"fork_sleeper", fetchwright_completion::up_to_date, -1},  // a child left sleeping
        {L"forge_log", throws, 5405},                             // a log line of its own
        {L"ignore_stop", throws, 5428},                           // never ends
    };
    for (const row& r : rows) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(r.alias));
        std::filesystem::remove_all(dir / "dest");
        std::filesystem::create_directory(dir / "dest");
        test_support::log_capture log;
        const auto begin = std::chrono::steady_clock::now();
        // A 1.5-second run limit, so ignore_stop ends by the limit and throws 5428 instead of
        // waiting out the default limit.
        const auto manager = start(r.alias, {.run_limit = std::chrono::milliseconds(1500)});
        const outcome got = run(*manager, caller_stop);
        // A loose bound: it catches a run that never ends rather than timing the run limit.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
        EXPECT_EQ(got.completion, r.completion);
        EXPECT_EQ(got.error, r.error);
        const bool up_to_date = r.completion == fetchwright_completion::up_to_date;
        // Only the row that completes up to date ends completed; the others, ignore_stop included,
        // end failed, not canceled.
        EXPECT_EQ(manager->get_state(), up_to_date ? fetchwright_state::completed : fetchwright_state::failed);
        // The worker must have recorded its pid, or process_gone would have nothing to check.
        ASSERT_NE(seen_value("pid"), "<absent>");
        EXPECT_TRUE(process_gone(seen_value("pid")));
        if (std::wstring(r.alias) == L"fork_sleeper") {
            // fork_sleeper writes the pid of the child it leaves sleeping into dest/sleeper.pid.
            const std::string sleeper = test_support::read_bytes(dir / "dest/sleeper.pid");
            ASSERT_FALSE(sleeper.empty());
            EXPECT_TRUE(process_gone(sleeper));
        }
        if (std::wstring(r.alias) == L"flood_stdout") {
            EXPECT_TRUE(log.contains(L"file_size = 65537; max_file_size = 65536"));
        }
        // No log text may hold a CR or LF, so nothing the worker writes can begin a line of its
        // own.
        for (const std::wstring& text : log.texts()) {
            EXPECT_EQ(text.find_first_of(L"\r\n"), std::wstring::npos) << string_conversion::wide_to_utf8(text);
        }
        if (std::wstring(r.alias) == L"forge_log") {
            // The forged text shows up with its line breaks and escape byte written out as
            // backslash sequences inside one log text.
            EXPECT_TRUE(log.contains(L"first line\\n2026-12-13 00:00:00.000 FATAL forged line\\rsecond\\x1B[2K"));
        }
    }
}

// Trees that regrow where they are cut, reach past the first orphan, or leave thousands of orphans
// that end at once: every run ends within its bound with the worker's outcome, a canceled one as
// canceled, nothing of its tree is left, and the service keeps no zombie.
TEST_F(fetchwright_manager_test, hostile_trees_end_with_their_run) {
    struct row {
        const wchar_t* alias;
        bool cancel;
        fetchwright_completion completion;
    };
    // The last row cancels a chain that keeps regrowing and then waits, so the cancel must still
    // end the whole tree.
    const row rows[] = {{L"two_level_tree", false, fetchwright_completion::up_to_date},
                        {L"regrowing_chain", false, fetchwright_completion::up_to_date},
                        {L"orphan_burst", false, fetchwright_completion::up_to_date},
                        {L"regrowing_chain_then_wait", true, fetchwright_completion::canceled}};
    for (const row& r : rows) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(r.alias));
        std::filesystem::remove_all(dir / "dest");
        std::filesystem::create_directory(dir / "dest");
        // Reset for every row: the cancel row sets it, and an event left set would cancel any row
        // run after it.
        sync_helpers::reset_event(caller_stop);
        test_support::log_capture log;
        const auto begin = std::chrono::steady_clock::now();
        {
            const auto manager = start(r.alias);
            if (r.cancel) {
                // Waits up to 6000 × 10 ms = 60 s for the worker to write dest/planted, so the
                // cancel comes only once the tree has grown.
                for (int i = 0; i < 6000 && !test_support::exists(dir / "dest/planted"); ++i) ::usleep(10000);
                ASSERT_TRUE(test_support::exists(dir / "dest/planted"));
                // Cancels through the caller's stop event passed to the wait, not through
                // cancel().
                sync_helpers::set_event(caller_stop);
            }
            EXPECT_EQ(run(*manager, caller_stop).completion, r.completion);
            EXPECT_EQ(manager->get_state(),
                      r.cancel ? fetchwright_state::canceled : fetchwright_state::completed);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
        // Nothing of the tree may remain in the install directory, where the worker runs.
        EXPECT_EQ(test_support::processes_in(dir / "install"), std::vector<pid_t>{});
        // Gives this process up to 500 × 10 ms = 5 s to reap its zombie children before requiring
        // that none are left.
        for (int i = 0; i < 500 && test_support::zombie_children(::getpid()) > 0; ++i) ::usleep(10000);
        EXPECT_EQ(test_support::zombie_children(::getpid()), 0);
        // Every row must end without the manager logging that line about the run's processes.
        EXPECT_EQ(log.texts_starting_with(L"The processes of the fetchwright run").size(), 0u);
    }
}

// Where this process may make control groups, the worker runs in a group of its own under them.
TEST_F(fetchwright_manager_test, the_worker_runs_in_a_control_group_of_its_own_where_groups_can_be_made) {
    const auto groups = own_groups();
    // Without control groups the test is skipped, with the reason the groups object gives.
    if (!groups->runs_get_groups()) GTEST_SKIP() << groups->reason();
    const auto manager = start(L"up_to_date");
    EXPECT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::up_to_date);
    // "/ulvo-<pid of this process>-<its start time>-<number>", beside this process's group or its leaf.
    EXPECT_NE(seen_value("cgroup").find("/ulvo-" + std::to_string(::getpid()) + "-"), std::string::npos)
        << seen_value("cgroup");
}

TEST_F(fetchwright_manager_test, the_run_limit_follows_the_download_settings) {
    updater::update_source_parameters https;
    https.https.file_download_timeout_sec = 3600;
    https.https.time_between_retries_sec = 60;
    // A 3600 s timeout with 60 s between retries gives 4 × 61 minutes.
    EXPECT_EQ(updater::worker_run_limit(https), std::chrono::minutes(4 * 61));
    https.https.file_download_timeout_sec = 10;
    // A 10 s timeout gives 15 minutes, not a limit derived from the timeout.
    EXPECT_EQ(updater::worker_run_limit(https), std::chrono::minutes(15));
    updater::update_source_parameters directory;
    directory.update_source = updater::update_source_type::directory;
    directory.https.file_download_timeout_sec = 3600;
    // A directory source gets 15 minutes, whatever its https timeout says.
    EXPECT_EQ(updater::worker_run_limit(directory), std::chrono::minutes(15));
}

TEST_F(fetchwright_manager_test, result_lines_and_worker_errors_come_back_as_reported) {
    auto manager = start(L"ready_with_utility");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::update_ready);
    // The result holds the fields the worker reported, with its paths given under the test
    // directory.
    EXPECT_EQ(manager->get_update_information(),
              (updater::fetchwright_result{.release_date = L"2016-02-29T23:59:60Z",
                                           .package_path = dir.wide("dest/package.bin"),
                                           .utility_path = dir.wide("utils/util.exe"),
                                           .version = L"12.3.4"}));

    manager = start(L"up_to_date");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::up_to_date);
    // An up-to-date run has nothing to report, so the result is default-constructed.
    EXPECT_EQ(manager->get_update_information(), updater::fetchwright_result());

    manager = start(L"error_two_lines");
    try {
        manager->wait_for_completion(caller_stop);
        ADD_FAILURE() << "no exception";
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code(), common::make_error_code(app_error::update_package_unavailable));
        // The worker's two error lines come back joined by CRLF as the exception text.
        EXPECT_STREQ(e.what(), "first line\r\nsecond line");
    }

    manager = start(L"error_code_only");
    try {
        manager->wait_for_completion(caller_stop);
        ADD_FAILURE() << "no exception";
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code(), common::make_error_code(app_error::update_package_unavailable));
        // With a code and no text, the message is the code's own standard text.
        EXPECT_STREQ(e.what(), common::application_error(app_error::update_package_unavailable).what());
    }
}

TEST_F(fetchwright_manager_test, a_worker_that_ignores_the_stop_event_is_killed_after_the_grace) {
    test_support::log_capture log;
    const auto manager = start(L"ignore_stop");
    // While the worker runs, reading the result throws the same 5392 as after any failed or
    // canceled run.
    EXPECT_EQ(code_of([&] { manager->get_update_information(); }), 5392);
    EXPECT_TRUE(log.contains(L"State: running"));

    sync_helpers::set_event(caller_stop);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::canceled);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // The wait lasts at least 2.9 s, the grace the worker gets before it is killed, and well under
    // 20 s.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(manager->get_state(), fetchwright_state::canceled);
    // The manager passes the caller's stop on to the worker through the shared stop event.
    EXPECT_TRUE(sync_helpers::is_event_set(stop_event));
    EXPECT_EQ(log.texts_starting_with(L"Stop was requested.").size(), 1u);
    EXPECT_EQ(log.texts_starting_with(L"The fetchwright with PID ").size(), 1u);
}

TEST_F(fetchwright_manager_test, cancel_wins_over_what_the_worker_does_afterwards) {
    for (const wchar_t* alias : {L"honour_stop", L"ready_after_stop"}) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(alias));
        // Reset for each alias, because cancel() sets it and the second alias would otherwise
        // start already stopped.
        sync_helpers::reset_event(stop_event);
        const auto manager = start(alias);
        // Canceling before the wait marks the state canceled at once.
        manager->cancel();
        EXPECT_EQ(manager->get_state(), fetchwright_state::canceled);
        // ready_after_stop still reports ready after the stop, yet the wait answers canceled.
        EXPECT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::canceled);
        EXPECT_EQ(manager->get_state(), fetchwright_state::canceled);
        EXPECT_EQ(code_of([&] { manager->get_update_information(); }), 5392);
    }
    // The service's stop cancels from another thread while the task thread waits.
    sync_helpers::reset_event(stop_event);
    const auto manager = start(L"ready_after_stop");
    // cancel() races the wait from another thread; the outcome must still be canceled.
    std::thread stopper([&] { manager->cancel(); });
    EXPECT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::canceled);
    // Joined before the state check and before the lambda's reference to manager goes out of
    // scope.
    stopper.join();
    EXPECT_EQ(manager->get_state(), fetchwright_state::canceled);
}

TEST_F(fetchwright_manager_test, destroying_signals_the_stop_event_only_for_a_running_worker) {
    {
        const auto manager = start(L"up_to_date");
        // The worker has already ended, so destroying the manager must leave the stop event unset.
        manager->wait_for_completion(caller_stop);
    }
    EXPECT_FALSE(sync_helpers::is_event_set(stop_event));
    {
        // Destroyed while honour_stop still runs, which must set the stop event.
        const auto manager = start(L"honour_stop");
    }
    EXPECT_TRUE(sync_helpers::is_event_set(stop_event));
}

TEST_F(fetchwright_manager_test, state_transitions) {
    using enum fetchwright_state;
    struct row {
        fetchwright_state from;
        fetchwright_state to;
        int error;
    };
    // Only the transitions listed with -1 are allowed; the others are refused with 5395, and a
    // value outside the enum gives 5393.
    const row rows[] = {
        {starting, running, -1},   {starting, failed, -1},    {starting, completed, 5395}, {starting, canceled, 5395},
        {running, completed, -1},  {running, canceled, -1},   {running, failed, -1},       {running, starting, 5395},
        {running, running, -1},    {completed, canceled, 5395}, {canceled, completed, 5395}, {canceled, failed, 5395},
        {failed, running, 5395},   {completed, completed, -1}, {running, static_cast<fetchwright_state>(7), 5393},
    };
    for (const row& r : rows) {
        updater::details::fetchwright_state_machine machine;
        // Every start state other than starting is reached through running first, since starting
        // allows only running or failed.
        if (r.from != starting) machine.update_state(running);
        if (r.from != starting && r.from != running) machine.update_state(r.from);
        EXPECT_EQ(code_of([&] { machine.update_state(r.to); }), r.error)
            << static_cast<int>(r.from) << " -> " << static_cast<int>(r.to);
        // A refused transition leaves the machine in its starting state.
        EXPECT_EQ(machine.get(), r.error == -1 ? r.to : r.from);
    }
    EXPECT_EQ(updater::fetchwright_state_to_wstring(canceled), L"canceled");
    // An out-of-range value cannot be named and throws 5393.
    EXPECT_EQ(code_of([] { updater::fetchwright_state_to_wstring(static_cast<fetchwright_state>(5)); }), 5393);
}

TEST_F(fetchwright_manager_test, the_worker_gets_its_parameters_directory_and_only_three_descriptors) {
    // A password with a blank, a quote and a backslash, and a directory ending in a backslash,
    // test the quoting round trip.
    source.https.proxy.proxy_password = L"pa ss\"word\\";
    source.https.proxy.proxy_user_name = L"proxy user";
    source.filesystem.source_directory = L"/srv/with blank\\";
    ::setenv("https_proxy", "http://proxy.test:3128", 1);
    test_support::log_capture log;
    const auto manager = start(L"up_to_date");
    ::unsetenv("https_proxy");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::up_to_date);

    // Rebuilds the expected parameters from the same request, the way the manager does.
    const auto items =
        updater::serialize_fetchwright_parameters(updater::details::make_fetchwright_parameters(request(L"up_to_date")));
    const std::wstring text = updater::details::join_parameters(items).text;
    // The worker receives the joined text on standard input as UTF-16LE, recorded as hex.
    EXPECT_EQ(seen_value("stdin"), test_support::hex_text(string_conversion::wide_to_utf16le(text)));
    // Splitting the text like a command line returns the items unchanged, so the quoting survives.
    EXPECT_EQ(process_management::split_command_line(text), items);
    // The text may not begin with a blank before configs_path.
    EXPECT_NE(text.find(L" configs_path") , 0u);
    EXPECT_NE(text.find(L"logs_path " + dir.wide("logs/fetchwright") + L" "), std::wstring::npos);
    EXPECT_NE(text.find(L"public_key_txt Av8Q"), std::wstring::npos);
    // The worker's settings come from the request alone (the task's snapshot), whatever the
    // registry says at the launch.
    updater::fetchwright_request elsewhere = request(L"elsewhere");
    elsewhere.configs_directory = L"/elsewhere/configs";
    elsewhere.logs_directory = L"/elsewhere/logs";
    elsewhere.updates_public_key = {0x03, 0x01};
    const updater::fetchwright_parameters taken = updater::details::make_fetchwright_parameters(elsewhere);
    EXPECT_EQ(taken.configs_path, L"/elsewhere/configs");
    // The logs path is the request's logs directory with /fetchwright appended.
    EXPECT_EQ(taken.logs_path, L"/elsewhere/logs/fetchwright");
    EXPECT_EQ(taken.public_key, (std::vector<std::uint8_t>{0x03, 0x01}));
    // The worker starts in the install directory with only descriptors 0, 1 and 2 open.
    EXPECT_EQ(seen_value("cwd"), dir / "install");
    EXPECT_EQ(seen_value("fds"), "0 1 2");
    EXPECT_EQ(seen_value("https_proxy"), "http://proxy.test:3128");

    // G1: the parameter line shows the password masked, and no line holds it.
    const auto parameter_lines = log.texts_starting_with(L"Parameters for fetchwright: ");
    ASSERT_EQ(parameter_lines.size(), 1u);
    // The password appears masked in the single parameter line, and the checks below require that
    // it appears nowhere in the log.
    EXPECT_NE(parameter_lines[0].find(L" proxy_password ****** "), std::wstring::npos) << parameter_lines[0];
    EXPECT_FALSE(log.contains(L"pa ss")) << "the password reached the log";
}

// The publisher checks guard every start: a refused worker never runs, so it records nothing.
TEST_F(fetchwright_manager_test, only_the_publishers_unchanged_worker_starts) {
    const test_support::test_pki& pki = test_support::test_pki::get();
    struct row {
        const char* name;
        std::function<void()> spoil;
        int error;
    };
    // The fixture's worker path, which each row overwrites and signs before spoiling it.
    const std::string worker = worker_path();
    const row rows[] = {
        {"unsigned", [&] { std::filesystem::remove(worker + ".sig"); }, 5546},
        {"another publisher", [&] { test_support::sign_file(worker, pki.other_serial); }, 5622},
        {"untrusted CA", [&] { test_support::sign_file(worker, pki.untrusted); }, 5546},
        {"changed after signing",
         [&] { std::filesystem::resize_file(worker, std::filesystem::file_size(worker) + 1); }, 5546},
        {"group-writable", [&] { ::chmod(worker.c_str(), 0775); }, 5546},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy for each row, with mode 0755 and a publisher signature, so spoils do not
        // pile up across rows.
        std::filesystem::copy_file(ULVO_FAKE_FETCHWRIGHT, worker, std::filesystem::copy_options::overwrite_existing);
        ::chmod(worker.c_str(), 0755);
        test_support::sign_file(worker, pki.publisher);
        // The spoil runs after signing, so the signature no longer fits the file, its publisher or
        // its mode.
        r.spoil();
        EXPECT_EQ(code_of([&] { start(L"up_to_date"); }), r.error);
        // Refused before it runs: the worker recorded nothing and left nothing in tmp.
        EXPECT_EQ(seen(), "");
        EXPECT_EQ(test_support::entry_count(dir / "tmp"), 0);
    }
    std::filesystem::copy_file(ULVO_FAKE_FETCHWRIGHT, worker, std::filesystem::copy_options::overwrite_existing);
    ::chmod(worker.c_str(), 0755);
    test_support::sign_file(worker, pki.publisher);
    // The restored, correctly signed copy must start and run normally.
    const auto manager = start(L"up_to_date");
    EXPECT_EQ(manager->wait_for_completion(caller_stop), fetchwright_completion::up_to_date);
    EXPECT_NE(seen(), "");
}

TEST_F(fetchwright_manager_test, launch_failures_start_nothing) {
    // A refused worker file: the hook saw the very file that would have run.
    struct ::stat expected {};
    ASSERT_EQ(::stat(worker_path().c_str(), &expected), 0);
    bool same_file = false;
    // The hook gets an open handle; matching its inode and device to the earlier stat shows it saw
    // the very file that would run.
    const auto refuse = [&](const handle_holder& file, const std::wstring& path) {
        struct ::stat got {};
        same_file = ::fstat(file.fd(), &got) == 0 && got.st_ino == expected.st_ino && got.st_dev == expected.st_dev &&
                    path == dir.wide("install/fetchwright");
        throw common::application_error(app_error::signature_check_failed, {path});
    };
    // The replaced check refuses the worker, and no run limit is set for this start.
    EXPECT_EQ(code_of([&] { start(L"up_to_date", {.check_worker_file = refuse, .run_limit = std::nullopt}); }), 5546);
    EXPECT_TRUE(same_file);
    EXPECT_EQ(seen(), "");

    // A stop event that does not exist.
    updater::fetchwright_request no_event = request(L"x");
    no_event.stop_event_name = L"Local\\1";
    // A stop event that does not exist fails the manager's creation with code 2.
    EXPECT_EQ(code_of([&] { updater::get_fetchwright_manager_for_server(no_event); }), 2);

    test_support::log_capture log;
    // With the worker file gone, start throws 5396 and logs that the InstallDir file is missing.
    std::filesystem::remove(worker_path());
    EXPECT_EQ(code_of([&] { start(L"up_to_date"); }), 5396);
    EXPECT_TRUE(log.contains(L"File " + dir.wide("install/fetchwright") + L" (InstallDir) doesn't exist"));
    EXPECT_EQ(test_support::entry_count(dir / "tmp"), 0);
    // A launch that fails before starting must not signal the worker's stop event.
    EXPECT_FALSE(sync_helpers::is_event_set(stop_event));
}

}  // namespace

#include <fstream>

#include "audit_log/audit_log.h"

namespace {

// Without the message catalogue nothing starts: the critical-error alert names the missing file
// and the localization exception follows.
TEST_F(fetchwright_manager_test, a_missing_catalogue_raises_the_alert_and_starts_nothing) {
    const std::string record = dir / "audit_calls";
    ::setenv("ULVO_FAKE_EVENT_RECORD", record.c_str(), 1);
    // Sets the audit level and points the syslog socket at a path that does not exist.
    write_registry("\"AuditLevel\"=dword:00000007\n\"SyslogSocket\"=\"" + (dir / "no-syslog") + "\"\n");
    audit_log::details::set_event_library_name_for_tests(ULVO_FAKE_EVENT_LIBRARY);
    audit_log::initialize_audit_logging(L"Basewellsvc");
    // Removed after audit logging starts, so its absence is met at start.
    std::filesystem::remove(catalogue_path());

    test_support::log_capture log;
    bool localization_failure = false;
    try {
        start(L"up_to_date");
    } catch (const localization::localization_exception& e) {
        localization_failure = std::string(e.what()).starts_with("The message catalogue " +
                                                                 (dir / "install/messages.xml") + " does not exist: ");
    }
    // Audit logging and the fake library are undone before any check, so the tests that follow
    // start without them.
    audit_log::uninitialize_audit_logging();
    audit_log::details::set_event_library_name_for_tests("");
    ::unsetenv("ULVO_FAKE_EVENT_RECORD");

    EXPECT_TRUE(localization_failure);
    EXPECT_TRUE(log.contains(L"File path for found: " + dir.wide("install/messages.xml")));
    std::ifstream calls(record);
    std::string alert;
    // Keeps the last line of the record that begins with "alert" and a tab.
    for (std::string line; std::getline(calls, line);) {
        if (line.rfind("alert\t", 0) == 0) alert = line;
    }
    EXPECT_NE(alert.find("\t0xC1000093\t"), std::string::npos) << alert;
    // The alert ends by naming the missing catalogue file.
    EXPECT_TRUE(alert.ends_with("\tFile not found: " + (dir / "install/messages.xml"))) << alert;
    // Nothing started, so the worker recorded nothing.
    EXPECT_EQ(seen(), "");
}

}  // namespace
