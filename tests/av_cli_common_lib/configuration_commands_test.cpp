// The commands that show and change the settings, the update source and the schedule, against the
// fake service, which keeps the configuration as the service does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_commands_updates.h"
#include "av_cli_common_lib/av_cli_exceptions.h"
#include "diag_core/string_conversion.h"
#include "fake_service.h"
#include "support/error_code.h"
#include "support/log_capture.h"

namespace {

using namespace av_cli;
using client_test::fake_service_fixture;
using client_test::refusal_of;
using client_test::with;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
namespace mu = management::updates;

// The path mixes a Latin-1 letter with a character outside the Basic Multilingual Plane, so the
// printed output tests conversion to UTF-8 beyond ASCII.
const std::wstring directory_name = L"/data/\u00dcbersicht/\U0001F600";

// A stored https source. Its fields are host, port 443, user name, block size, timeout, retry
// interval, retry count, a custom proxy with address, port, authentication and credentials, a
// directory, the alias, and the predefined flag set.
mu::update_source_parameters_t a_source(const std::wstring& alias) {
    return {0,
            mu::update_source_t::https,
            {L"updates.example", 443, L"zu", 65536, 60, 5, 3, mu::proxy_mode_t::custom_settings, L"10.0.0.1", 8080, true,
             L"TestUser", L"S3cr3t"},
            {directory_name},
            alias,
            true};
}

class configuration_commands : public fake_service_fixture {};

TEST_F(configuration_commands, update_parameters_are_shown_and_sent_only_when_a_number_changes) {
    // Passing true as with's second argument gives script output, one value per line; without it
    // the values are joined by '|' inside the message.
    EXPECT_EQ(run(&get_update_parameters, with({}, true)), "2\n30\n");
    EXPECT_EQ(run(&get_update_parameters, {}), "[0x420104C4] 2|30\n");

    // An empty set, or a value equal to the stored one (keep_packages is 2), sends nothing; only 5
    // leads to a set call.
    EXPECT_EQ(run(&set_update_parameters, {}), "");
    EXPECT_EQ(run(&set_update_parameters, with({{L"-keep_packages:", L"2"}})), "");
    EXPECT_EQ(run(&set_update_parameters, with({{L"-keep_packages:", L"5"}}, true)), "");
    // A leading '-' would wrap round to 4294967295 keep.
    EXPECT_EQ(refusal_of([&] { run(&set_update_parameters, with({{L"-max_update_job_storage_time:", L"-1"}})); }),
              L"[0x420104CE] -1");
    // Without run's third argument every call goes to the administrators' socket.
    EXPECT_THAT(recorded(), ElementsAre(L"admin get_common_update_settings", L"admin get_common_update_settings",
                                        L"admin get_common_update_settings", L"admin get_common_update_settings",
                                        L"admin get_common_update_settings",
                                        // The automatic state goes back as it was.
                                        L"admin set_common_update_settings 5 30 1"));
}

TEST_F(configuration_commands, the_source_is_shown_with_the_password_masked_in_both_modes) {
    sources[L"default"] = a_source(L"default");
    const std::string directory = string_conversion::wide_to_utf8(directory_name);
    // run's third argument puts the caller outside the admin group, so these reads go to the
    // users' socket, as the first four recorded calls show.
    EXPECT_EQ(run(&get_update_source_parameters, with({}, true), true),
              "[0x420104C6]\ndefault\nupdates.example\n443\nzu\n65536\n60\n5\n3\n[0x420104C9]\n10.0.0.1\n8080\n1\n"
              "TestUser\n******\n" +
                  directory + "\n[0x42010441]\n");
    // In human mode, proxy authentication is shown as a message where script mode prints 1.
    EXPECT_EQ(run(&get_update_source_parameters, {}, true),
              "[0x420104C5] [0x420104C6]|default|updates.example|443|zu|65536|60|5|3|[0x420104C9]|10.0.0.1|8080|"
              "[0x420104CA]|TestUser|******|" +
                  directory + "|[0x42010441]\n");

    auto& https = mu::field::https_downloader_parameters(sources[L"default"]);
    mu::field::proxy_authentication(https) = false;
    mu::field::proxy_password(https).clear();
    mu::field::predefined(sources[L"default"]) = false;
    mu::field::update_source(sources[L"default"]) = mu::update_source_t::directory;
    // The password is still shown as '******' although it is now empty, so the output reveals
    // neither its length nor whether one is set. The other three changes switch the source kind,
    // authentication and predefined messages.
    EXPECT_EQ(run(&get_update_source_parameters, {}),
              "[0x420104C5] [0x420104C7]|default|updates.example|443|zu|65536|60|5|3|[0x420104C9]|10.0.0.1|8080|"
              "[0x420104CB]|TestUser|******|" +
                  directory + "|[0x42010442]\n");
    EXPECT_THAT(recorded(), ElementsAre(L"users list_update_source_parameters", L"users get_update_source_parameters default",
                                        L"users list_update_source_parameters", L"users get_update_source_parameters default",
                                        L"admin list_update_source_parameters", L"admin get_update_source_parameters default"));
}

TEST_F(configuration_commands, the_client_handles_exactly_one_source) {
    // No source at all is refused with 5453.
    EXPECT_EQ(test_support::code_of([&] { run(&get_update_source_parameters, {}); }), 5453);
    sources[L"a"] = a_source(L"a");
    sources[L"b"] = a_source(L"b");
    // Both the reader and the writer refuse two sources with 5454 after the list call alone, and
    // print nothing.
    for (const command_handler handler : {&get_update_source_parameters, &set_update_source_parameters}) {
        std::string printed = "untouched";
        EXPECT_EQ(test_support::code_of([&] { printed = run(handler, with({{L"-proxy_port:", L"1"}}, true)); }), 5454);
        EXPECT_EQ(printed, "untouched");
    }
    EXPECT_THAT(recorded(), ElementsAre(L"admin list_update_source_parameters", L"admin list_update_source_parameters",
                                        L"admin list_update_source_parameters"));
}

TEST_F(configuration_commands, a_source_is_created_when_there_is_none_and_only_when_something_is_set) {
    // With nothing to set, no source is created.
    EXPECT_EQ(run(&set_update_source_parameters, {}), "");
    // The empty record already has the https kind.
    EXPECT_EQ(run(&set_update_source_parameters, with({{L"-source:", L"https"}})), "");
    // The source is created under the given alias with only the options given; every other field
    // stays as in an empty record.
    EXPECT_EQ(run(&set_update_source_parameters,
                  with({{L"-source:", L"directory"}, {L"-alias:", L"a"}, {L"-updates_source_directory:", directory_name}})),
              "");
    EXPECT_THAT(recorded(), ElementsAre(L"admin list_update_source_parameters", L"admin list_update_source_parameters",
                                        L"admin list_update_source_parameters", L"admin create_source_parameters a"));
    // Starting from a value-initialized record means every field the command did not set must
    // still be empty or zero.
    mu::update_source_parameters_t expected{};
    mu::field::update_source(expected) = mu::update_source_t::directory;
    mu::field::filesystem_downloader_parameters(expected) = {directory_name};
    mu::field::alias(expected) = L"a";
    EXPECT_EQ(sources.at(L"a"), expected);
}

TEST_F(configuration_commands, each_option_changes_its_own_field_of_the_source_or_changes_nothing) {
    const mu::update_source_parameters_t stored = a_source(L"main");
    const struct {
        std::wstring option, value;
        std::function<void(mu::update_source_parameters_t&)> change;  // null: refused
        std::wstring refusal;
    } rows[] = {
        {L"-proxy_port:", L"3128",
         [](auto& r) { mu::field::proxy_port(mu::field::https_downloader_parameters(r)) = 3128; }, L""},
        {L"-updates_port:", L"8443",
         [](auto& r) { mu::field::port(mu::field::https_downloader_parameters(r)) = 8443; }, L""},
        {L"-updates_port:", L"8443x", nullptr, L"[0x420104D1] 8443x"},
        {L"-updates_port:", L"70000", nullptr, L"[0x420104D1] 70000"},
        {L"-updates_port:", L"-1", nullptr, L"[0x420104D1] -1"},
        {L"-download_block_size:", L"4294967295",
         [](auto& r) { mu::field::download_block_size(mu::field::https_downloader_parameters(r)) = 4294967295u; }, L""},
        {L"-download_block_size:", L"4294967296", nullptr, L"[0x420104D3] 4294967296"},
        {L"-download_retry_count:", L"7",
         [](auto& r) { mu::field::download_retry_count(mu::field::https_downloader_parameters(r)) = 7; }, L""},
        {L"-proxy_mode:", L"system_proxy",
         [](auto& r) {
             mu::field::proxy_mode(mu::field::https_downloader_parameters(r)) = mu::proxy_mode_t::system_proxy;
         },
         L""},
        {L"-proxy_mode:", L"custom_proxy", nullptr, L"[0x420104DC] custom_proxy"},
        {L"-proxy_authentication:", L"no",
         [](auto& r) { mu::field::proxy_authentication(mu::field::https_downloader_parameters(r)) = false; }, L""},
        {L"-proxy_authentication:", L"Yes", nullptr, L"[0x420104D8] Yes"},
        // A value may hold another option's name.
        {L"-proxy_password:", L"S3cr3t-c:x",
         [](auto& r) { mu::field::proxy_password(mu::field::https_downloader_parameters(r)) = L"S3cr3t-c:x"; }, L""},
        {L"-updates_source_directory:", L"/srv/my-scripts",
         [](auto& r) {
             mu::field::updates_source_directory(mu::field::filesystem_downloader_parameters(r)) = L"/srv/my-scripts";
         },
         L""},
        {L"-source:", L"directory", [](auto& r) { mu::field::update_source(r) = mu::update_source_t::directory; }, L""},
        {L"-source:", L"Directory", nullptr, L"[0x420104CF] Directory"},
    };
    // Each row starts from the same stored source, so a change made by an earlier row cannot leak
    // into the next. For the refused rows, 70000 exceeds a port's 65535 and 4294967296 exceeds a
    // 32-bit block size.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option + row.value);
        sources = {{L"main", stored}};
        const std::wstring refusal =
            refusal_of([&] { EXPECT_EQ(run(&set_update_source_parameters, with({{row.option, row.value}})), ""); });
        mu::update_source_parameters_t expected = stored;
        // An accepted value changes exactly its own field and ends with an update call. A refused
        // one ends after the read and leaves the source as stored.
        if (row.change) {
            row.change(expected);
            EXPECT_EQ(refusal, L"");
            EXPECT_EQ(recorded().back(), L"admin update_source_parameters main");
        } else {
            EXPECT_EQ(refusal, row.refusal);
            EXPECT_EQ(recorded().back(), L"admin get_update_source_parameters main");
        }
        EXPECT_EQ(sources.at(L"main"), expected);
    }
    // The stored value again: nothing to send.
    sources = {{L"main", stored}};
    // Both values equal the stored ones, so the command reads the source and sends no update.
    run(&set_update_source_parameters, with({{L"-proxy_port:", L"8080"}, {L"-updates_host:", L"updates.example"}}));
    EXPECT_EQ(recorded().back(), L"admin get_update_source_parameters main");
}

