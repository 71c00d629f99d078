/*
 * Checks the static tables the client is built from: the option table, ulvo's command table and
 * the domain table. The option test protects the parser's prefix matching by forbidding any option
 * name inside another. The command tests pin each command's id, domain, help message, parameters
 * and usage examples, and show that running the builders again on a filled table keeps the
 * existing entries. The domain test pins the order of the domains and which of them ulvo shows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av_cli_common_lib/command_table.h"
#include "av_cli_common_lib/option_table.h"
#include "client_messages.h"
#include "common/default_update_server.h"

namespace {

using namespace av_cli;
using client_test::ulvo_commands;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Option names in table order, so that a whole parameter list can be compared with ElementsAre.
std::vector<std::wstring> names_of(const std::vector<option_description>& options) {
    std::vector<std::wstring> names;
    for (const option_description& option : options) names.emplace_back(option.name);
    return names;
}

TEST(option_table, holds_every_option_once_and_no_name_inside_another) {
    ASSERT_EQ(option_table.size(), 53u);
    std::vector<std::wstring> repeatable;
    for (const option_description& option : option_table) {
        if (option.multiple) repeatable.emplace_back(option.name);
        // The parser gives an argument to the option whose name begins it; that is only
        // unambiguous, and a value may only hold any text, while no name occurs inside another.
        for (const option_description& other : option_table) {
            // Self is skipped by address and not by name, so two entries with the same name also
            // fail: each finds the other's name at position 0.
            if (&other != &option) {
                EXPECT_EQ(other.name.find(option.name), std::wstring_view::npos)
                    << testing::PrintToString(std::wstring(option.name)) << " inside "
                    << testing::PrintToString(std::wstring(other.name));
            }
        }
    }
    // Only these two options may be repeated, and they appear in this order.
    EXPECT_THAT(repeatable, ElementsAre(L"-quarantine_job_id:", L"-quarantine_file_id:"));
    EXPECT_EQ(options::download_timeout.value_message_id, 0x420104DDu);
    EXPECT_EQ(options::proxy_mode.value_message_id, 0x420104DCu);
    EXPECT_EQ(options::ignore_whitelist.help_message_id, 0x42010597u);
    EXPECT_EQ(option_table.front().name, L"-c:");
    EXPECT_EQ(option_table.back().name, L"-ignore_whitelist");
}

TEST(command_table, describes_the_sixteen_commands_of_ulvo) {
    const command_table table = ulvo_commands();
    struct row {
        const wchar_t* name;
        std::uint32_t id;
        std::uint32_t domain;
        std::uint32_t help;
    };
    // The rows follow the table's iteration order, which is by name, so 'wait' comes last even
    // though its id is the lowest.
    const row expected[] = {
        {L"cancel_update_job", 61, 8, 0x42010581},
        {L"current_update_id", 56, 8, 0x4201057A},
        {L"get_update_parameters", 64, 8, 0x42010582},
        {L"get_update_schedule", 69, 8, 0x42010586},
        {L"get_update_source_parameters", 66, 8, 0x42010584},
        {L"get_updates_destination_dir", 68, 8, 0x42010589},
        {L"list_update", 58, 8, 0x4201057C},
        {L"list_update_job", 63, 8, 0x4201057E},
        {L"list_update_jobs", 62, 8, 0x4201057D},
        {L"list_updates", 57, 8, 0x4201057B},
        {L"new_update_job", 59, 8, 0x4201057F},
        {L"new_update_rollback_job", 60, 8, 0x42010580},
        {L"set_update_parameters", 65, 8, 0x42010583},
        {L"set_update_schedule", 70, 8, 0x42010587},
        {L"set_update_source_parameters", 67, 8, 0x42010585},
        {L"wait", 55, 7, 0x42010577},
    };
    ASSERT_EQ(table.size(), std::size(expected));
    auto entry = table.begin();
    for (const row& r : expected) {
        // The iterator walks alongside the expected rows; the size is asserted first, so it cannot
        // run past the end.
        const auto& [name, command] = *entry++;
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(command.id, r.id) << r.name;
        EXPECT_EQ(command.domain, r.domain) << r.name;
        EXPECT_EQ(command.help_message_id, r.help) << r.name;
        // The descriptions carry no handlers; the socket test attaches them with
        // init_common_commands.
        EXPECT_EQ(command.handler, nullptr) << r.name;
        ASSERT_FALSE(command.usage_examples.empty()) << r.name;
        for (const std::wstring& example : command.usage_examples) {
            const std::wstring start = L"-c:" + name;
            // An example must be exactly '-c:' plus the name, or that followed by a space, so
            // '-c:list_updates' does not count as an example of list_update.
            EXPECT_TRUE(example == start || example.starts_with(start + L" ")) << r.name;
        }
    }

    const command_description& source = table.at(L"set_update_source_parameters");
    EXPECT_THAT(
        names_of(source.parameters),
        ElementsAre(L"-source:", L"-updates_host:", L"-updates_port:", L"-ziza_user_name:", L"-download_block_size:",
                    L"-download_timeout:", L"-time_between_retries:", L"-download_retry_count:", L"-proxy_mode:",
                    L"-proxy_address:", L"-proxy_port:", L"-proxy_authentication:", L"-proxy_user_name:",
                    L"-proxy_password:", L"-updates_source_directory:"));
    // ulvo's service runs update jobs alone.
    EXPECT_THAT(names_of(table.at(L"wait").parameters), ElementsAre(L"-update_job_id:", L"-timeout:"));
    EXPECT_THAT(names_of(table.at(L"set_update_schedule").parameters), ElementsAre(L"-by_time:", L"-enabled:"));
    ASSERT_EQ(source.usage_examples.size(), 3u);
    EXPECT_EQ(source.usage_examples[0],
              L"-c:set_update_source_parameters -source:directory -updates_source_directory:/srv/ulvo/updates");
    // The second example must contain the default update server host followed by a space, so it
    // changes whenever that constant changes.
    EXPECT_NE(
        source.usage_examples[1].find(std::wstring(L"-updates_host:") + common::default_update_server_host + L" "),
        std::wstring::npos);
}

TEST(command_table, builders_add_without_replacing) {
    command_table table = ulvo_commands();
    table.at(L"wait").id = 99;
    table.at(L"wait").usage_examples.clear();
    // The builders run again on a table that already holds every command. The changed id and the
    // emptied examples of 'wait' survive, so a builder adds only names that are missing.
    add_update_command_descriptions(table);
    add_updates_destination_dir_command_description(table);
    add_wait_command_description(table);
    EXPECT_EQ(table.size(), 16u);
    EXPECT_EQ(table.at(L"wait").id, 99u);
    EXPECT_TRUE(table.at(L"wait").usage_examples.empty());
    // An untouched entry still equals a freshly built one, so nothing was appended to its
    // examples.
    EXPECT_EQ(table.at(L"list_update").usage_examples, ulvo_commands().at(L"list_update").usage_examples);
}

TEST(domain_table, shows_two_domains_in_ulvo_and_shares_the_https_example) {
    std::vector<std::wstring> names;
    std::vector<std::wstring> of_ulvo;
    for (const domain_description& domain : domain_table) {
        names.push_back(domain.name);
        for (const std::wstring& program : domain.programs) {
            // A domain belongs to ulvo when ulvo_program_name is among its programs.
            if (program == ulvo_program_name) of_ulvo.push_back(domain.name);
        }
    }
    EXPECT_THAT(names,
                ElementsAreArray({L"common", L"engine", L"extension_list", L"on_access_scanner", L"on_demand_scanner",
                                  L"profile", L"quarantine", L"scheduler", L"updater", L"whitelist"}));
    EXPECT_THAT(of_ulvo, ElementsAre(L"common", L"updater"));
    // Index 8 is updater in the order asserted just above; this fixed index depends on that order.
    const domain_description& updater = domain_table[8];
    EXPECT_EQ(updater.id, domains::updater);
    // The updater domain reuses, by value, the second usage example of
    // set_update_source_parameters as its own first example.
    EXPECT_THAT(
        updater.usage_examples,
        ElementsAre(ulvo_commands().at(L"set_update_source_parameters").usage_examples[1], L"-c:new_update_job"));
}

}  // namespace
