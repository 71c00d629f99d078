/*
 * Checks how the client turns its command line into option and value entries, how a bad line is
 * refused, and how a password stays out of every refusal, log line and audit command line. Each
 * test builds an argv through command_line and calls parse_params, with or without a command
 * table. It then compares either the parsed entries or the text of the invalid_cl_argument thrown,
 * read through refusal. The echo catalogue each test holds makes every message print as its id in
 * brackets followed by its arguments joined by '|'. So "[0x42010BE2] -scirpt|-script" is one
 * message given the typed argument and the option suggested for it.
 */
#include "av_cli_common_lib/av_cli_arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client_messages.h"
#include "diag_core/string_conversion.h"
#include "support/log_capture.h"

namespace {

using namespace av_cli;
using entries = std::vector<std::pair<std::wstring, std::wstring>>;

// argv with the program in front.
class command_line {
public:
    // Copies the arguments first and takes the pointers last: inserting the program name at the
    // front may move the strings, which would leave any c_str() pointer taken earlier dangling.
    explicit command_line(std::vector<std::wstring> arguments) : texts_(std::move(arguments)) {
        // argv[0] is the program name, as in a real argv; the log test expects "ulvo" as the first
        // argument logged.
        texts_.insert(texts_.begin(), L"ulvo");
        for (const std::wstring& text : texts_) pointers_.push_back(text.c_str());
    }
    int argc() const { return static_cast<int>(pointers_.size()); }
    // The pointers point into texts_, so argv() is only usable while this object lives.
    const wchar_t* const* argv() const { return pointers_.data(); }

private:
    std::vector<std::wstring> texts_;
    std::vector<const wchar_t*> pointers_;
};

// Passes no command table, so a refusal may suggest any option, such as "-p:" for "-pw:", not only
// those one command lists.
parsed_parameters parse(const std::vector<std::wstring>& arguments) {
    // line must outlive the call because argv points into its strings.
    const command_line line(arguments);
    return parse_params(line.argc(), line.argv());
}

// The text of the invalid_cl_argument the call throws; "<no exception>" when it returns.
std::wstring refusal(const std::function<void()>& call) {
    // Only invalid_cl_argument is caught; any other exception ends the test.
    try {
        call();
    } catch (const invalid_cl_argument& e) {
        // The narrow text must be the UTF-8 form of the wide one, so both ways of reading a
        // refusal agree, also for the rows with dashes outside ASCII.
        EXPECT_EQ(e.what(), string_conversion::wide_to_utf8(e.wide_what()));
        return e.wide_what();
    }
    // A sentinel that no refusal produces, so a call that returned cannot be mistaken for one
    // refused with an empty text.
    return L"<no exception>";
}

class arguments : public testing::Test {
protected:
    // As a member, the echo catalogue is the process's catalogue for exactly the lifetime of each
    // test.
    client_test::echo_catalogue catalogue;
};

TEST_F(arguments, parse_by_option_prefix_and_refuse_with_the_message_of_the_fault) {
    // A row gives the arguments after the program and either the entries expected, in the order
    // parsed_parameters iterates them, or, when error is not empty, the exact refusal. The
    // expected entries are ordered by option name, with repeated values kept in the order typed.
    // For example, "-quarantine_job_id:2 -c:wait -quarantine_job_id:1" yields -c: first, then 2
    // and 1. A value that might be secret is shown as six asterisks, so "-update_jobid:1" reads
    // "-update_jobid:******", while an empty value, as in "-password:", shows none.
    const struct {
        std::vector<std::wstring> arguments;
        entries parsed;
        std::wstring error;
    } rows[] = {
        {{L"-c:new_update_job"}, {{L"-c:", L"new_update_job"}}, L""},
        {{L"-c:wait", L"-quarantine_job_id:1", L"-quarantine_job_id:2"},
         {{L"-c:", L"wait"}, {L"-quarantine_job_id:", L"1"}, {L"-quarantine_job_id:", L"2"}},
         L""},
        {{L"-quarantine_job_id:2", L"-c:wait", L"-quarantine_job_id:1"},
         {{L"-c:", L"wait"}, {L"-quarantine_job_id:", L"2"}, {L"-quarantine_job_id:", L"1"}},
         L""},
        {{L"-c:wait", L"-update_job_id:1", L"-update_job_id:2"}, {}, L"[0x42010402] -update_job_id:"},
        {{L"-c:a", L"-c:b"}, {}, L"[0x42010402] -c:"},
        // Unknown arguments are reported only once the whole line was read.
        {{L"foo", L"-c:a", L"-c:b"}, {}, L"[0x42010402] -c:"},
        {{L"foo", L"bar", L"-c:wait"}, {}, L"[0x42010409] foo"},
        {{L"-script", L"-update_job_id:3"}, {}, L"[0x420103FF] -c:"},
        {{}, {}, L"[0x420103FF] -c:"},
        {{L"-C:wait"}, {}, L"[0x42010BE2] -C:******|-c:"},
        // A mistyped option is told the option it most likely meant; the value of an option this
        // client does not know may be a password, and is never shown.
        {{L"-c:list_update_job", L"-update_jobid:1"}, {}, L"[0x42010BE2] -update_jobid:******|-update_job_id:"},
        {{L"-c:list_updates", L"-scirpt"}, {}, L"[0x42010BE2] -scirpt|-script"},
        {{L"-c:x", L"-proxy_pasword:Secret-4711"}, {}, L"[0x42010BE2] -proxy_pasword:******|-proxy_password:"},
        {{L"-c:x", L"-nothing_like_it:1"}, {}, L"[0x42010409] -nothing_like_it:******"},
        {{L"-c:x", L"-password:Secret-4711"}, {}, L"[0x42010409] -password:******"},
        {{L"-c:x", L"-pw:Secret-4711"}, {}, L"[0x42010BE2] -pw:******|-p:"},
        {{L"-c:x", L"-password:"}, {}, L"[0x42010409] -password:"},
        // However a password is joined to its name, and however many words an unquoted one has.
        {{L"-c:x", L"-proxy_password=Secret-4711"}, {}, L"[0x42010BE2] -proxy_password=******|-proxy_password:"},
        {{L"-c:x", L"-proxy_passwordSecret-4711"}, {}, L"[0x42010409] -proxy_password******"},
        {{L"-c:x", L"-PROXY_PASSWORD:Secret-4711"}, {}, L"[0x42010BE2] -PROXY_PASSWORD:******|-proxy_password:"},
        {{L"-c:x", L"/pw:Secret-4711"}, {}, L"[0x42010409] /pw:******"},
        {{L"-c:x", L"/pw=Secret-4711"}, {}, L"[0x42010409] /pw=******"},
        {{L"-c:x", L"-proxy_password:correct", L"horse", L"battery"}, {}, L"[0x42010BE4] ******"},
        {{L"-c:x", L"-proxy_password:", L"correct", L"-script"}, {}, L"[0x42010BE4] ******"},
        {{L"-c:x", L"-pw:correct", L"horse"}, {}, L"[0x42010BE2] -pw:******|-p:"},
        {{L"-c:x", L"-verbose"}, {}, L"[0x42010409] -verbose"},
        // A password's name written without '-' or '/', or after a dash a word processor made.
        {{L"-c:x", L"pw:Secret-4711"}, {}, L"[0x42010409] pw:******"},
        {{L"-c:x", L"\u2014pw:Secret-4711", L"horse"}, {}, L"[0x42010409] \u2014pw:******"},
        {{L"-c:x", L"pw=Secret-4711"}, {}, L"[0x42010409] pw=******"},
        // Slips are named with the option they stand for.
        {{L"--c:list_updates"}, {}, L"[0x42010BE6] --c:******|-c:"},
        {{L"-c:x", L"---script"}, {}, L"[0x42010BE6] ---script|-script"},
        {{L"-c:x", L"/proxy_password:Secret-4711"}, {}, L"[0x42010BE7] /proxy_password:******|/|-proxy_password:"},
        {{L"-c:x", L"\u2013update_job_id:1"}, {}, L"[0x42010BE7] \u2013update_job_id:******|\u2013|-update_job_id:"},
        {{L"-c:x", L"\u2014script"}, {}, L"[0x42010BE7] \u2014script|\u2014|-script"},
        {{L"-c:x", L"-proxy_password", L"Secret-4711"}, {}, L"[0x42010BE8] -proxy_password|-proxy_password:"},
        {{L"-c", L"list_updates"}, {}, L"[0x42010BE8] -c|-c:"},
        // Only a word after an option's value may be the rest of a value that a blank cut off.
        {{L"-c:add_update_schedule_item", L"-by_time:17", L"*", L"*"}, {}, L"[0x42010BE4] *"},
        {{L"-c:x", L"-alias:my", L"source", L"-script"}, {}, L"[0x42010BE4] source"},
        {{L"-c:x", L"-script", L"source"}, {}, L"[0x42010409] source"},
        {{L"-c:wait", L"/?"}, {}, L"[0x42010409] /?"},
        {{L"-c:new_update_job", L"--help"}, {}, L"[0x42010409] --help"},
        {{L"-c:x", L"-updates_source_directory:C:\\bases"},
         {{L"-c:", L"x"}, {L"-updates_source_directory:", L"C:\\bases"}},
         L""},
        {{L"-c:wait", L"-scriptx"}, {{L"-c:", L"wait"}, {L"-script", L""}}, L""},
        {{L"-c:"}, {{L"-c:", L""}}, L""},
        {{L"-c:wait-script"}, {{L"-c:", L"wait-script"}}, L""},
        {{L"-c:list_updates", L"-keep_packages:5"}, {{L"-c:", L"list_updates"}, {L"-keep_packages:", L"5"}}, L""},
        // A value may hold another option's name; only an argument that no name begins is looked into.
        {{L"-c:x", L"-alias:a-c:b"}, {{L"-alias:", L"a-c:b"}, {L"-c:", L"x"}}, L""},
        {{L"-c:x", L"-updates_source_directory:data/my-scripts"},
         {{L"-c:", L"x"}, {L"-updates_source_directory:", L"data/my-scripts"}},
         L""},
        {{L"-c:x", L"-proxy_password:p-d:q"}, {{L"-c:", L"x"}, {L"-proxy_password:", L"p-d:q"}}, L""},
        {{L"x-c:wait"}, {}, L"[0x42010408] x-c:******"},
        {{L"-c:a", L"x-proxy_password:secret"}, {}, L"[0x42010408] x-proxy_password:******"},
        {{L"-c:\u00dcbersicht", L"-alias:\U0001D11E"}, {{L"-alias:", L"\U0001D11E"}, {L"-c:", L"\u00dcbersicht"}}, L""},
    };
    // Every row runs even after a failure; the printed arguments tell which row failed.
    for (const auto& row : rows) {
        const std::string label = testing::PrintToString(row.arguments);
        // A row that expects a refusal is checked only for its text; its entries are not compared.
        if (!row.error.empty()) {
            EXPECT_EQ(refusal([&] { parse(row.arguments); }), row.error) << label;
            continue;
        }
        parsed_parameters parameters;
        // Assigning inside the lambda lets a row that throws unexpectedly be reported by its text
        // instead of ending the test. parameters then stays default-constructed for the comparison
        // below.
        EXPECT_EQ(refusal([&] { parameters = parse(row.arguments); }), L"<no exception>") << label;
        // Copying into a vector of pairs makes the comparison check the order of the entries as
        // well as their content.
        EXPECT_EQ(entries(parameters.begin(), parameters.end()), row.parsed) << label;
    }
}

TEST_F(arguments, every_option_is_accepted_once_beside_the_command) {
    // For every option except the command, "-c:x" plus the option's name followed by "v" must give
    // exactly two entries. An option whose name ends in ':' takes "v" as its value. One without a
    // colon, such as "-script", absorbs the trailing text and gets an empty value, as the
    // "-scriptx" row also shows.
    for (const option_description& option : option_table) {
        // The command is skipped because "-c:x" is already present and a second "-c:" is refused.
        if (option.name == options::command.name) continue;
        const std::wstring name(option.name);
        const parsed_parameters parameters = parse({L"-c:x", name + L"v"});
        const std::wstring value = name.ends_with(L':') ? L"v" : L"";
        EXPECT_EQ(entries(parameters.begin(), parameters.end()).size(), 2u) << testing::PrintToString(name);
        EXPECT_EQ(get_parameter_values(parameters, option), std::vector<std::wstring>{value})
            << testing::PrintToString(name);
    }
}

TEST_F(arguments, queries_find_the_command_and_count_occurrences) {
    command_table table;
    add_update_command_descriptions(table);
    add_wait_command_description(table);
    EXPECT_EQ(get_command(table, parse({L"-c:new_update_job"})).id, 59u);
    // An unknown name is shown as given, with the command it most likely meant when one is close.
    EXPECT_EQ(refusal([&] { get_command(table, parse({L"-c:"})); }), L"[0x42010BE0]");
    // The whole value "wait-script" is taken as the command's name and is refused as given, with
    // no suggestion.
    EXPECT_EQ(refusal([&] { get_command(table, parse({L"-c:wait-script"})); }), L"[0x42010BE0] wait-script");
    // Names are matched by case: "Wait" is not found, yet "wait" is offered as the likely meaning.
    EXPECT_EQ(refusal([&] { get_command(table, std::wstring(L"Wait")); }), L"[0x42010BE1] Wait|wait");
    EXPECT_EQ(refusal([&] { get_command(table, std::wstring(L"list_updatez")); }),
              L"[0x42010BE1] list_updatez|list_updates");
    EXPECT_EQ(refusal([&] { get_command(table, std::wstring(L"new_updaet_job")); }),
              L"[0x42010BE1] new_updaet_job|new_update_job");
    EXPECT_EQ(refusal([&] { get_command(table, std::wstring(L"rollback")); }), L"[0x42010BE0] rollback");

    const parsed_parameters repeated = parse({L"-c:wait", L"-quarantine_job_id:1", L"-quarantine_job_id:2"});
    // All values of a repeatable option come back in the order typed.
    EXPECT_EQ(get_parameter_values(repeated, options::quarantine_job_id), (std::vector<std::wstring>{L"1", L"2"}));
    // get_unique_parameter refuses a repeated option with the same text it gives for an absent one
    // below.
    EXPECT_EQ(refusal([&] { get_unique_parameter(repeated, options::quarantine_job_id); }),
              L"[0x420104FA] -quarantine_job_id:");
    // check_parameter_defined only requires presence, so the repeatable option given twice passes.
    EXPECT_EQ(refusal([&] { check_parameter_defined(repeated, options::quarantine_job_id); }), L"<no exception>");
    EXPECT_EQ(refusal([&] { check_parameter_defined(repeated, options::update_job_id); }),
              L"[0x420103FF] -update_job_id:");
    EXPECT_EQ(refusal([&] { get_unique_parameter(repeated, options::update_job_id); }),
              L"[0x420104FA] -update_job_id:");
    EXPECT_TRUE(get_parameter_values(repeated, options::update_job_id).empty());
    EXPECT_EQ(get_unique_parameter(repeated, options::command), L"wait");
    // A handler's own table of parameters cannot hold an option twice, but check_parameter_defined
    // still refuses one that is not repeatable.
    const parsed_parameters doubled{{L"-update_job_id:", L"1"}, {L"-update_job_id:", L"2"}};
    EXPECT_EQ(refusal([&] { check_parameter_defined(doubled, options::update_job_id); }),
              L"[0x420104FA] -update_job_id:");
}

// With the command table, a refusal points only to an option the named command's help lists, or
// to "-c:" and "-script", which every command takes.
TEST_F(arguments, refusals_point_to_the_options_the_command_lists) {
    // Handing this table to parse_params narrows the suggestions to the options the named
    // command's help lists.
    const command_table table = client_test::ulvo_commands();
    // The same mistake is answered by command. For example, "-update_jobid:1" is pointed to
    // "-update_job_id:" after "-c:list_update_job" but gets no suggestion after "-c:list_updates".
    // "-pw:" gets none here, while without a table it was pointed to "-p:".
    const struct {
        std::vector<std::wstring> arguments;
        std::wstring error;
    } rows[] = {
        {{L"-c:list_update_job", L"-update_jobid:1"}, L"[0x42010BE2] -update_jobid:******|-update_job_id:"},
        {{L"-c:list_updates", L"-update_jobid:1"}, L"[0x42010409] -update_jobid:******"},
        {{L"-c:list_updates", L"-scirpt"}, L"[0x42010BE2] -scirpt|-script"},
        {{L"-c:list_update_job", L"-pw:Secret-4711"}, L"[0x42010409] -pw:******"},
        {{L"-c:set_update_source_parameters", L"/proxy_password:Secret-4711"},
         L"[0x42010BE7] /proxy_password:******|/|-proxy_password:"},
        {{L"-c:list_updates", L"/proxy_password:Secret-4711"}, L"[0x42010409] /proxy_password:******"},
        {{L"-c:set_update_source_parameters", L"-proxy_password", L"Secret-4711"},
         L"[0x42010BE8] -proxy_password|-proxy_password:"},
        {{L"--c:list_updates"}, L"[0x42010BE6] --c:******|-c:"},
        // A command that is not in the table: what any command lists.
        {{L"-c:nothing", L"-update_jobid:1"}, L"[0x42010BE2] -update_jobid:******|-update_job_id:"},
        {{L"-c:nothing", L"-p:1", L"-pw:1"}, L"[0x42010409] -pw:******"},
    };
    for (const auto& row : rows) {
        const command_line line(row.arguments);
        // Calls parse_params itself because parse passes no table.
        EXPECT_EQ(refusal([&] { parse_params(line.argc(), line.argv(), &table); }), row.error)
            << testing::PrintToString(row.arguments);
    }
}

TEST_F(arguments, the_log_shows_the_arguments_with_the_password_masked) {
    // log_capture gathers the texts logged while it lives; clear() empties it between checks.
    test_support::log_capture capture;
    parse({L"-c:x", L"-proxy_password:p-d:q"});
    const std::vector<std::wstring> texts = capture.texts();
    // The parser logs a heading followed by one line per argv entry, the program included; the
    // three after the heading are compared.
    const auto start = std::find(texts.begin(), texts.end(), L"Command line arguments:");
    ASSERT_NE(start, texts.end());
    // The value "p-d:q" holds a dash and a colon, yet it is masked as a whole rather than read as
    // further options.
    EXPECT_THAT(std::vector<std::wstring>(start + 1, start + 4),
                testing::ElementsAre(L"ulvo", L"-c:x", L"-proxy_password:******"));
    EXPECT_FALSE(capture.contains(L"p-d:q"));
    // Parsing also logs each option it found.
    EXPECT_TRUE(capture.contains(L"Parameter -c: was defined"));

    capture.clear();
    // Here the password option's name sits inside another argument and the line is refused. The
    // value must still reach neither the refusal nor the log.
    refusal([] { parse({L"-c:a", L"x-proxy_password:secret"}); });
    EXPECT_FALSE(capture.contains(L"secret"));

    // So is the value of an option the client does not know.
    capture.clear();
    refusal([] { parse({L"-c:a", L"-pw:secret"}); });
    EXPECT_TRUE(capture.contains(L"-pw:******"));
    EXPECT_FALSE(capture.contains(L"secret"));

    // And every word of an unquoted password, however it is joined to its name.
    const std::vector<std::vector<std::wstring>> spellings = {
        {L"-c:a", L"-proxy_password=Secret-4711"},
        {L"-c:a", L"-proxy_passwordSecret-4711"},
        {L"-c:a", L"/pw:Secret-4711"},
        {L"-c:a", L"-proxy_password:Secret-4711", L"horse", L"battery", L"-script"},
        {L"-c:a", L"-script", L"-pw:Secret-4711", L"horse", L"battery"},
        {L"-c:a", L"pw:Secret-4711", L"horse", L"battery"},
        {L"-c:a", L"\u2014pw:Secret-4711", L"horse", L"battery"},
    };
    // Each spelling is refused, and neither the refusal text nor the log may hold the password or
    // either unquoted word after it. The spellings cover '=', no separator, '/' with a name the
    // client does not know, a missing dash, a typographic dash and "-script" placed before the
    // password.
    for (const auto& spelling : spellings) {
        capture.clear();
        const std::wstring text = refusal([&] { parse(spelling); });
        for (const wchar_t* word : {L"Secret", L"horse", L"battery"}) {
            EXPECT_EQ(text.find(word), std::wstring::npos) << testing::PrintToString(spelling);
            EXPECT_FALSE(capture.contains(word)) << testing::PrintToString(spelling);
        }
    }
}

// The command line of audit records: the program as it is, every secret word masked.
TEST_F(arguments, the_command_line_for_audit_records_masks_every_secret_word) {
    // Each row is a whole command line as one string. Every unquoted word after a password is
    // masked up to the next option, as with "horse" and "battery" before "-script". Quotes around
    // the program path are dropped, keeping its colon. An argument holding a blank is written back
    // quoted as a whole, so -alias:"my source" becomes "-alias:my source".
    const struct {
        std::wstring line;
        std::wstring masked;
    } rows[] = {
        {L"ulvo -c:x -proxy_password:correct horse battery -script",
         L"ulvo -c:x -proxy_password:****** ****** ****** -script"},
        {L"\"/opt/a:b/ulvo\" -c:x \"-proxy_password=p q\" /pw:s -alias:a",
         L"/opt/a:b/ulvo -c:x -proxy_password=****** ****** -alias:a"},
        {L"ulvo -c:x /pw:s -alias:\"my source\"", L"ulvo -c:x /pw:****** \"-alias:my source\""},
        {L"ulvo -c:x pw:correct horse -script", L"ulvo -c:x pw:****** ****** -script"},
    };
    for (const auto& row : rows) EXPECT_EQ(masked_command_line(row.line), row.masked) << testing::PrintToString(row.line);
}

}  // namespace