TEST_F(configuration_commands, the_schedule_is_shown_from_its_one_item_and_the_automatic_state) {
    // With no schedule item the command is refused with 5447.
    EXPECT_EQ(test_support::code_of([&] { run(&get_update_schedule, {}); }), 5447);
    schedule_items[L"nightly"] = {0, L"17 * * * *", L"nightly", L"main", false};
    // Script output is the cron string, then the automatic state as a message; turning the state
    // off below changes only that message.
    EXPECT_EQ(run(&get_update_schedule, with({}, true), true), "17 * * * *\n[0x420104EA]\n");
    mu::field::auto_update_state(settings) = mu::auto_update_state_t::off;
    EXPECT_EQ(run(&get_update_schedule, {}), "[0x420104E9] 17 * * * *|[0x420104EB]\n");

    schedule_items[L"other"] = {0, L"0 3 * * *", L"other", L"main", false};
    test_support::log_capture log;
    // Two items are refused with 5450, and their count is logged.
    EXPECT_EQ(test_support::code_of([&] { run(&get_update_schedule, {}); }), 5450);
    EXPECT_TRUE(log.contains(L"There are 2 schedule items"));
}

TEST_F(configuration_commands, set_schedule_checks_both_values_before_it_changes_anything) {
    schedule_items[L"nightly"] = {0, L"17 * * * *", L"nightly", L"main", false};
    // Either value alone is refused with one message that names both options, joined by '|'.
    const std::wstring both_needed = L"[0x42010478] -by_time:|-enabled:";
    EXPECT_EQ(refusal_of([&] { run(&set_update_schedule, with({{L"-by_time:", L"0 1 * * *"}})); }), both_needed);
    EXPECT_EQ(refusal_of([&] { run(&set_update_schedule, with({{L"-enabled:", L"yes"}})); }), both_needed);
    EXPECT_EQ(refusal_of([&] {
                  run(&set_update_schedule, with({{L"-by_time:", L"0 1 * * *"}, {L"-enabled:", L"maybe"}}));
              }),
              L"[0x420104EC] maybe");
    // None of the three refusals reached the service, so both values are checked before the first
    // request.
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(mu::field::cron_string(schedule_items.at(L"nightly")), L"17 * * * *");
}

