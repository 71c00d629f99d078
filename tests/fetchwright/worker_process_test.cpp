// The worker's entry at process level: a program over the real entry with a scripted run, started
// by the worker manager or directly; its exit codes, streams and log as the service sees them.
#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "updater_lib/details/fetchwright_output.h"
#include "worker_process_fixture.h"

using common::app_error;

namespace {

class worker_process : public worker_test::worker_process_fixture {};

const common::application_exception missing_error(common::make_error_code(app_error::file_not_on_server),
                                                  {L"https://127.0.0.1:4433/update/0/info2.txt"});

TEST_F(worker_process, the_manager_reads_a_success_in_server_mode) {
    const auto manager = start(L"ready");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::update_ready);
    // The stop event and the built-in key were found under the server key.
    EXPECT_EQ(manager->get_update_information(),
              (updater::fetchwright_result{.release_date = L"2021-07-04T10:00:00Z",
                                           .package_path = dir.wide("dest/package_1.2_x.bin"),
                                           .utility_path = L"",
                                           .version = L"03bb"}));
}

TEST_F(worker_process, the_manager_reads_the_workers_application_error) {
    const auto manager = start(L"missing");
    try {
        manager->wait_for_completion(caller_stop);
        ADD_FAILURE() << "no exception";
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code(), common::make_error_code(app_error::file_not_on_server));
        EXPECT_STREQ(e.what(), missing_error.what());
    }
}

TEST_F(worker_process, exit_codes_and_streams) {
    struct row {
        const wchar_t* alias;
        int exit_code;
        std::string standard_output;
        std::string standard_error;
    };
    const row rows[] = {
        {L"ready", 0,
         "2021-07-04T10:00:00Z\n" + (dir / "dest/package_1.2_x.bin") + "\n\n" + client_builtin_key + "\n", ""},
        {L"up_to_date", -2, "", ""},
        {L"canceled", -3, "", ""},
        {L"missing", -1, "", "application_exception [code: 5655]\n" + std::string(missing_error.what())},
        {L"std_error", -1, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(r.alias));
        const worker_test::worker_run got = run(client_parameters(r.alias));
        EXPECT_EQ(got.exit_code, r.exit_code);
        EXPECT_EQ(got.standard_output, r.standard_output);
        EXPECT_EQ(got.standard_error, r.standard_error);
    }
    // The service's own readers accept both reports.
    const auto report = updater::details::match_error_output(
        "application_exception [code: 5655]\n" + std::string(missing_error.what()));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->code, 5655);
    EXPECT_EQ(updater::details::parse_update_information("2021-07-04T10:00:00Z\n" +
                                                         (dir / "dest/package_1.2_x.bin") + "\n\n02aa\n")
                  .version,
              L"02aa");
    // Only the failure outside an application error is a FATAL line of the step runner.
    EXPECT_EQ(log_lines_at("FATAL"), std::vector<std::string>{"Error update: scripted failure"});
    // The application error the service reports is in the worker's own log too.
    std::vector<std::string> failed;
    for (const std::string& line : log_lines_at("WARN")) {
        if (line.rfind("The update failed: ", 0) == 0) failed.push_back(line);
    }
    EXPECT_EQ(failed, std::vector<std::string>{"The update failed: " + std::string(missing_error.what())});
}

TEST_F(worker_process, a_failed_check_is_one_fatal_line) {
    updater::fetchwright_parameters p = client_parameters(L"ready");
    test_support::write_bytes(dir / "not_a_directory", "x");
    p.destination_directory = dir.wide("not_a_directory");
    const worker_test::worker_run got = run(p);
    EXPECT_EQ(got.exit_code, -1);
    EXPECT_EQ(got.standard_output, "");
    EXPECT_EQ(got.standard_error, "");
    const std::vector<std::string> fatal = log_lines_at("FATAL");
    ASSERT_EQ(fatal.size(), 1u) << log_text();
    EXPECT_EQ(fatal[0].rfind("Error check start parameters: [application: 0x00001508] ", 0), 0u) << fatal[0];
}

TEST_F(worker_process, input_faults_end_with_nothing_logged) {
    for (const std::wstring& input : {std::wstring(), std::wstring(L"configs_path"), std::wstring(L"a b")}) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(input));
        const worker_test::worker_run got = run_with_input(input);
        EXPECT_EQ(got.exit_code, -1);
        EXPECT_EQ(got.standard_output, "");
        EXPECT_EQ(got.standard_error, "");
        EXPECT_EQ(test_support::entry_count(dir / "logs"), 1);  // the worker's own, empty
        EXPECT_EQ(test_support::entry_count(dir / "logs/fetchwright"), 0);
    }
}

// Nor where the worker writes: the service's staging directories are named so that no other
// process of the worker account finds them, and that account reads the worker's log.
TEST_F(worker_process, the_log_never_shows_the_password_or_the_destination_directory) {
    updater::fetchwright_parameters p = client_parameters(L"up_to_date");
    p.source.https.proxy.proxy_password = L"s3cret pass";
    ASSERT_EQ(run(p).exit_code, -2);
    p.source.https.proxy.proxy_password.clear();
    ASSERT_EQ(run(p).exit_code, -2);
    const std::string log = log_text();
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_NE(log.find("Start params: - update_mode: update_mode_client\\n"), std::string::npos) << log;
    EXPECT_NE(log.find("- proxy_password: ******\\n"), std::string::npos);
    EXPECT_NE(log.find("- proxy_password: \\n"), std::string::npos);
    for (const char* line : {"Starting up", "update mode: update_mode_client", "Copy info txt: 0",
                             "Version of update compability: 0", "Task alias: up_to_date"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find(dir / "dest"), std::string::npos) << log;
    EXPECT_NE(log.find("- destination_directory: " + (dir / "******") + "\\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Destination directory: " + (dir / "******")), std::string::npos) << log;
}

}  // namespace
