/*
 * Tests the client's small helpers: the log name built from the program path and user, the mapping
 * of error codes to process exit statuses, logging set-up that survives a failure, the wait for
 * the administrators' named pipe, and the access-denied audit alert. The pipe tests drive
 * wait_for_pipe through fake_pipe, whose environment supplies a wait function and a clock, so
 * attempts and elapsed time are controlled without a real pipe. The alert test runs inside the
 * audit fixture and inspects the calls it records.
 */
#include "av_cli_common_lib/av_cli_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "audit_log/audit_fixture.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"
#include "support/error_code.h"
#include "support/log_capture.h"

using common::app_error;

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The log name is the last path component of the program, a dot and the user name; with an empty
// user name the dot is dropped as well, leaving only the base name.
TEST(client_log_name, is_the_program_base_name_and_the_user_name) {
    EXPECT_EQ(av_cli::details::make_log_name(L"/usr/lib/ulvo/ulvo", L"alice"), L"ulvo.alice");
    EXPECT_EQ(av_cli::details::make_log_name(L"/usr/lib/ulvo/ulvo", L""), L"ulvo");
}

// Never 0 for a failure, and never the status of a command whose output was lost (100).
TEST(client_exit_status, is_the_low_byte_of_the_code_and_never_0_or_the_lost_output_status) {
    // Worked low bytes: 5417 is 0x1529, giving 41; 5475 and 5477 end in 0x63 and 0x65, giving 99
    // and 101, on either side of the lost-output status.
    EXPECT_EQ(av_cli::exit_status_of(5410), 5410 & 0xFF);
    EXPECT_EQ(av_cli::exit_status_of(5417), 41);
    EXPECT_EQ(av_cli::exit_status_of(5475), 99);
    EXPECT_EQ(av_cli::exit_status_of(5477), 101);
    // Each of these has a low byte of 0 (5120 is 0x1400, 256 is 0x100) or of 100 (5476 is 0x1564,
    // 5220 is 0x1464, and the set high bit leaves the low byte at 100), so each is mapped to 1
    // instead.
    for (const int code : {5120, 5376, 5632, 256, 0, 5476, 5220, 0x20000000 | 100}) {
        EXPECT_EQ(av_cli::exit_status_of(code), 1) << code;
    }
    EXPECT_EQ(av_cli::output_lost_status, 100);
}

TEST(client_logging, a_failure_is_logged_and_the_client_goes_on) {
    test_support::temp_dir dir;
    ::setenv("ULVO_REGISTRY", (dir / "missing.reg").c_str(), 1);
    test_support::log_capture log;
    EXPECT_NO_THROW(av_cli::initialize_logging(L"ulvo.xml"));
    ::unsetenv("ULVO_REGISTRY");
    // Exactly one failure line shows that the error was caught and logged once and not thrown out
    // of initialize_logging.
    EXPECT_EQ(log.texts_starting_with(L"Log initialization failed: ").size(), 1u);
}

// A pipe wait that appears after `absent_attempts` failed attempts, each of which takes 51 s of
// the fake clock; it honours the interruption predicate as the channel's wait does.
struct fake_pipe {
    explicit fake_pipe(int absent = 0) : absent_attempts(absent) {}

    // Counts down on each attempt; while it is still positive before the decrement, the attempt
    // fails with Win32 error 2 and costs 51 s.
    int absent_attempts;
    // Fake time read through the environment; it starts at 5 s and advances only when an attempt
    // fails, so a successful attempt costs no time.
    std::chrono::milliseconds clock{5000};
    // The pipe name of every attempt, in order, the interrupted one included; the tests count
    // attempts through its size.
    std::vector<std::wstring> waited_for;