TEST_F(configuration_commands, set_schedule_creates_the_default_item_or_changes_the_one_there_is) {
    mu::field::auto_update_state(settings) = mu::auto_update_state_t::off;
    // With no update source the item cannot be created, so the command is refused with 5453 after
    // the items and sources are listed.
    EXPECT_EQ(test_support::code_of([&] {
                  run(&set_update_schedule, with({{L"-by_time:", L"0 1 * * *"}, {L"-enabled:", L"yes"}}));
              }),
              5453);
    sources[L"main"] = a_source(L"main");
    EXPECT_EQ(run(&set_update_schedule, with({{L"-by_time:", L"0 1 * * *"}, {L"-enabled:", L"yes"}}, true)), "");
    // The new item is named 'default' and points at the only source through its alias.
    EXPECT_EQ(schedule_items.at(L"default"), (mu::schedule_item_t{0, L"0 1 * * *", L"default", L"main", false}));

    // An item named otherwise keeps its name, source and flag; "no" turns the schedule off.
    schedule_items = {{L"nightly", {0, L"17 * * * *", L"nightly", L"elsewhere", true}}};
    EXPECT_EQ(run(&set_update_schedule, with({{L"-by_time:", L"0 2 * * *"}, {L"-enabled:", L"no"}})), "");
    // Only the cron string changed; the name, source and flag are kept.
    EXPECT_EQ(schedule_items.at(L"nightly"), (mu::schedule_item_t{0, L"0 2 * * *", L"nightly", L"elsewhere", true}));
    EXPECT_EQ(mu::field::auto_update_state(settings), mu::auto_update_state_t::off);
    // The settings are written also when the state does not change.
    run(&set_update_schedule, with({{L"-by_time:", L"0 2 * * *"}, {L"-enabled:", L"no"}}));
    EXPECT_EQ(recorded().back(), L"admin set_common_update_settings 2 30 0");
    // In each run the items are listed first. Then either the source is looked up and the item
    // created, or the existing item is read and updated. The settings are read and written last,
    // with 'yes' writing 1 and 'no' writing 0 as the final number.
    EXPECT_THAT(recorded(),
                ElementsAre(L"admin list_schedule_items", L"admin list_update_source_parameters",
                            // The second time.
                            L"admin list_schedule_items", L"admin list_update_source_parameters",
                            L"admin get_update_source_parameters main", L"admin create_schedule_item default",
                            L"admin get_common_update_settings", L"admin set_common_update_settings 2 30 1",
                            L"admin list_schedule_items", L"admin get_schedule_item nightly",
                            L"admin update_schedule_item nightly", L"admin get_common_update_settings",
                            L"admin set_common_update_settings 2 30 0", L"admin list_schedule_items",
                            L"admin get_schedule_item nightly", L"admin update_schedule_item nightly",
                            L"admin get_common_update_settings", L"admin set_common_update_settings 2 30 0"));

    schedule_items[L"second"] = {0, L"0 4 * * *", L"second", L"main", false};
    // A second item makes the target ambiguous, so the command is refused with 5450.
    EXPECT_EQ(test_support::code_of([&] {
                  run(&set_update_schedule, with({{L"-by_time:", L"0 1 * * *"}, {L"-enabled:", L"yes"}}));
              }),
              5450);
}

TEST_F(configuration_commands, a_request_over_the_servers_limit_is_refused_and_the_service_keeps_serving) {
    sources[L"main"] = a_source(L"main");
    // Seven texts of 120 Ki characters: about 1.7 MiB of UTF-16 on the wire.
    const std::wstring text(120 * 1024, L'x');
    parsed_parameters parameters;
    // Seven options each get the same long text: 7 × 122,880 = 860,160 characters, or 1,720,320
    // bytes in UTF-16.
    for (const auto* option : {&options::updates_host, &options::ziza_user_name, &options::proxy_address,
                               &options::proxy_user_name, &options::proxy_password, &options::updates_source_directory,
                               &options::alias}) {
        parameters.emplace(option->name, text);
    }
    // The oversized request throws. The stored source must stay unchanged, and a later command
    // must still get an answer from the same service.
    EXPECT_THROW(run(&set_update_source_parameters, parameters), std::exception);
    EXPECT_EQ(sources.at(L"main"), a_source(L"main"));
    EXPECT_EQ(run(&get_update_parameters, with({}, true)), "2\n30\n");
}

}  // namespace
