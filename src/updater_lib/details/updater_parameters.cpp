#include "updater_lib/updater_parameters.h"

#include <sstream>

#include "common/base64.h"
#include "common/fs_utils.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updater_lib/details/updater_parameters.h"

using common::app_error;

namespace updater {
namespace {

// The writer's list: each name followed by its value.
class pair_list {
public:
    void add(const wchar_t* name, std::wstring value) {
        items_.emplace_back(name);
        items_.push_back(std::move(value));
    }
    void add(const wchar_t* name, unsigned value) { add(name, std::to_wstring(value)); }
    void add_flag(const wchar_t* name, bool value) { add(name, value ? L"1" : L"0"); }

    std::vector<std::wstring> take() { return std::move(items_); }

private:
    std::vector<std::wstring> items_;
};

}  // namespace

std::wstring update_mode_to_wstring(update_mode mode) {
    switch (mode) {
        case update_mode::client: return L"update_mode_client";
        case update_mode::server: return L"update_mode_server";
    }
    common::throw_application_error(app_error::invalid_update_source, L"update_mode = ", static_cast<unsigned>(mode));
}

std::wstring update_source_to_wstring(update_source_type source) {
    switch (source) {
        case update_source_type::https: return L"https";
        case update_source_type::directory: return L"directory";
    }
    common::throw_application_error(app_error::invalid_update_source, L"update_source = ",
                                    static_cast<std::uint32_t>(source));
}

std::wstring proxy_mode_to_wstring(proxy_mode_type mode) {
    switch (mode) {
        case proxy_mode_type::direct_connection: return L"direct_connection";
        case proxy_mode_type::custom_proxy: return L"custom_proxy";
        case proxy_mode_type::system_proxy: return L"system_proxy";
    }
    common::throw_application_error(app_error::invalid_proxy_mode, L"proxy_mode = ", static_cast<std::uint32_t>(mode));
}

std::wstring to_wstring(const std::vector<std::uint8_t>& bytes) { return base64::base64_encode_wstring(bytes); }

std::vector<std::wstring> serialize_fetchwright_parameters(const fetchwright_parameters& parameters) {
    ULVO_TRACE_SCOPE("updater::serialize_fetchwright_parameters");
    const bool server = parameters.update_mode == update_mode::server;
    const https_parameters& https = parameters.source.https;
    const proxy_parameters& proxy = https.proxy;
    const filesystem_parameters& filesystem = parameters.source.filesystem;

    pair_list list;
    list.add(L"configs_path", parameters.configs_path);
    list.add(L"main_config_name", parameters.main_config_name);
    list.add(L"logs_path", parameters.logs_path);
    list.add(L"update_mode", update_mode_to_wstring(parameters.update_mode));
    list.add(L"update_source", update_source_to_wstring(parameters.source.update_source));
    list.add(L"host_domain_name", https.host_domain_name);
    if (server) list.add(L"host_domain_name_for_utils", https.host_domain_name_for_utils);
    list.add(L"service_port", https.service_port);
    list.add(L"ziza_user_name", https.ziza_user_name);
    list.add(L"block_size", https.block_size);
    list.add(L"file_download_timeout_sec", https.file_download_timeout_sec);
    list.add(L"time_between_retries_sec", https.time_between_retries_sec);
    list.add(L"max_retry_count", https.max_retry_count);
    list.add(L"proxy_mode", proxy_mode_to_wstring(proxy.proxy_mode));
    list.add(L"proxy_address", proxy.proxy_address);
    list.add(L"proxy_port", proxy.proxy_port);
    list.add_flag(L"auth_required", proxy.auth_required);
    list.add(L"proxy_user_name", proxy.proxy_user_name);
    list.add(secret_parameter_name, proxy.proxy_password);
    list.add(L"source_directory", filesystem.source_directory);
    if (server) list.add(L"source_directory_for_utils", filesystem.source_directory_for_utils);
    list.add(L"destination_directory", parameters.destination_directory);
    if (server) list.add(L"destination_directory_for_utils", parameters.destination_directory_for_utils);
    list.add(L"version_of_update_compatibility", parameters.version_of_update_compatibility);
    list.add(L"previous_updates_release_date", parameters.previous_updates_release_date);
    list.add(L"stop_event_name", parameters.stop_event_name);
    list.add(L"update_task_alias", parameters.update_task_alias);
    list.add_flag(L"copy_info_txt", parameters.copy_info_txt);
    list.add(L"public_key_txt", to_wstring(parameters.public_key));
    return list.take();
}

namespace {

// The blanks a wide stream skips before a number (the classic locale's white space).
constexpr const wchar_t* stream_blanks = L" \t\n\v\f\r";

// The stream's own extraction, accepted only when it consumed the whole text. A sign is refused
// first: the stream would take "-1" as the largest unsigned value.
template <class T>
bool convert_whole_text(const std::wstring& text, T& value) {
    const std::size_t first = text.find_first_not_of(stream_blanks);
    if (first != std::wstring::npos && text[first] == L'-') return false;
    std::wistringstream stream(text);
    T converted{};
    stream >> converted;
    if (stream.fail() || !stream.eof()) return false;
    value = converted;
    return true;
}

// Checks the name at `current` and returns its value, leaving `current` on the name.
const std::wstring& value_of(const wchar_t* name, const parameter_position& current, const parameter_position& end) {
    if (current == end) common::throw_application_error(app_error::not_enough_parameters);
    if (*current != name) common::throw_application_error(app_error::unexpected_parameter, L"parameter_name = ", name);
    if (std::next(current) == end) common::throw_application_error(app_error::not_enough_parameters);
    return *std::next(current);
}

template <class T>
void read_number(const wchar_t* name, T& field, parameter_position& current, const parameter_position& end) {
    const std::wstring& text = value_of(name, current, end);
    if (!convert_whole_text(text, field))
        common::throw_application_error(app_error::unexpected_parameter, L"Can't convert ", text);
    current += 2;
}

// The enumeration whose text equals the value exactly; 5382 with `detail_end` after the value.
template <class E, std::size_t N>
void read_enum(const wchar_t* name, E& field, const std::pair<const wchar_t*, E> (&words)[N],
               const wchar_t* detail_end, parameter_position& current, const parameter_position& end) {
    const std::wstring& text = value_of(name, current, end);
    for (const auto& [word, value] : words) {
        if (text == word) {
            field = value;
            current += 2;
            return;
        }
    }
    common::throw_application_error(app_error::unexpected_parameter, L"Can't convert ", text, detail_end);
}

void require_pairs(const std::vector<std::wstring>& items) {
    if (items.empty() || items.size() % 2 != 0)
        common::throw_application_error(app_error::invalid_parameter_strings, L"strings count = ", items.size());
}

void read_logger_pairs(logger_parameters& logger, parameter_position& current, const parameter_position& end) {
    deserialize_item(L"configs_path", logger.configs_path, current, end);
    deserialize_item(L"main_config_name", logger.main_config_name, current, end);
    deserialize_item(L"logs_path", logger.logs_path, current, end);
}

}  // namespace

void deserialize_item(const wchar_t* name, std::wstring& field, parameter_position& current, parameter_position end) {
    field = value_of(name, current, end);
    current += 2;
}

void deserialize_item(const wchar_t* name, std::uint16_t& field, parameter_position& current, parameter_position end) {
    read_number(name, field, current, end);
}

void deserialize_item(const wchar_t* name, std::uint32_t& field, parameter_position& current, parameter_position end) {
    read_number(name, field, current, end);
}

void deserialize_item(const wchar_t* name, bool& field, parameter_position& current, parameter_position end) {
    read_number(name, field, current, end);
}

void deserialize_item(const wchar_t* name, update_mode& field, parameter_position& current, parameter_position end) {
    static constexpr std::pair<const wchar_t*, update_mode> words[] = {{L"update_mode_client", update_mode::client},
                                                                       {L"update_mode_server", update_mode::server}};
    read_enum(name, field, words, L" to enum class 'update_mode'", current, end);
}

void deserialize_item(const wchar_t* name, update_source_type& field, parameter_position& current,
                      parameter_position end) {
    static constexpr std::pair<const wchar_t*, update_source_type> words[] = {
        {L"directory", update_source_type::directory}, {L"https", update_source_type::https}};
    read_enum(name, field, words, L"", current, end);
}

void deserialize_item(const wchar_t* name, proxy_mode_type& field, parameter_position& current,
                      parameter_position end) {
    static constexpr std::pair<const wchar_t*, proxy_mode_type> words[] = {
        {L"custom_proxy", proxy_mode_type::custom_proxy},
        {L"system_proxy", proxy_mode_type::system_proxy},
        {L"direct_connection", proxy_mode_type::direct_connection}};
    read_enum(name, field, words, L"", current, end);
}

void deserialize_item(const wchar_t* name, std::vector<std::uint8_t>& field, parameter_position& current,
                      parameter_position end) {
    field = base64::base64_decode_wstring(value_of(name, current, end));
    current += 2;
}

logger_parameters deserialize_logger_parameters(std::vector<std::wstring>& items) {
    ULVO_TRACE_SCOPE("updater::deserialize_logger_parameters");
    require_pairs(items);
    logger_parameters logger;
    parameter_position current = items.cbegin();
    read_logger_pairs(logger, current, items.cend());
    items.erase(items.cbegin(), current);
    return logger;
}

fetchwright_parameters deserialize_fetchwright_parameters(const std::vector<std::wstring>& items,
                                                         const std::optional<logger_parameters>& logger) {
    ULVO_TRACE_SCOPE("updater::deserialize_fetchwright_parameters");
    require_pairs(items);
    parameter_position current = items.cbegin();
    const parameter_position end = items.cend();

    logger_parameters paths;
    if (logger) {
        paths = *logger;
    } else {
        read_logger_pairs(paths, current, end);
    }
    fetchwright_parameters p;
    p.configs_path = paths.configs_path;
    p.main_config_name = paths.main_config_name;
    p.logs_path = paths.logs_path;

    https_parameters& https = p.source.https;
    proxy_parameters& proxy = https.proxy;
    filesystem_parameters& filesystem = p.source.filesystem;
    deserialize_item(L"update_mode", p.update_mode, current, end);
    const bool server = p.update_mode == update_mode::server;
    deserialize_item(L"update_source", p.source.update_source, current, end);
    deserialize_item(L"host_domain_name", https.host_domain_name, current, end);
    if (server) deserialize_item(L"host_domain_name_for_utils", https.host_domain_name_for_utils, current, end);
    deserialize_item(L"service_port", https.service_port, current, end);
    deserialize_item(L"ziza_user_name", https.ziza_user_name, current, end);
    deserialize_item(L"block_size", https.block_size, current, end);
    deserialize_item(L"file_download_timeout_sec", https.file_download_timeout_sec, current, end);
    deserialize_item(L"time_between_retries_sec", https.time_between_retries_sec, current, end);
    deserialize_item(L"max_retry_count", https.max_retry_count, current, end);
    deserialize_item(L"proxy_mode", proxy.proxy_mode, current, end);
    deserialize_item(L"proxy_address", proxy.proxy_address, current, end);
    deserialize_item(L"proxy_port", proxy.proxy_port, current, end);
    deserialize_item(L"auth_required", proxy.auth_required, current, end);
    deserialize_item(L"proxy_user_name", proxy.proxy_user_name, current, end);
    deserialize_item(secret_parameter_name, proxy.proxy_password, current, end);
    deserialize_item(L"source_directory", filesystem.source_directory, current, end);
    if (server) deserialize_item(L"source_directory_for_utils", filesystem.source_directory_for_utils, current, end);
    deserialize_item(L"destination_directory", p.destination_directory, current, end);
    if (server) deserialize_item(L"destination_directory_for_utils", p.destination_directory_for_utils, current, end);
    deserialize_item(L"version_of_update_compatibility", p.version_of_update_compatibility, current, end);
    deserialize_item(L"previous_updates_release_date", p.previous_updates_release_date, current, end);
    deserialize_item(L"stop_event_name", p.stop_event_name, current, end);
    deserialize_item(L"update_task_alias", p.update_task_alias, current, end);
    deserialize_item(L"copy_info_txt", p.copy_info_txt, current, end);
    deserialize_item(L"public_key_txt", p.public_key, current, end);
    if (current != end)
        common::throw_application_error(app_error::invalid_parameter_strings, L"items left after public_key_txt: ",
                                        end - current);
    return p;
}

void check_parameters(const fetchwright_parameters& parameters) {
    ULVO_TRACE_SCOPE("updater::check_parameters");
    if (parameters.stop_event_name.empty())
        common::throw_application_error(app_error::invalid_stop_event_name, L"Stop event name is empty");
    const auto require_directory = [](const std::wstring& directory) {
        if (!fs_utils::directory_exists(directory))
            common::throw_application_error(app_error::destination_directory_missing, L"Directory name = ", directory);
    };
    require_directory(parameters.destination_directory);
    if (parameters.update_mode == update_mode::server) require_directory(parameters.destination_directory_for_utils);
    if (parameters.source.https.block_size > max_block_size) {
        common::throw_application_error(app_error::buffer_too_big, L"block size = ",
                                        parameters.source.https.block_size);
    }
    if (parameters.public_key.empty())
        common::throw_application_error(app_error::invalid_public_key, L"Public key is empty");
}

}  // namespace updater
