// The options of the command-line client: one constant record per option, each by its own name in
// `av_cli::options`, and the table of all 53 in the order the parser walks them.
//
// An option whose name ends with ':' takes the text after the colon as its value
// ("-update_job_id:5"); a name without a colon is a switch and carries none ("-script"). Only
// "-quarantine_job_id:" and "-quarantine_file_id:" may be repeated. The client library serves two
// programs, and both accept every option: options that no command of one program reads are parsed
// and ignored there.
//
// Invariant that the parser relies on (and every new option must keep): no option name occurs
// inside another, so an argument that begins with an option's name belongs to that option alone,
// whatever its value holds.
//
// Everything here is a compile-time constant; any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace av_cli {

// A text describing the values an option accepts, printed under the option in a command's help.
using value_describer = std::wstring (*)();

struct option_description {
    std::wstring_view name;              // as typed, with the leading '-' and, for a value, the ':'
    std::uint32_t help_message_id = 0;   // the option's help text
    bool multiple = false;               // may be given more than once
    std::uint32_t value_message_id = 0;  // the text for a value that cannot be converted; 0: none
    value_describer describer = nullptr;
};

namespace details {
// The describers of the two column options: the texts of 0x42010469 and 0x4201046A.
std::wstring scan_results_columns_text();
std::wstring quarantine_columns_text();
}  // namespace details

namespace options {
inline constexpr option_description command{L"-c:", 0x420104FF, false, 0x42010483};
inline constexpr option_description path{L"-p:", 0x42010500, false, 0};
inline constexpr option_description scan_job_id{L"-scan_job_id:", 0x42010501, false, 0x42010406};
inline constexpr option_description quarantine_job_id{L"-quarantine_job_id:", 0x42010502, true, 0x4201044F};
inline constexpr option_description quarantine_file_id{L"-quarantine_file_id:", 0x42010503, true, 0x42010461};
inline constexpr option_description whitelist_id{L"-whitelist_id:", 0x42010504, false, 0x42010421};
inline constexpr option_description extension_list_id{L"-extension_list_id:", 0x42010505, false, 0x4201042E};
inline constexpr option_description engine_parameters_id{L"-engine_parameters_id:", 0x42010506, false, 0x42010439};
inline constexpr option_description profile_id{L"-profile_id:", 0x42010507, false, 0x42010405};
inline constexpr option_description scheduler_id{L"-scheduler_id:", 0x42010508, false, 0x4201046B};
inline constexpr option_description scan_object{L"-scan_object:", 0x42010509, false, 0x42010403};
inline constexpr option_description script{L"-script", 0x4201050A, false, 0};
inline constexpr option_description scan_results_columns{L"-scan_results_columns:", 0x4201050B, false, 0,
                                                         &details::scan_results_columns_text};
inline constexpr option_description quarantine_columns{L"-quarantine_columns:", 0x4201050C, false, 0,
                                                       &details::quarantine_columns_text};
inline constexpr option_description d{L"-d:", 0x4201050D, false, 0};
inline constexpr option_description item{L"-item:", 0x4201050E, false, 0};
inline constexpr option_description item_index{L"-item_index:", 0x4201050F, false, 0x4201042B};
inline constexpr option_description scan_level{L"-scan_level:", 0x42010510, false, 0x42010484};
inline constexpr option_description scan_archives{L"-scan_archives:", 0x42010511, false, 0x42010485};
inline constexpr option_description scan_unwanted{L"-scan_unwanted:", 0x42010512, false, 0x42010486};
inline constexpr option_description max_file_size{L"-max_file_size:", 0x42010513, false, 0x42010487};
inline constexpr option_description max_archive_level{L"-max_archive_level:", 0x42010514, false, 0x42010488};
inline constexpr option_description max_scan_time{L"-max_scan_time:", 0x42010515, false, 0x42010489};
inline constexpr option_description take_action{L"-take_action:", 0x42010516, false, 0x4201044A};
inline constexpr option_description scan_mode{L"-scan_mode:", 0x42010517, false, 0x4201044C};
inline constexpr option_description days{L"-days:", 0x42010518, false, 0x42010466};
inline constexpr option_description by_event{L"-by_event:", 0x42010519, false, 0x42010479};
inline constexpr option_description by_time{L"-by_time:", 0x4201051A, false, 0};
inline constexpr option_description enabled{L"-enabled:", 0x4201051B, false, 0x4201047A};
inline constexpr option_description alias{L"-alias:", 0x4201051C, false, 0x4201048E};
inline constexpr option_description file_list{L"-file_list:", 0x4201051D, false, 0x420104A8};
inline constexpr option_description timeout{L"-timeout:", 0x4201051E, false, 0x420104B5};
inline constexpr option_description package_id{L"-package_id:", 0x4201051F, false, 0x420104BF};
inline constexpr option_description update_job_id{L"-update_job_id:", 0x42010520, false, 0x420104CC};
inline constexpr option_description keep_packages{L"-keep_packages:", 0x42010521, false, 0x420104CD};
inline constexpr option_description max_update_job_storage_time{L"-max_update_job_storage_time:", 0x42010522, false,
                                                                0x420104CE};
inline constexpr option_description source{L"-source:", 0x42010523, false, 0x420104CF};
inline constexpr option_description updates_host{L"-updates_host:", 0x42010524, false, 0x420104D0};
inline constexpr option_description updates_port{L"-updates_port:", 0x42010525, false, 0x420104D1};
inline constexpr option_description ziza_user_name{L"-ziza_user_name:", 0x42010526, false, 0x420104D2};
inline constexpr option_description download_block_size{L"-download_block_size:", 0x42010527, false, 0x420104D3};
inline constexpr option_description download_timeout{L"-download_timeout:", 0x42010528, false, 0x420104DD};
inline constexpr option_description time_between_retries{L"-time_between_retries:", 0x42010529, false, 0x420104D4};
inline constexpr option_description download_retry_count{L"-download_retry_count:", 0x4201052A, false, 0x420104D5};
inline constexpr option_description proxy_mode{L"-proxy_mode:", 0x4201052B, false, 0x420104DC};
inline constexpr option_description proxy_address{L"-proxy_address:", 0x4201052C, false, 0x420104D6};
inline constexpr option_description proxy_port{L"-proxy_port:", 0x4201052D, false, 0x420104D7};
inline constexpr option_description proxy_authentication{L"-proxy_authentication:", 0x4201052E, false, 0x420104D8};
inline constexpr option_description proxy_user_name{L"-proxy_user_name:", 0x4201052F, false, 0x420104D9};
inline constexpr option_description proxy_password{L"-proxy_password:", 0x42010530, false, 0x420104DA};
inline constexpr option_description updates_source_directory{L"-updates_source_directory:", 0x42010531, false,
                                                             0x420104DB};
// Two switches that carry a value message all the same.
inline constexpr option_description disable_until_service_restart{L"-disable_until_service_restart", 0x42010532, false,
                                                                  0x420104F0};
inline constexpr option_description ignore_whitelist{L"-ignore_whitelist", 0x42010597, false, 0x42010598};
}  // namespace options

