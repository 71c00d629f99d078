/*
 * Checks process_help_request, which decides whether a command line asks for help, prints the
 * main, domain or command help, or refuses a name it cannot place, along with the print functions
 * it relies on. ask prepends the program name, sends standard output into a string through
 * output_sink and scoped_standard_output, and records what was printed, the returned flag and any
 * refusal text. Under the echo catalogue every printed line is a message id with its arguments.
 * "[0x42010590] wait|[0x42010577]", for instance, is one message given "wait" and another
 * message's text. The expected outputs therefore compare which messages and arguments are used,
 * not their wording.
 */
#include "av_cli_common_lib/av_cli_help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_exceptions.h"
#include "av_cli_common_lib/output_sink.h"
#include "client_messages.h"
#include "common/default_update_server.h"
#include "diag_core/string_conversion.h"

namespace {

using namespace av_cli;
using client_test::ulvo_commands;

// What process_help_request printed and answered for a command line (after the program), and the
// text it refused it with.
struct help_outcome {
    std::string printed;
    bool is_help = false;
    std::wstring refusal;
};

// Takes the arguments by value so the program name can be inserted; the pointers are taken only
// afterwards, because the insert may move the strings.
help_outcome ask(const command_table& table, std::vector<std::wstring> arguments) {
    arguments.insert(arguments.begin(), L"ulvo");
    std::vector<const wchar_t*> argv;
    for (const std::wstring& argument : arguments) argv.push_back(argument.c_str());
    help_outcome outcome;
    // The sink fills outcome.printed, and the redirection lasts until ask returns. Text printed
    // before a refusal is therefore kept, as when an empty line prints the main help and is
    // refused.
    output_sink sink(outcome.printed);
    details::scoped_standard_output redirected(sink);
    try {
        outcome.is_help = process_help_request(table, static_cast<int>(argv.size()), argv.data());
    } catch (const invalid_cl_argument& e) {
        // Only invalid_cl_argument is caught; any other exception leaves ask, which the
        // missing-description test relies on.
        outcome.refusal = e.wide_what();
    }
    return outcome;
}

// Ends every text with a newline and converts to UTF-8, the form the sink gathers in, so whole
// outputs compare as one string.
std::string lines(std::initializer_list<std::wstring> texts) {
    std::wstring all;
    for (const std::wstring& text : texts) all += text + L"\n";
    return string_conversion::wide_to_utf8(all);
}

// The five lines the main help prints, with one line per domain in the order common, updater; the
// missing-description test replaces the last one.
const std::wstring main_help[] = {L"[0x420105DF] [0x4201058A]", L"[0x4201058B] ulvo", L"[0x4201058C]",
                                  L"[0x42010590] common|[0x42010533]", L"[0x42010590] updater|[0x4201053B]"};

// The example shared by the updater domain help and the set_update_source_parameters help. Its
// host is taken from common::default_update_server_host, so the expected text follows that
// constant.
std::wstring https_example() {
    return std::wstring(L"[0x42010591] ulvo -c:set_update_source_parameters -source:https -updates_host:") +
           common::default_update_server_host +
           L" -updates_port:43443 -proxy_mode:custom_settings -proxy_address:192.168.0.10 -proxy_port:8080"
           L" -proxy_authentication:yes -proxy_user_name:TestUser -proxy_password:917";
}

class help : public testing::Test {
protected:
    // Puts the echo catalogue in place for each test of the fixture before the table is built.
    client_test::echo_catalogue catalogue;
    const command_table table = ulvo_commands();
};

TEST_F(help, prints_the_main_domain_and_command_helps) {
    const std::string main = lines({main_help[0], main_help[1], main_help[2], main_help[3], main_help[4]});
    // Every row must be a help request that prints the text shown and refuses nothing. "/?",
    // "-help" and "--help" are all accepted. The commands of a domain are listed in alphabetical
    // order, followed by an empty line and the examples. A command with no options still prints
    // the heading that precedes its option lines.
    const struct {
        std::vector<std::wstring> arguments;
        std::string printed;
    } rows[] = {
        {{L"-help"}, main},
        {{L"--help"}, main},
        {{L"/?"}, main},
        {{L"-c:wait-help"}, main},
        {{L"updater", L"-help"},
         lines({L"[0x4201058D] updater",
                L"[0x42010590] cancel_update_job|[0x42010581]",
                L"[0x42010590] current_update_id|[0x4201057A]",
                L"[0x42010590] get_update_parameters|[0x42010582]",
                L"[0x42010590] get_update_schedule|[0x42010586]",
                L"[0x42010590] get_update_source_parameters|[0x42010584]",
                L"[0x42010590] get_updates_destination_dir|[0x42010589]",
                L"[0x42010590] list_update|[0x4201057C]",
                L"[0x42010590] list_update_job|[0x4201057E]",
                L"[0x42010590] list_update_jobs|[0x4201057D]",
                L"[0x42010590] list_updates|[0x4201057B]",
                L"[0x42010590] new_update_job|[0x4201057F]",
                L"[0x42010590] new_update_rollback_job|[0x42010580]",
                L"[0x42010590] set_update_parameters|[0x42010583]",
                L"[0x42010590] set_update_schedule|[0x42010587]",
                L"[0x42010590] set_update_source_parameters|[0x42010585]",
                L"",
                L"[0x4201058E]",
                https_example(),
                L"[0x42010591] ulvo -c:new_update_job"})},
        {{L"common", L"-help"},
         lines({L"[0x4201058D] common", L"[0x42010590] wait|[0x42010577]", L"", L"[0x4201058E]",
                L"[0x42010591] ulvo -c:wait -update_job_id:1"})},
        {{L"set_update_source_parameters", L"/?"},
         lines({L"[0x42010590] set_update_source_parameters|[0x42010585]",
                L"[0x4201058F]",
                L"[0x42010590] -source:|[0x42010523]",
                L"[0x42010590] -updates_host:|[0x42010524]",
                L"[0x42010590] -updates_port:|[0x42010525]",
                L"[0x42010590] -ziza_user_name:|[0x42010526]",
                L"[0x42010590] -download_block_size:|[0x42010527]",
                L"[0x42010590] -download_timeout:|[0x42010528]",
                L"[0x42010590] -time_between_retries:|[0x42010529]",
                L"[0x42010590] -download_retry_count:|[0x4201052A]",
                L"[0x42010590] -proxy_mode:|[0x4201052B]",
                L"[0x42010590] -proxy_address:|[0x4201052C]",
                L"[0x42010590] -proxy_port:|[0x4201052D]",
                L"[0x42010590] -proxy_authentication:|[0x4201052E]",
                L"[0x42010590] -proxy_user_name:|[0x4201052F]",
                L"[0x42010590] -proxy_password:|[0x42010530]",
                L"[0x42010590] -updates_source_directory:|[0x42010531]",
                L"[0x4201058E]",
                L"[0x42010591] ulvo -c:set_update_source_parameters -source:directory "
                L"-updates_source_directory:/srv/ulvo/updates",
                https_example(),
                L"[0x42010591] ulvo -c:set_update_source_parameters -source:https -proxy_mode:direct_connection"})},
        // Found after trimming; the first line repeats the name as typed.
        {{L"  wait  ", L"-help"},
         lines({L"[0x42010590]   wait  |[0x42010577]", L"[0x4201058F]", L"[0x42010590] -update_job_id:|[0x42010520]",
                L"[0x42010590] -timeout:|[0x4201051E]", L"[0x4201058E]",
                L"[0x42010591] ulvo -c:wait -update_job_id:1 -timeout:600"})},
        {{L"new_update_job", L"-help"},
         lines({L"[0x42010590] new_update_job|[0x4201057F]", L"[0x4201058F]", L"[0x4201058E]",
                L"[0x42010591] ulvo -c:new_update_job"})},
        // The command as it would be run, asked about.
        {{L"-c:new_update_job", L"-help"},
         lines({L"[0x42010590] new_update_job|[0x4201057F]", L"[0x4201058F]", L"[0x4201058E]",
                L"[0x42010591] ulvo -c:new_update_job"})},
        {{L"-c:list_update", L"--help"},
         lines({L"[0x42010590] list_update|[0x4201057C]", L"[0x4201058F]", L"[0x42010590] -package_id:|[0x4201051F]",
                L"[0x4201058E]", L"[0x42010591] ulvo -c:list_update -package_id:1"})},
    };
    // All three results are checked for each row, so a row that prints the right text but refuses
    // or is not taken as help still fails.
    for (const auto& row : rows) {
        const help_outcome outcome = ask(table, row.arguments);
        EXPECT_TRUE(outcome.is_help) << testing::PrintToString(row.arguments);
        EXPECT_EQ(outcome.refusal, L"") << testing::PrintToString(row.arguments);
        EXPECT_EQ(outcome.printed, row.printed) << testing::PrintToString(row.arguments);
    }
}

TEST_F(help, refuses_or_passes_on_what_is_no_help_request) {
    const std::string main = lines({main_help[0], main_help[1], main_help[2], main_help[3], main_help[4]});
    // None of these rows is a help request. Some print the main help and are refused, as the empty
    // line is. Some name something unknown or mistyped and are refused without printing, such as
    // "Updater", which is pointed to "updater". Others are passed on with nothing printed and
    // nothing refused, such as a command line that goes on after the help word, or "updaterr"
    // without a help word.
    const struct {
        std::vector<std::wstring> arguments;
        std::string printed;
        std::wstring refusal;
    } rows[] = {
        {{}, main, L"[0x42010401]"},
        {std::vector<std::wstring>(1000, L"-script"), main, L"[0x42010401]"},
        {std::vector<std::wstring>(999, L"-help"), "", L""},
        {{L"engine", L"/?"}, "", L"[0x420104FE] engine"},
        {{L"  engine", L"-help"}, "", L"[0x420104FE]   engine"},
        {{L"updater", L"-help", L"x"}, "", L""},
        {{L"-c:wait"}, "", L""},
        {{L"-c:wait", L"-update_job_id:1", L"-help"}, "", L""},
        // "-c:" naming no command before a help argument is refused as running it would be.
        {{L"-c:list_updatez", L"-help"}, "", L"[0x42010BE1] list_updatez|list_updates"},
        {{L"-c:", L"/?"}, "", L"[0x42010BE0]"},
        {{L"unknown", L"-help"}, "", L""},
        // A name close to a domain or a command is told it, as a mistyped "-c:" command is.
        {{L"Updater", L"-help"}, "", L"[0x42010BE3] Updater|updater"},
        {{L"updaterr", L"-help"}, "", L"[0x42010BE3] updaterr|updater"},
        {{L"list_updatez", L"/?"}, "", L"[0x42010BE3] list_updatez|list_updates"},
        {{L"updaterr", L"-script"}, "", L""},
    };
    for (const auto& row : rows) {
        const help_outcome outcome = ask(table, row.arguments);
        // Labelled by the count of arguments, and below by at most 80 characters, because two rows
        // hold a thousand arguments.
        EXPECT_FALSE(outcome.is_help) << row.arguments.size();
        EXPECT_EQ(outcome.refusal, row.refusal) << testing::PrintToString(row.arguments).substr(0, 80);
        EXPECT_EQ(outcome.printed, row.printed) << testing::PrintToString(row.arguments).substr(0, 80);
    }
}

TEST_F(help, print_usage_refuses_unknown_types_domains_and_commands) {
    std::string printed;
    output_sink sink(printed);
    // Output is captured so the last check proves that none of the refused calls printed anything.
    details::scoped_standard_output redirected(sink);
    const auto refusal = [](const std::function<void()>& call) -> std::wstring {
        try {
            call();
        } catch (const invalid_cl_argument& e) {
            return e.wide_what();
        }
        return L"<no exception>";
    };
    EXPECT_EQ(refusal([&] { print_usage(table, usage_type::no_help, help_message_ids::usage, L""); }), L"[0x420104FB]");
    // A usage_type outside its named values is refused with the same text as no_help.
    EXPECT_EQ(refusal([&] { print_usage(table, static_cast<usage_type>(7), help_message_ids::usage, L""); }),
              L"[0x420104FB]");
    EXPECT_EQ(refusal([&] { print_domain_help(table, L"nothing"); }), L"[0x420104FD]");
    EXPECT_EQ(refusal([&] { print_command_help(table, L"nothing"); }), L"[0x420104FC]");
    EXPECT_EQ(printed, "");
    // The other program's usage line.
    print_main_help(help_message_ids::usage_av_cli);
    // Only the first line is checked: it shows the usage message that usage_av_cli selects in
    // front of the same second message as the main help.
    EXPECT_THAT(printed, testing::StartsWith("[0x42010400] [0x4201058A]\n"));
}

TEST(help_texts, a_missing_description_is_replaced_in_lists_only) {
    // Leaves out the texts of the wait command's description and the updater domain's description.
    client_test::echo_catalogue catalogue({0x42010577, 0x4201053B});
    const command_table table = ulvo_commands();
    // In a list the missing text is replaced by "<error getting description>", and the help goes
    // on.
    EXPECT_EQ(ask(table, {L"-help"}).printed, lines({main_help[0], main_help[1], main_help[2], main_help[3],
                                                     L"[0x42010590] updater|<error getting description>"}));
    EXPECT_EQ(ask(table, {L"common", L"-help"}).printed,
              lines({L"[0x4201058D] common", L"[0x42010590] wait|<error getting description>", L"", L"[0x4201058E]",
                     L"[0x42010591] ulvo -c:wait -update_job_id:1"}));
    // The command's own help uses the missing description in its first line; it ends in
    // std::runtime_error rather than a refusal, and ask lets that through.
    EXPECT_THROW(ask(table, {L"wait", L"-help"}), std::runtime_error);
}

TEST(help_texts, a_listed_option_with_a_describer_gets_a_second_line) {
    client_test::echo_catalogue catalogue;
    command_table table;
    // A one-command table whose help lists exactly two options, -scan_results_columns: and -d:.
    table.emplace(L"list_scan_results",
                  command_description{1, 0, 0x42010577, {}, {options::scan_results_columns, options::d}, nullptr});
    // Only -scan_results_columns: is followed by a second line; -d: gets none, and no example
    // heading is printed since the command has no example.
    EXPECT_EQ(ask(table, {L"list_scan_results", L"/?"}).printed,
              lines({L"[0x42010590] list_scan_results|[0x42010577]", L"[0x4201058F]",
                     L"[0x42010590] -scan_results_columns:|[0x4201050B]", L"[0x42010591] [0x42010469]",
                     L"[0x42010590] -d:|[0x4201050D]"}));
}

}  // namespace
