// The wait command against the fake service, with a fake clock and sleep, and once with the real
// sleep to see the stop event end it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "av_cli_common_lib/av_cli_commands_common.h"
#include "av_cli_common_lib/av_cli_exceptions.h"
#include "av_cli_common_lib/av_cli_utils.h"
#include "common/sync_helpers.h"
#include "error_lib/rpc_light_error.h"
#include "fake_service.h"
#include "support/error_code.h"

namespace {

using namespace av_cli;
using namespace std::chrono_literals;
using client_test::fake_service_fixture;
using client_test::refusal_of;
using client_test::with;
using testing::ElementsAre;
namespace mu = management::updates;
using state = mu::task_state_t;

class wait_command : public fake_service_fixture {
protected:
    void TearDown() override {
        sync_helpers::reset_event(cli_stop_event());
        fake_service_fixture::TearDown();
    }

    // Runs wait with a clock that moves 1 ms at each reading (time passes between the start and
    // the first check, as it does for real) and by the period at each sleep.
    std::string wait(const parsed_parameters& parameters) {
        const details::job_wait_environment environment{[this] { return now += 1ms; },
                                                        [this](std::chrono::milliseconds period) {
                                                            ++sleeps;
                                                            now += period;
                                                            if (on_sleep) on_sleep();
                                                        },
                                                        500ms};
        return run([&](const parsed_parameters& p, const pipe_channel_names& n) { details::wait_for_a_job(p, n, environment); },
                   parameters);
    }

    // The code the wait ends with, -1 when it returns; what it printed is kept in `printed`.
    int code_of_wait(const parsed_parameters& parameters) {
        return test_support::code_of([&] { printed = wait(parameters); });
    }

    std::chrono::nanoseconds now{};
    int sleeps = 0;
    std::function<void()> on_sleep;
    std::string printed;
};

TEST_F(wait_command, a_job_that_has_ended_is_asked_once) {
    task_states[21] = {state::failed};
    EXPECT_EQ(wait(with({{L"-update_job_id:", L"21"}})), "[0x420104B9] 21\n");
    EXPECT_EQ(sleeps, 0);
    EXPECT_THAT(recorded(), ElementsAre(L"admin get_task_state 21"));
}

TEST_F(wait_command, a_job_is_polled_every_period_until_it_ends) {
    task_states[21] = {state::queued, state::running, state::completed};
    EXPECT_EQ(wait(with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"86400"}})), "[0x420104B8] 21|86400\n");
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(wait_command, the_limit_is_reported_after_one_more_poll_whatever_it_finds) {
    task_states[21] = {state::running};
    EXPECT_EQ(code_of_wait(with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"0"}})), 5428);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(recorded().size(), 2u);

    // The job ends at the poll after the limit: still a timeout. In script mode only the error tells.
    task_states[21] = {state::running, state::completed};
    sleeps = 0;
    EXPECT_EQ(code_of_wait(with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"0"}}, true)), 5428);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(recorded().size(), 4u);

    // A limit of 2 s: the flag is set in the pass after 2 s have gone by.
    task_states[21] = {state::running};
    sleeps = 0;
    EXPECT_EQ(code_of_wait(with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"2"}})), 5428);
    EXPECT_EQ(sleeps, 5);
}

TEST_F(wait_command, the_timeout_is_shown_on_a_line_of_its_own_after_the_waiting_message) {
    task_states[21] = {state::running};
    std::string text;
    std::string error_text;
    {
        output_sink sink(text);
        details::scoped_standard_output redirected(sink);
        output_sink error_sink(error_text);
        details::scoped_standard_error redirected_errors(error_sink);
        const pipe_channel_names names{[] { return std::wstring(client_test::users_socket); },
                                       [] { return std::wstring(client_test::administrators_socket); }};
        const details::job_wait_environment environment{[this] { return now += 1ms; }, [](auto) {}, 500ms};
        EXPECT_EQ(test_support::code_of([&] {
                      details::wait_for_a_job(with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"0"}}), names, environment);
                  }),
                  5428);
    }
    // The report of the timeout is an error's: on standard error, after the waiting line has ended.
    EXPECT_EQ(text, "[0x420104B8] 21|0\n");
    EXPECT_EQ(error_text, "[0x420104BA] 21\n");
    // The caller's own socket.
    EXPECT_EQ(recorded().front(), L"users get_task_state 21");
}

