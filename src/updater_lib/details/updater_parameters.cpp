#include "updater_lib/updater_parameters.h"

#include "common/base64.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

namespace updater {
namespace {

common::application_exception application_error(int code) {
    return common::application_exception(common::make_application_error_code(code));
}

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
    ULVO_THROW(application_error(5366), L"update_mode = ", static_cast<unsigned>(mode));
}

std::wstring update_source_to_wstring(update_source_type source) {
    switch (source) {
        case update_source_type::https: return L"https";
        case update_source_type::directory: return L"directory";
    }
    ULVO_THROW(application_error(5366), L"update_source = ", static_cast<std::uint32_t>(source));
}

std::wstring proxy_mode_to_wstring(proxy_mode_type mode) {
    switch (mode) {
        case proxy_mode_type::direct_connection: return L"direct_connection";
        case proxy_mode_type::custom_proxy: return L"custom_proxy";
        case proxy_mode_type::system_proxy: return L"system_proxy";
    }
    ULVO_THROW(application_error(5379), L"proxy_mode = ", static_cast<std::uint32_t>(mode));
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

}  // namespace updater
