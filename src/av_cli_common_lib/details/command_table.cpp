/*
 * Builds the client's help catalogue: a fixed table of ten domains with their examples, and
 * functions that add the update and wait command descriptions to a caller's table. Each adder
 * fills a table of its own and then merges it, so names already present keep their entries and
 * running an adder twice changes nothing. Together the three adders give the command ids 55 to 70,
 * each once.
 */
#include "av_cli_common_lib/command_table.h"

#include <initializer_list>

#include "common/default_update_server.h"
#include "logger/cpplogger.h"

namespace av_cli {

namespace {

using options_list = std::initializer_list<option_description>;
using examples_list = std::initializer_list<std::wstring>;

// The HTTPS example is both a command's and the updater domain's; its host is the one the service's
// default source names, so the help never shows a server the product does not use.
std::wstring https_source_example() {
    // The host comes from common::default_update_server_host at run time, while the port, proxy
    // and credentials are fixed example values.
    return std::wstring(L"-c:set_update_source_parameters -source:https -updates_host:") +
           common::default_update_server_host +
           L" -updates_port:43443 -proxy_mode:custom_settings -proxy_address:192.168.0.10"
           L" -proxy_port:8080 -proxy_authentication:yes -proxy_user_name:TestUser -proxy_password:917";
}

command_description describe(std::uint32_t id, std::uint32_t domain, std::uint32_t help_message_id,
                             examples_list examples, options_list parameters = {}) {
    // Options default to none, as for commands such as list_updates that take no argument.
    return command_description{id, domain, help_message_id, examples, parameters, nullptr};
}

// Inserts the built descriptions; a name already in the table keeps its entry.
void insert_without_overwriting(command_table& table, const command_table& built) {
    table.insert(built.begin(), built.end());
}

}  // namespace

// Entries are in alphabetical order of name, while the first field numbers the domains 0 to 9 in a
// different order, so an entry's position is not its number.
const std::array<domain_description, 10> domain_table{
    domain_description{7, L"common", 0x42010533, {L"-c:wait -update_job_id:1"}, {L"av_cli", L"ulvo"}},
    domain_description{3,
                       L"engine",
                       0x42010534,
                       {L"-c:list_engine_parameters_set;av_cli -c:list_engine_parameters -engine_parameters_id:1"},
                       {L"av_cli"}},
    domain_description{2, L"extension_list", 0x42010535, {L"-c:list_extension_list -extension_list_id:1"}, {L"av_cli"}},
    domain_description{9, L"on_access_scanner", 0x42010536, {L"-c:get_scanner_active"}, {L"av_cli"}},
    domain_description{0,
                       L"on_demand_scanner",
                       0x42010537,
                       {L"-c:new_scan_job -p:C:\\ -scan_object:memory,boot_sectors -ignore_whitelist"},
                       {L"av_cli"}},
    domain_description{4, L"profile", 0x42010538, {L"-c:list_profile -profile_id:1"}, {L"av_cli"}},
    domain_description{6, L"quarantine", 0x42010539, {L"-c:move_file_to_quarantine -p:C:\\test.exe"}, {L"av_cli"}},
    domain_description{
        5, L"scheduler", 0x4201053A, {L"-c:create_scheduler_item -scan_object:memory -by_event:start"}, {L"av_cli"}},
    domain_description{8, L"updater", 0x4201053B, {https_source_example(), L"-c:new_update_job"}, {L"av_cli", L"ulvo"}},
    domain_description{
        1, L"whitelist", 0x4201053C, {L"-c:add_whitelist_item -whitelist_id:2 -item:C:\\logs"}, {L"av_cli"}},
};

void add_update_command_descriptions(command_table& table) {
    ULVO_TRACE_SCOPE("av_cli::add_update_command_descriptions");
    using namespace options;
    // The ids run from 56 to 70 except 68, which comes from
    // add_updates_destination_dir_command_description; a table filled by this function alone has
    // no get_updates_destination_dir.
    constexpr std::uint32_t updater = domains::updater;
    command_table built;
    built.emplace(L"current_update_id", describe(56, updater, 0x4201057A, {L"-c:current_update_id"}));
    built.emplace(L"list_updates", describe(57, updater, 0x4201057B, {L"-c:list_updates"}));
    built.emplace(L"list_update", describe(58, updater, 0x4201057C, {L"-c:list_update -package_id:1"}, {package_id}));
    built.emplace(L"list_update_jobs", describe(62, updater, 0x4201057D, {L"-c:list_update_jobs"}));
    built.emplace(L"list_update_job",
                  describe(63, updater, 0x4201057E, {L"-c:list_update_job -update_job_id:1"}, {update_job_id}));
    built.emplace(L"new_update_job", describe(59, updater, 0x4201057F, {L"-c:new_update_job"}));
    built.emplace(L"new_update_rollback_job",
                  describe(60, updater, 0x42010580, {L"-c:new_update_rollback_job -package_id:1"}, {package_id}));
    built.emplace(L"cancel_update_job",
                  describe(61, updater, 0x42010581, {L"-c:cancel_update_job -update_job_id:1"}, {update_job_id}));
    built.emplace(L"get_update_parameters", describe(64, updater, 0x42010582, {L"-c:get_update_parameters"}));
    built.emplace(L"set_update_parameters",
                  describe(65, updater, 0x42010583,
                           {L"-c:set_update_parameters -max_update_job_storage_time:40 -keep_packages:4"},
                           {max_update_job_storage_time, keep_packages}));
    built.emplace(L"get_update_source_parameters",
                  describe(66, updater, 0x42010584, {L"-c:get_update_source_parameters"}));
    // Three examples: a local directory source, the full HTTPS source from https_source_example,
    // and an HTTPS source without a proxy.
    built.emplace(L"set_update_source_parameters",
                  describe(67, updater, 0x42010585,
                           {L"-c:set_update_source_parameters -source:directory -updates_source_directory:/srv/ulvo/updates",
                            https_source_example(),
                            L"-c:set_update_source_parameters -source:https -proxy_mode:direct_connection"},
                           {source, updates_host, updates_port, ziza_user_name, download_block_size, download_timeout,
                            time_between_retries, download_retry_count, proxy_mode, proxy_address, proxy_port,
                            proxy_authentication, proxy_user_name, proxy_password, updates_source_directory}));
    built.emplace(L"get_update_schedule", describe(69, updater, 0x42010586, {L"-c:get_update_schedule"}));
    // The schedule is quoted so that a shell passes the value with its spaces as one argument.
    built.emplace(L"set_update_schedule",
                  describe(70, updater, 0x42010587, {L"-c:set_update_schedule '-by_time:17 * * * *' -enabled:yes"},
                           {by_time, enabled}));
    // Merged last, so an entry the caller's table already holds under the same name wins over the
    // one built here.
    insert_without_overwriting(table, built);
}

void add_updates_destination_dir_command_description(command_table& table) {
    ULVO_TRACE_SCOPE("av_cli::add_updates_destination_dir_command_description");
    command_table built;
    // Adds only id 68, the one update command left out of add_update_command_descriptions.
    built.emplace(L"get_updates_destination_dir",
                  describe(68, domains::updater, 0x42010589, {L"-c:get_updates_destination_dir"}));
    insert_without_overwriting(table, built);
}

void add_wait_command_description(command_table& table) {
    ULVO_TRACE_SCOPE("av_cli::add_wait_command_description");
    using namespace options;
    command_table built;
    // The wait command goes in the common domain; its example sets a timeout of 600 seconds,
    // within the 86400 the wait accepts.
    built.emplace(L"wait", describe(55, domains::common, 0x42010577, {L"-c:wait -update_job_id:1 -timeout:600"},
                                    {update_job_id, timeout}));
    insert_without_overwriting(table, built);
}

}  // namespace av_cli