TEST_F(wait_command, quarantine_jobs_are_asked_in_command_line_order_until_each_ends) {
    quarantine_states[3] = {1, 2};
    quarantine_states[18446744073709551615u] = {4};
    quarantine_states[2] = {0, 0, 3};
    EXPECT_EQ(wait(with({{L"-quarantine_job_id:", L"3"},
                         {L"-quarantine_job_id:", L"18446744073709551615"},
                         {L"-quarantine_job_id:", L"2"},
                         {L"-update_job_id:", L"21"}},
                        true)),
              "");
    EXPECT_THAT(recorded(), ElementsAre(L"admin quarantine_get_state 3", L"admin quarantine_get_state 18446744073709551615",
                                        L"admin quarantine_get_state 2", L"admin quarantine_get_state 3",
                                        L"admin quarantine_get_state 2", L"admin quarantine_get_state 2"));
}

TEST_F(wait_command, scan_jobs_come_before_update_jobs_and_this_service_does_not_know_them) {
    try {
        wait(with({{L"-scan_job_id:", L"4"}, {L"-update_job_id:", L"21"}}, true));
        ADD_FAILURE();
    } catch (const rpc_light::exception& e) {
        EXPECT_EQ(e.code().value(), 7);
    }
    EXPECT_TRUE(recorded().empty());
}

// ulvo's own wait: its service runs update jobs alone, so the other kinds are refused in words
// before any call rather than ending in an unregistered function.
TEST_F(wait_command, the_wait_of_ulvo_refuses_the_kinds_of_jobs_its_service_does_not_run) {
    const struct {
        parsed_parameters parameters;
        std::wstring refusal;
    } rows[] = {
        {with({{L"-scan_job_id:", L"4"}, {L"-update_job_id:", L"21"}}), L"[0x42010BE5] -scan_job_id:"},
        {with({{L"-quarantine_job_id:", L"3"}}, true), L"[0x42010BE5] -quarantine_job_id:"},
    };
    for (const auto& row : rows) EXPECT_EQ(refusal_of([&] { run(&wait_for_a_job, row.parameters); }), row.refusal);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(wait_command, bad_options_end_it_before_any_call) {
    const struct {
        parsed_parameters parameters;
        std::wstring refusal;
    } rows[] = {
        {with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"86401"}}), L"[0x420104B7]"},
        {with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"-1"}}), L"[0x420104B5] -1"},
        {with({{L"-update_job_id:", L"21x"}}), L"[0x420104CC] 21x"},
        {with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"soon"}}), L"[0x420104B5] soon"},
        {with({{L"-quarantine_job_id:", L"-3"}}), L"[0x4201044F] -3"},
        {with({{L"-timeout:", L"5"}}, true), L"[0x420104B6]"},
    };
    for (const auto& row : rows) EXPECT_EQ(refusal_of([&] { wait(row.parameters); }), row.refusal);
    EXPECT_TRUE(recorded().empty());
}

TEST_F(wait_command, a_state_without_a_word_ends_the_wait) {
    task_states[21] = {state{7}};
    EXPECT_EQ(code_of_wait(with({{L"-update_job_id:", L"21"}})), 5403);
}

TEST_F(wait_command, the_stop_event_ends_the_wait_with_5488) {
    task_states[21] = {state::running};
    on_sleep = [] { sync_helpers::set_event(cli_stop_event()); };
    EXPECT_EQ(code_of_wait(with({{L"-update_job_id:", L"21"}})), 5488);
    EXPECT_EQ(recorded().size(), 2u);
    // Already set: no call at all.
    EXPECT_EQ(code_of_wait(with({{L"-update_job_id:", L"21"}, {L"-timeout:", L"0"}})), 5488);
    EXPECT_EQ(recorded().size(), 2u);
}

TEST_F(wait_command, the_real_sleep_ends_as_soon_as_the_stop_event_is_set) {
    task_states[21] = {state::running};
    auto environment = details::real_job_wait_environment();
    environment.period = 60s;
    std::jthread stopper([] {
        std::this_thread::sleep_for(100ms);
        sync_helpers::set_event(cli_stop_event());
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::code_of([&] {
                  run([&](const parsed_parameters& p, const pipe_channel_names& n) { details::wait_for_a_job(p, n, environment); },
                      with({{L"-update_job_id:", L"21"}}, true));
              }),
              5488);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
