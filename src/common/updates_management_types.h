// The records the update service keeps in its database and passes over RPC.
//
// Each table row is a tuple whose elements are the table's columns in order (the comments name
// them; the names are the column names). The two id tables are structs, since as tuples their
// types would be the same and the row type alone must select its table. Enumerations are held in
// 32 bits.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace management::updates {

enum class package_status_t : std::uint32_t { accepted = 0, temporary = 1 };
enum class task_state_t : std::uint32_t { queued = 0, running = 1, completed = 2, canceled = 3, failed = 4 };
enum class task_type_t : std::uint32_t { update = 0, rollback = 1 };
enum class update_source_t : std::uint32_t { https = 0, directory = 1 };
enum class proxy_mode_t : std::uint32_t { direct_connection = 0, custom_settings = 1, system_proxy = 2 };
enum class auto_update_state_t : std::uint32_t { off = 0, on = 1 };

// id, update_version_string, package_file_path, package_registration_time (time_t seconds),
// package_status, package_version_string
using update_package_info_t =
    std::tuple<std::int64_t, std::wstring, std::wstring, std::int64_t, package_status_t, std::wstring>;

// id (the package's id), util_file_path, tag
using update_util_info_t = std::tuple<std::int64_t, std::wstring, std::uint32_t>;

// id, package_id, license_expiration_date, engine_date, engine_version
using engine_info_t = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::wstring>;

// id, task_state, task_start_time, task_finish_time (time_t seconds, 0 while not set), task_type
using task_info_t = std::tuple<std::int64_t, task_state_t, std::int64_t, std::int64_t, task_type_t>;

// host, port, ziza_user_name, download_block_size, download_timeout, time_between_retries,
// download_retry_count, proxy_mode, proxy_address, proxy_port, proxy_authentication,
// proxy_user_name, proxy_password (stored as Base64 of its UTF-16LE units; a secret)
using https_downloader_parameters_t =
    std::tuple<std::wstring, std::uint16_t, std::wstring, std::uint32_t, std::uint16_t, std::uint16_t,
               std::uint16_t, proxy_mode_t, std::wstring, std::uint16_t, bool, std::wstring, std::wstring>;

// updates_source_directory
using filesystem_downloader_parameters_t = std::tuple<std::wstring>;

// id, update_source, https_downloader_parameters, filesystem_downloader_parameters, alias,
// predefined
using update_source_parameters_t = std::tuple<std::int64_t, update_source_t, https_downloader_parameters_t,
                                              filesystem_downloader_parameters_t, std::wstring, bool>;

// id, number_of_updates_to_keep, max_task_info_storage_time_days, auto_update_state
using update_settings_t = std::tuple<std::int64_t, std::uint32_t, std::uint32_t, auto_update_state_t>;

// id, cron_string, schedule_alias, source_parameters_alias, predefined
using schedule_item_t = std::tuple<std::int64_t, std::wstring, std::wstring, std::wstring, bool>;

// Named access to the row columns: `field::proxy_password(field::https_downloader_parameters(source))`
// in place of counting tuple positions. Each name takes only the row types that have that column, so
// a wrong row does not compile; it yields a reference of the row's constness.
namespace field {
namespace details {

template <std::size_t Index, class Row>
struct column {
    template <class Argument>
        requires std::is_same_v<std::remove_cvref_t<Argument>, Row>
    constexpr decltype(auto) operator()(Argument&& row) const noexcept {
        return std::get<Index>(std::forward<Argument>(row));
    }
};

template <class... Columns>
struct columns : Columns... {
    using Columns::operator()...;
};

}  // namespace details

template <std::size_t Index, class Row>
using column = details::column<Index, Row>;

inline constexpr details::columns<column<0, update_package_info_t>, column<0, update_util_info_t>,
                                  column<0, engine_info_t>, column<0, task_info_t>,
                                  column<0, update_source_parameters_t>, column<0, update_settings_t>,
                                  column<0, schedule_item_t>>
    id{};

inline constexpr column<1, update_package_info_t> update_version_string{};
inline constexpr column<2, update_package_info_t> package_file_path{};
inline constexpr column<3, update_package_info_t> package_registration_time{};
inline constexpr column<4, update_package_info_t> package_status{};
inline constexpr column<5, update_package_info_t> package_version_string{};

inline constexpr column<1, update_util_info_t> util_file_path{};
inline constexpr column<2, update_util_info_t> tag{};

inline constexpr column<1, engine_info_t> package_id{};
inline constexpr column<2, engine_info_t> license_expiration_date{};
inline constexpr column<3, engine_info_t> engine_date{};
inline constexpr column<4, engine_info_t> engine_version{};

inline constexpr column<1, task_info_t> task_state{};
inline constexpr column<2, task_info_t> task_start_time{};
inline constexpr column<3, task_info_t> task_finish_time{};
inline constexpr column<4, task_info_t> task_type{};

inline constexpr column<0, https_downloader_parameters_t> host{};
inline constexpr column<1, https_downloader_parameters_t> port{};
inline constexpr column<2, https_downloader_parameters_t> ziza_user_name{};
inline constexpr column<3, https_downloader_parameters_t> download_block_size{};
inline constexpr column<4, https_downloader_parameters_t> download_timeout{};
inline constexpr column<5, https_downloader_parameters_t> time_between_retries{};
inline constexpr column<6, https_downloader_parameters_t> download_retry_count{};
inline constexpr column<7, https_downloader_parameters_t> proxy_mode{};
inline constexpr column<8, https_downloader_parameters_t> proxy_address{};
inline constexpr column<9, https_downloader_parameters_t> proxy_port{};
inline constexpr column<10, https_downloader_parameters_t> proxy_authentication{};
inline constexpr column<11, https_downloader_parameters_t> proxy_user_name{};
inline constexpr column<12, https_downloader_parameters_t> proxy_password{};

inline constexpr column<0, filesystem_downloader_parameters_t> updates_source_directory{};

inline constexpr column<1, update_source_parameters_t> update_source{};
inline constexpr column<2, update_source_parameters_t> https_downloader_parameters{};
inline constexpr column<3, update_source_parameters_t> filesystem_downloader_parameters{};
inline constexpr column<4, update_source_parameters_t> alias{};
inline constexpr details::columns<column<5, update_source_parameters_t>, column<4, schedule_item_t>> predefined{};

inline constexpr column<1, update_settings_t> number_of_updates_to_keep{};
inline constexpr column<2, update_settings_t> max_task_info_storage_time_days{};
inline constexpr column<3, update_settings_t> auto_update_state{};

inline constexpr column<1, schedule_item_t> cron_string{};
inline constexpr column<2, schedule_item_t> schedule_alias{};
inline constexpr column<3, schedule_item_t> source_parameters_alias{};

}  // namespace field

// The engine information a check returns; fills the last three columns of an engine_info_t.
struct scanner_info_t {
    std::int64_t license_expiration_date = 0;
    std::int64_t engine_date = 0;
    std::wstring engine_version;
    bool operator==(const scanner_info_t&) const = default;
};

namespace details {

struct internal_initial_package_id_t {
    std::int64_t id = 0;
    std::int64_t initial_update_id = 0;
    bool operator==(const internal_initial_package_id_t&) const = default;
};

struct internal_current_package_id_t {
    std::int64_t id = 0;
    std::int64_t current_update_id = 0;
    bool operator==(const internal_current_package_id_t&) const = default;
};

}  // namespace details
}  // namespace management::updates