// Every option, in the order the parser walks them.
inline constexpr std::array<option_description, 53> option_table{
    options::command,
    options::path,
    options::scan_job_id,
    options::quarantine_job_id,
    options::quarantine_file_id,
    options::whitelist_id,
    options::extension_list_id,
    options::engine_parameters_id,
    options::profile_id,
    options::scheduler_id,
    options::scan_object,
    options::script,
    options::scan_results_columns,
    options::quarantine_columns,
    options::d,
    options::item,
    options::item_index,
    options::scan_level,
    options::scan_archives,
    options::scan_unwanted,
    options::max_file_size,
    options::max_archive_level,
    options::max_scan_time,
    options::take_action,
    options::scan_mode,
    options::days,
    options::by_event,
    options::by_time,
    options::enabled,
    options::alias,
    options::file_list,
    options::timeout,
    options::package_id,
    options::update_job_id,
    options::keep_packages,
    options::max_update_job_storage_time,
    options::source,
    options::updates_host,
    options::updates_port,
    options::ziza_user_name,
    options::download_block_size,
    options::download_timeout,
    options::time_between_retries,
    options::download_retry_count,
    options::proxy_mode,
    options::proxy_address,
    options::proxy_port,
    options::proxy_authentication,
    options::proxy_user_name,
    options::proxy_password,
    options::updates_source_directory,
    options::disable_until_service_restart,
    options::ignore_whitelist,
};

}  // namespace av_cli
