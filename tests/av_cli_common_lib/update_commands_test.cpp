/*
 * Tests the update command handlers against the fake service. Each runs through run() with its
 * output captured, and results are checked as printed text or as the calls in recorded(). Later
 * tests drive execute_command with a failing handler to see which failures end in 5082 and raise
 * an alert, read back through alerts(). One test starts the built client program as a child
 * process, and the last checks the command table that init_common_commands and set_handler fill.
 */
#include "av_cli_common_lib/av_cli_commands_updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_commands_common.h"
#include "av_cli_common_lib/av_cli_dispatcher.h"
#include "av_cli_common_lib/av_cli_exceptions.h"
#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"
#include "common/product_names.h"
#include "common/service_management.h"
#include "diag_core/string_conversion.h"
#include "platform/service_state.h"
#include "fake_service.h"
#include "support/error_code.h"

using common::app_error;

namespace {

using namespace av_cli;
using client_test::fake_service_fixture;
using client_test::refusal_of;
using client_test::with;
using testing::ElementsAre;
using testing::HasSubstr;
namespace mu = management::updates;

const parsed_parameters script{{L"-script", L""}};

class update_commands : public fake_service_fixture {};

TEST_F(update_commands, print_values_in_script_mode_and_one_message_otherwise) {
    // Script output gives bare values, one per line. Normal output gives one catalogue word
    // followed by the values joined by '|'. For example, list_updates prints the count 3 and then
    // the ids, while list_update_jobs with no ids prints nothing for a script.
    const struct {
        const char* name;
        command_handler handler;
        parsed_parameters parameters;
        std::string script_output;
        std::string normal_output;
    } rows[] = {
        {"current_update_id", &get_current_update_id, {}, "17\n", "[0x420104BC] 17\n"},
        {"list_update", &list_update_package, with({{L"-package_id:", L"5"}}), "5\nv-5\n/bases/p5.pkg\n",
         "[0x420104C0] 5|v-5|/bases/p5.pkg\n"},
        {"new_update_job", &new_update_job, {}, "21\n", "[0x420104C1] 21\n"},
        {"new_update_rollback_job", &new_rollback_update_job, with({{L"-package_id:", L"5"}}), "21\n",
         "[0x420104C2] 21\n"},
        // The id as the command line gave it, in decimal.
        {"cancel_update_job", &cancel_update_job, with({{L"-update_job_id:", L"007"}}), "", "[0x420104C3] 7\n"},
        {"list_update_job", &list_update_job, with({{L"-update_job_id:", L"21"}}),
         "21\n[0x420104E4]\n01/01/70 00:00:01\n[0x4201041E]\n[0x420104E1]\n",
         "[0x420104E0] 21|[0x420104E4]|01/01/70 00:00:01|[0x4201041E]|[0x420104E1]\n"},
        {"list_updates", &list_ids<update_package_ids>, {}, "3\n5\n8\n", "[0x420104BD] 3\n3\n5\n8\n"},
        {"list_update_jobs", &list_ids<update_task_ids>, {}, "", "[0x420104DF] 0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, so the second run uses the row's parameters without -script.
        parsed_parameters in_script = row.parameters;
        in_script.emplace(L"-script", L"");
        EXPECT_EQ(run(row.handler, in_script), row.script_output);
        EXPECT_EQ(run(row.handler, row.parameters), row.normal_output);
    }
    // With one task the count line uses a different catalogue word than with none, as the expected
    // text shows.
    task_ids = {4};
    EXPECT_EQ(run(&list_ids<update_task_ids>, {}), "[0x420104DE] 1\n4\n");
}

TEST_F(update_commands, a_package_without_its_own_version_shows_the_update_version) {
    mu::field::package_version_string(package).clear();
    // The true argument to with gives the script form, as the output shows. The empty package
    // version is replaced by "u-5".
    EXPECT_EQ(run(&list_update_package, with({{L"-package_id:", L"5"}}, true)), "5\nu-5\n/bases/p5.pkg\n");
}

// A label or a path holding an escape sequence or a format character is shown escaped, as the
// logs show it, so that it can neither clear the terminal nor turn round; a script reads it raw.
TEST_F(update_commands, values_are_escaped_for_a_person_and_raw_for_a_script) {
    mu::field::package_version_string(package) = L"8.0\u202Egpj.exe";
    mu::field::package_file_path(package) = L"/bases/\x1B[2Jp5.pkg";
    EXPECT_EQ(run(&list_update_package, with({{L"-package_id:", L"5"}})),
              "[0x420104C0] 5|8.0\\u202Egpj.exe|/bases/\\x1B[2Jp5.pkg\n");
    EXPECT_EQ(run(&list_update_package, with({{L"-package_id:", L"5"}}, true)),
              "5\n8.0\xE2\x80\xAEgpj.exe\n/bases/\x1B[2Jp5.pkg\n");
}

// Every run uses the users socket as its own. Only the rollback and the cancel are recorded under
// admin; starting an update, reading a job and listing jobs stay on the caller's socket.
TEST_F(update_commands, jobs_are_changed_through_the_administrators_socket_whatever_the_callers_own) {
    run(&new_update_job, {}, true);
    run(&new_rollback_update_job, with({{L"-package_id:", L"5"}}), true);
    run(&cancel_update_job, with({{L"-update_job_id:", L"21"}}), true);
    run(&list_update_job, with({{L"-update_job_id:", L"21"}}), true);
    run(&list_ids<update_task_ids>, {}, true);
    EXPECT_THAT(recorded(), ElementsAre(L"users start_update_task", L"admin start_update_version_change_task 5",
                                        L"admin cancel_task 21", L"users get_task_info 21", L"users list_tasks"));
}

// Each refusal is an invalid_cl_argument whose wide_what names the missing option or the bad
// value. A repeated option gets its own word. The empty recorded() shows that no stub was reached.
TEST_F(update_commands, parameter_errors_end_a_command_before_it_connects) {
    const struct {
        command_handler handler;
        parsed_parameters parameters;
        std::wstring refusal;
    } rows[] = {
        {&list_update_package, {}, L"[0x420103FF] -package_id:"},
        {&new_rollback_update_job, with({{L"-package_id:", L"x5"}}), L"[0x420104BF] x5"},
        {&cancel_update_job, {}, L"[0x420103FF] -update_job_id:"},
        {&list_update_job, with({{L"-update_job_id:", L"1"}, {L"-update_job_id:", L"2"}}), L"[0x420104FA] -update_job_id:"},
    };
    for (const auto& row : rows) {
        try {
            run(row.handler, row.parameters);
            ADD_FAILURE();
        } catch (const invalid_cl_argument& e) {
            EXPECT_EQ(e.wide_what(), row.refusal);
        }
    }
    EXPECT_TRUE(recorded().empty());
}

// The client program shows a refusal of the service as it shows values: a control or format
// character the service's sentence carries is escaped for a person and left as it is for a script.
TEST_F(update_commands, the_program_escapes_what_a_refusal_of_the_service_carries) {
    // The program finds its message catalogue and directories as an installation gives them.
    for (const char* name : {"install", "configs", "logs"}) std::filesystem::create_directories(dir / name);
    std::filesystem::copy_file(ULVO_MESSAGE_CATALOGUE, dir / "install/ulvo_messages.xml");
    std::string registry = test_support::read_bytes(registry_path());
    const std::string server_key = "\\Server\\Basewell]\n";
    // The installation values go right after the Server key header, which is found by the exact
    // text SetUp wrote.
    registry.insert(registry.find(server_key) + server_key.size(),
                    "\"InstallDir\"=\"" + (dir / "install") + "\"\n\"TextResources\"=\"ulvo_messages.xml\"\n\"ConfigsDir\"=\"" +
                        (dir / "configs") + "\"\n\"LogsDir\"=\"" + (dir / "logs") + "\"\n");
    test_support::write_bytes(registry_path(), registry);
    // This process serves the sockets: it says so as the service does.
    ASSERT_TRUE(platform::write_service_status(
        dir / ("run/" + string_conversion::wide_to_utf8(product_names::get_service_name()) + ".status"),
        static_cast<std::uint32_t>(service_management::service_state::running)));
    // The sentence holds an escape sequence, a format character and a newline. The failure hook
    // makes every stub throw it with the task_not_found code.
    const std::string sentence = "There is no update job 21\x1b[2J\xe2\x80\xae\n.";
    failure = [&] {
        throw common::application_exception(common::make_error_code(app_error::task_not_found), sentence);
    };
    // The code and its text are read from the error code, so the expected lines follow whatever
    // values it has.
    const std::string code = std::to_string(common::make_error_code(app_error::task_not_found).value());
    const std::string code_text = common::make_error_code(app_error::task_not_found).message();
    // Normal mode writes "Error <code>: " and the sentence escaped, with the newline spelled \n.
    // Script mode writes the code, the code's text and the raw sentence on three lines.
    const struct {
        const char* option;
        std::string error;
    } rows[] = {
        {"", "Error " + code + ": There is no update job 21\\x1B[2J\\u202E\\n.\n"},
        {" -script", code + "\n" + code_text + "\n" + sentence + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option);
        const std::string errors = dir / "errors";
        // Standard output is discarded and standard error goes to a file. Only the low byte of the
        // code survives as the exit status, hence the & 0xFF.
        const int status = std::system((std::string(ULVO_PROGRAM) + " -c:cancel_update_job -update_job_id:21" + row.option +
                                        " >/dev/null 2>" + errors)
                                           .c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (std::stoi(code) & 0xFF)) << status;
        EXPECT_EQ(test_support::read_bytes(errors), row.error);
    }
    // The cancel reached the service through the administrators socket, so the refusal seen in
    // both rows came from the stub.
    EXPECT_THAT(recorded(), testing::Contains(std::wstring(L"admin cancel_task 21")));
}

TEST_F(update_commands, errors_of_the_service_come_back_and_nothing_is_printed) {
    // Every stub now throws, so run() leaves by exception and printed keeps "untouched".
    failure = [] { throw common::application_error(app_error::task_not_found); };
    std::string printed = "untouched";
    try {
        printed = run(&cancel_update_job, with({{L"-update_job_id:", L"21"}}));
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code(), common::make_error_code(app_error::task_not_found));
        EXPECT_STREQ(e.what(), common::application_error(app_error::task_not_found).what());
    }
    EXPECT_EQ(printed, "untouched");

    // A state the formatter cannot show: normal mode prints nothing of the message, script mode
    // has printed the lines before it.
    failure = nullptr;
    // 7 is no task state the formatter knows, so list_update_job throws 5403, the code the
    // formatting test expects for an unknown task state.
    mu::field::task_state(task) = mu::task_state_t{7};
    EXPECT_EQ(test_support::code_of([&] { run(&list_update_job, with({{L"-update_job_id:", L"21"}})); }), 5403);
    std::string partial;
    {
        output_sink sink(partial);
        details::scoped_standard_output redirected(sink);
        const pipe_channel_names names{[] { return std::wstring(client_test::administrators_socket); },
                                       [] { return std::wstring(client_test::administrators_socket); }};
        EXPECT_EQ(test_support::code_of([&] { list_update_job(with({{L"-update_job_id:", L"21"}}, true), names); }), 5403);
    }
    EXPECT_EQ(partial, "21\n");
}

// The dispatcher: execute_command over refusals of the service, for an update command (domain 8)
// and wait (domain 7).
std::function<void()> handler_failure;
// Throws whatever the current test stored in handler_failure.
void failing_handler(const parsed_parameters&, const pipe_channel_names&) { handler_failure(); }

// Access-denied failures, win32 5 or pipe_access_denied, become 5082 and raise one alert, but only
// for domain 8. Domain 7 and the other errors keep their own codes, so two of the eight runs
// alert.
TEST_F(update_commands, a_refused_update_command_raises_the_alert_and_ends_in_5082) {
    const struct {
        const char* name;
        std::function<void()> failure;
        int code;
        bool access_denied;
    } failures[] = {
        {"win32 5", [] { throw win32::exception(win32::make_error_code(5), std::string("CreateFile for NamedPipe")); },
         5, true},
        {"win32 2", [] { throw win32::exception(win32::make_error_code(2), std::string("WaitNamedPipe")); }, 2, false},
        {"application 5642", [] { throw common::application_error(app_error::pipe_access_denied); }, 5642, true},
        {"application 5400", [] { throw common::application_error(app_error::update_service_not_initialized); }, 5400,
         false},
    };
    // The command line carries a password, which each alert must show masked.
    const std::wstring line = L"ulvo -c:new_update_job -proxy_password:S3cr3t";
    int alerts_expected = 0;
    for (const auto& f : failures) {
        for (const std::uint32_t domain : {8u, 7u}) {
            SCOPED_TRACE(std::string(f.name) + " domain " + std::to_string(domain));
            handler_failure = f.failure;
            command_description command;
            // Id 59 is used with domain 8 and id 55 with domain 7.
            command.id = domain == 8 ? 59 : 55;
            command.domain = domain;
            command.handler = &failing_handler;
            const bool alert = f.access_denied && domain == 8;
            alerts_expected += alert ? 1 : 0;
            EXPECT_EQ(test_support::code_of([&] { execute_command(command, {}, line, {}); }), alert ? 5082 : f.code);
        }
    }
    // alerts() stops the log, so every alert from the loop is counted.
    const std::vector<std::string> raised = alerts();
    ASSERT_EQ(raised.size(), static_cast<std::size_t>(alerts_expected));
    for (const std::string& alert : raised) {
        EXPECT_THAT(alert, HasSubstr("\t0xC1000083\t"));
        EXPECT_THAT(alert, HasSubstr("ulvo -c:new_update_job -proxy_password:******"));
    }
}

TEST_F(update_commands, the_alerts_of_other_domains_and_of_command_0) {
    // A single access-denied handler failure serves all rows. Domain 6 and command 0 with
    // -ignore_whitelist both give 5082. Command 0 without that option keeps 5, so exactly two
    // alerts are raised, in row order.
    handler_failure = [] { throw win32::exception(win32::make_error_code(5), std::string("OpenProcess")); };
    const struct {
        std::uint32_t id, domain;
        bool ignore_whitelist;
        int code;
    } rows[] = {
        {12, 6, false, 5082},  // quarantine: 0xC1000084
        {0, 0, true, 5082},    // command 0 with "-ignore_whitelist": 0xC10000A0
        {0, 0, false, 5},      // command 0 without it: unchanged
    };
    for (const auto& row : rows) {
        command_description command;
        command.id = row.id;
        command.domain = row.domain;
        command.handler = &failing_handler;
        const parsed_parameters parameters = row.ignore_whitelist ? with({{L"-ignore_whitelist", L""}}) : with({});
        EXPECT_EQ(test_support::code_of([&] { execute_command(command, parameters, L"av_cli", {}); }), row.code);
    }
    const std::vector<std::string> raised = alerts();
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_THAT(raised[0], HasSubstr("\t0xC1000084\t"));
    EXPECT_THAT(raised[1], HasSubstr("\t0xC10000A0\t"));
}

TEST(dispatcher, binds_every_command_once_and_checks_the_table) {
    // While command 68 has no handler, the check fails with 5310. Once it is bound, the check
    // passes.
    command_table table = client_test::ulvo_commands();
    init_common_commands(table);
    // 68 is the host's: the check names the first command without a handler.
    EXPECT_EQ(test_support::code_of([&] { check_handlers_for_commands(table); }), 5310);
    set_handler(table, 68, &failing_handler);
    EXPECT_NO_THROW(check_handlers_for_commands(table));
    EXPECT_EQ(table.at(L"list_updates").handler, &list_ids<update_package_ids>);
    EXPECT_EQ(table.at(L"list_update_jobs").handler, &list_ids<update_task_ids>);
    EXPECT_EQ(table.at(L"new_update_rollback_job").handler, &new_rollback_update_job);

    // Rebinding a bound command gives 5308 and leaves list_updates as it was. An unknown id gives
    // 5309, and running init_common_commands twice on one table also gives 5308.
    EXPECT_EQ(test_support::code_of([&] { set_handler(table, 57, &failing_handler); }), 5308);
    EXPECT_EQ(table.at(L"list_updates").handler, &list_ids<update_package_ids>);
    EXPECT_EQ(test_support::code_of([&] { set_handler(table, 99, &failing_handler); }), 5309);
    command_table twice = client_test::ulvo_commands();
    init_common_commands(twice);
    EXPECT_EQ(test_support::code_of([&] { init_common_commands(twice); }), 5308);
    EXPECT_EQ(table.at(L"wait").handler, &wait_for_a_job);
    EXPECT_EQ(table.at(L"set_update_schedule").handler, &set_update_schedule);
}

}  // namespace