    av_cli::details::pipe_wait_environment environment() {
        return {[this](const std::wstring& name, const std::function<bool()>& interrupted) {
                    waited_for.push_back(name);
                    // The interruption check comes before the availability check, so a set stop
                    // event ends the wait on the very first attempt and no time passes.
                    if (interrupted()) {
                        throw common::application_error(app_error::pipe_operation_interrupted);
                    }
                    // Post-decrement: with absent_attempts 2 the first two attempts fail and the
                    // third succeeds, which gives the three recorded waits checked below.
                    if (absent_attempts-- > 0) {
                        clock += 51s;
                        throw win32::exception(win32::make_error_code(2), std::string("WaitNamedPipe"));
                    }
                },
                [this] { return clock; }};
    }
};

TEST(wait_for_pipe, waits_for_the_administrators_socket_up_to_its_limit) {
    test_support::log_capture log;
    fake_pipe present;
    // A pipe that is present at once takes one attempt, on the administrators' pipe name, and no
    // failure is logged.
    EXPECT_TRUE(av_cli::details::wait_for_pipe(present.environment()));
    EXPECT_EQ(present.waited_for, std::vector<std::wstring>{L"update_service_management_vazuva"});
    EXPECT_TRUE(log.texts_starting_with(L"Wait for named pipe failed: ").empty());

    fake_pipe late{2};
    EXPECT_TRUE(av_cli::details::wait_for_pipe(late.environment()));
    EXPECT_EQ(late.waited_for.size(), 3u);

    log.clear();
    fake_pipe never{1000};
    EXPECT_FALSE(av_cli::details::wait_for_pipe(never.environment()));
    EXPECT_EQ(never.waited_for.size(), 3u);  // 0, 51 and 102 s are within the limit; 153 s is not
    // Each failed attempt is logged, so the number of log lines equals the number of attempts.
    EXPECT_EQ(log.texts_starting_with(L"Wait for named pipe failed: ").size(), 3u);
}

TEST(wait_for_pipe, the_stop_event_ends_the_wait_with_5488) {
    // The stop event is shared, so it is set before the wait and reset afterwards; left set, it
    // would interrupt every later wait in the same run.
    sync_helpers::set_event(av_cli::cli_stop_event());
    fake_pipe never{1000};
    EXPECT_EQ(test_support::code_of([&] { av_cli::details::wait_for_pipe(never.environment()); }), 5488);
    sync_helpers::reset_event(av_cli::cli_stop_event());
    // Only the first attempt is made, because the interruption is thrown before the failure
    // countdown is touched.
    EXPECT_EQ(never.waited_for.size(), 1u);
}

class access_denied_alert : public audit_test::audit_fixture {
protected:
    void SetUp() override {
        audit_fixture::SetUp();
        // The fake event library is named before initialize_audit_logging, so that initialization
        // already uses it.
        audit_log::details::set_event_library_name_for_tests(ULVO_FAKE_EVENT_LIBRARY);
        audit_log::initialize_audit_logging(L"Basewellsvc");
    }
};

TEST_F(access_denied_alert, is_raised_with_the_masked_command_line_and_ends_in_5082) {
    const std::wstring line = L"ulvo -c:cancel_update_job -update_job_id:5 -proxy_password:S3cr3t";
    EXPECT_EQ(test_support::code_of([&] { av_cli::raise_access_denied_alert(0xC1000083, line); }), 5082);
    audit_log::uninitialize_audit_logging();
    std::vector<std::string> recorded;
    // Each recorded call is a tab-separated line whose first field names the call; only the alert
    // calls are kept.
    for (const std::string& call : calls()) {
        if (call.starts_with("alert\t")) recorded.push_back(call);
    }
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded[0], HasSubstr("\t0xC1000083\t"));
    // The password value is replaced by asterisks while the rest of the command line stays as
    // typed, and the secret must not appear anywhere in the record.
    EXPECT_THAT(recorded[0], HasSubstr("ulvo -c:cancel_update_job -update_job_id:5 -proxy_password:******"));
    EXPECT_THAT(recorded[0], HasSubstr("\t" + std::to_string(::getpid()) + "\t"));
    EXPECT_THAT(recorded[0], Not(HasSubstr("S3cr3t")));
}

}  // namespace
