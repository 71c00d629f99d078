// What one worker run needs, as the service hands it to the worker: the update source, the
// start-parameter record and the writer of its name-value list.
//
// The service fills `fetchwright_parameters` and writes it with serialize_fetchwright_parameters;
// the worker reads the same list back into the same record, strictly in the writer's order (the
// reader belongs to the worker). The list holds the proxy password in clear, since the worker
// needs it: whoever logs or shows the list must mask that value.
//
// Plain values and pure functions: any thread may call any function. Failures are application
// errors thrown through the exception thrower.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

enum class update_source_type : std::uint32_t { https = 0, directory = 1 };

enum class proxy_mode_type : std::uint32_t { direct_connection = 0, custom_proxy = 1, system_proxy = 2 };

// The service always runs the worker in server mode; client mode leaves out the three
// "_for_utils" pairs.
enum class update_mode : std::uint8_t { client = 0, server = 1 };

struct proxy_parameters {
    proxy_mode_type proxy_mode = proxy_mode_type::direct_connection;
    std::wstring proxy_address;
    std::uint16_t proxy_port = 0;
    bool auth_required = false;
    std::wstring proxy_user_name;
    std::wstring proxy_password;

    bool operator==(const proxy_parameters&) const = default;
};

// The largest block size a run accepts (256 MiB): the worker refuses a larger one before it
// fetches anything, and the service refuses to store one.
inline constexpr std::uint32_t max_block_size = 268435456;

struct https_parameters {
    std::wstring host_domain_name;
    std::wstring host_domain_name_for_utils;
    std::uint16_t service_port = 0;
    std::wstring ziza_user_name;
    std::uint32_t block_size = 0;
    std::uint16_t file_download_timeout_sec = 0;
    std::uint16_t time_between_retries_sec = 0;
    std::uint16_t max_retry_count = 0;
    proxy_parameters proxy;

    bool operator==(const https_parameters&) const = default;
};

struct filesystem_parameters {
    std::wstring source_directory;
    std::wstring source_directory_for_utils;

    bool operator==(const filesystem_parameters&) const = default;
};

// Both parts are always present and always written; `update_source` picks the one the worker uses.
struct update_source_parameters {
    update_source_type update_source = update_source_type::https;
    https_parameters https;
    filesystem_parameters filesystem;

    bool operator==(const update_source_parameters&) const = default;
};

struct fetchwright_parameters {
    std::wstring configs_path;
    std::wstring main_config_name;
    std::wstring logs_path;
    update_source_parameters source;
    updater::update_mode update_mode = updater::update_mode::server;
    std::wstring destination_directory;
    std::wstring destination_directory_for_utils;
    std::uint32_t version_of_update_compatibility = 0;
    // The newest release the service stores (empty while it stores none): nothing not later is fetched.
    std::wstring previous_updates_release_date;
    std::wstring stop_event_name;
    std::wstring update_task_alias;
    bool copy_info_txt = false;
    // The verification key's point octets; written as Base64.
    std::vector<std::uint8_t> public_key;

    bool operator==(const fetchwright_parameters&) const = default;
};

// The name of the pair whose value must never be logged or shown.
inline constexpr const wchar_t* secret_parameter_name = L"proxy_password";
// The pairs that name the directories the worker writes. The service's staging directories are
// named so that no other process of the worker account finds them, so no log shows these either.
inline constexpr const wchar_t* destination_parameter_name = L"destination_directory";
inline constexpr const wchar_t* utils_destination_parameter_name = L"destination_directory_for_utils";

// Name, value, name, value, ... in the one order the worker accepts: 29 pairs in server mode, 26
// in client mode (without "host_domain_name_for_utils", "source_directory_for_utils" and
// "destination_directory_for_utils"). Numbers in plain decimal, flags "0" or "1", enumerations as
// their texts, the key as Base64; texts unchanged, empty ones included. An enumeration outside
// its values throws as its *_to_wstring does, before anything is returned.
std::vector<std::wstring> serialize_fetchwright_parameters(const fetchwright_parameters& parameters);

// "update_mode_client", "update_mode_server"; another value: 5366 (detail "update_mode = " N).
std::wstring update_mode_to_wstring(update_mode mode);
// "https", "directory"; another value: 5366 (detail "update_source = " N).
std::wstring update_source_to_wstring(update_source_type source);
// "direct_connection", "custom_proxy", "system_proxy"; another value: 5379 (detail "proxy_mode = " N).
std::wstring proxy_mode_to_wstring(proxy_mode_type mode);
// The Base64 text of the bytes.
std::wstring to_wstring(const std::vector<std::uint8_t>& bytes);

}  // namespace updater
