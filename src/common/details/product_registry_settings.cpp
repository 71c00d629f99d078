/*
 * Reads and writes the product's settings in the registry. Every read goes through a shared
 * registry object from details::get_registry and a key path from product_key or suite_key. The
 * registry object defaults to registry_impl, which forwards to registry_helpers, but
 * install_registry can replace it; set_product_key_provider can replace the product key path,
 * which otherwise comes from product_names. Both replacements are one-shot and must happen before
 * the first read, because the first use fixes the choice. Getters require a value, fall back to a
 * default, or report an unset optional.
 */
#include "common/product_registry_settings.h"

#include <iterator>
#include <utility>

#include "common/critical_section.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/product_registry_values.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "localization/message_catalogue.h"
#include "localization/message_language.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace product_registry_settings {
namespace {

using registry_helpers::HKEY_LOCAL_MACHINE;

// The public half of the project's own signing key; its private half is kept outside the tree.
constexpr std::uint8_t builtin_public_key[] = {
    0x03, 0xce, 0x81, 0x63, 0xad, 0x21, 0xbd, 0xff, 0x16, 0x4e, 0x0f, 0x01, 0x99, 0x1d, 0x9c, 0xc8, 0xce,
    0xad, 0x0e, 0x7b, 0xdd, 0x51, 0xea, 0x48, 0x30, 0xce, 0x1b, 0x29, 0x75, 0x08, 0xc2, 0xdf, 0x12,
};

// Function-local, so that a getter called during another unit's static initialization finds
// the state already built.
struct process_state {
    // Each flag guards one field. Whichever call reaches a flag first, a getter or its setter,
    // fixes that field for the life of the process.
    sync_helpers::once_flag registry_flag;
    std::shared_ptr<registry> instance;  // written once under registry_flag
    sync_helpers::once_flag product_key_flag;
    std::function<std::wstring()> product_key_provider;  // written once under product_key_flag
    sync_helpers::once_flag suite_key_flag;
    std::function<std::wstring()> suite_key_provider;  // written once under suite_key_flag
};

process_state& state() {
    static process_state s;
    return s;
}

std::wstring product_key() {
    process_state& s = state();
    // Installs the default provider only if set_product_key_provider has not run first; after this
    // call, that setter has no effect.
    s.product_key_flag.call([&] { s.product_key_provider = product_names::get_client_registry_key_path; });
    return s.product_key_provider();
}

std::wstring suite_key() {
    process_state& s = state();
    // This is the only place in this file that sets the suite provider, so the suite key is always
    // product_names' suite path.
    s.suite_key_flag.call([&] { s.suite_key_provider = product_names::get_suite_registry_key_path; });
    return s.suite_key_provider();
}

// Reads a required string from the product key; what a missing value does is up to the registry's
// get_string.
std::wstring product_string(const std::wstring& value_name) {
    return details::get_registry()->get_string(HKEY_LOCAL_MACHINE, product_key(), value_name);
}

// Trailing slashes are removed, so "/opt/x/" and "/opt/x" both come back as "/opt/x".
std::wstring product_directory(const std::wstring& value_name) {
    return path_helpers::trim_last_slash(product_string(value_name));
}

// A missing value gives fallback, but a value that is present and empty comes back empty; only
// optional_file_setting treats empty as unset.
std::wstring product_setting(const std::wstring& value_name, const wchar_t* fallback) {
    const auto found = details::get_registry()->find_string(HKEY_LOCAL_MACHINE, product_key(), value_name);
    return found ? *found : std::wstring(fallback);
}

// A file setting without default: an empty text counts as unset.
std::optional<std::wstring> optional_file_setting(const std::wstring& value_name) {
    auto found = details::get_registry()->find_string(HKEY_LOCAL_MACHINE, product_key(), value_name);
    if (found && found->empty()) found.reset();
    return found;
}

constexpr const wchar_t* default_runtime_dir = L"/run/ulvo";
constexpr const wchar_t* default_worker_account = L"ulvo-fetch";
constexpr const wchar_t* default_admin_group = L"ulvo-admin";
constexpr const wchar_t* default_web_group = L"www-data";
constexpr const wchar_t* default_service_account = L"root";

std::wstring runtime_dir_or_default(const std::optional<std::wstring>& found) {
    // A missing value takes the default, which has no trailing slash. An empty value, or one made
    // of slashes only, is replaced below: "/" survives trimming as "/", "" stays empty, and
    // neither contains a non-slash character.
    const std::wstring value = path_helpers::trim_last_slash(found ? *found : std::wstring(default_runtime_dir));
    // The events directory and the service's files must never land in the file-system root.
    if (value.find_first_not_of(L'/') == std::wstring::npos) {
        ULVO_LOG(debug) << L"RuntimeDir '" << value << L"' names no directory; using " << default_runtime_dir;
        return default_runtime_dir;
    }
    return value;
}

}  // namespace

registry::~registry() = default;

// The lookups on registry forward to registry_helpers and report a missing value as an empty
// optional; the getters on registry_impl return a plain value instead.
std::optional<std::wstring> registry::find_string(const HKEY& root, const std::wstring& key_path,
                                                  const std::wstring& value_name) {
    return registry_helpers::find_string_in_registry(root, key_path, value_name);
}

std::vector<std::optional<std::wstring>> registry::find_strings(const HKEY& root, const std::wstring& key_path,
                                                               const std::vector<std::wstring>& value_names) {
    return registry_helpers::find_strings_in_registry(root, key_path, value_names);
}

std::optional<std::uint64_t> registry::find_number(const HKEY& root, const std::wstring& key_path,
                                                   const std::wstring& value_name) {
    return registry_helpers::find_number_in_registry(root, key_path, value_name);
}

std::optional<std::vector<std::uint8_t>> registry::find_binary(const HKEY& root, const std::wstring& key_path,
                                                               const std::wstring& value_name) {
    return registry_helpers::find_binary_in_registry(root, key_path, value_name);
}

std::vector<std::wstring> registry::find_value_names(const HKEY& root, const std::wstring& key_path) {
    return registry_helpers::find_value_names_in_registry(root, key_path);
}

// Collects the value names under the product and suite keys that product_registry_values does not
// know for that key kind. Each is paired with the nearest known name so that an unknown setting
// can be reported.
std::vector<unread_value> find_unread_values() {
    ULVO_TRACE_SCOPE("product_registry_settings::find_unread_values");
    namespace values = product_registry_values;
    std::vector<unread_value> unread;
    // Both key paths are resolved once here, so if no product key provider was set before, this
    // call fixes the default one.
    const std::pair<std::wstring, values::key_kind> keys[] = {{product_key(), values::key_kind::product},
                                                              {suite_key(), values::key_kind::suite}};
    for (const auto& [key_path, kind] : keys) {
        for (std::wstring& name : details::get_registry()->find_value_names(HKEY_LOCAL_MACHINE, key_path)) {
            // Known names are skipped; every other name is listed, whatever its value.
            if (values::find_value(kind, name) != nullptr) continue;
            std::wstring nearest = values::nearest_known_name(kind, name);
            unread.push_back({key_path, std::move(name), std::move(nearest)});
        }
    }
    return unread;
}

std::wstring get_install_path() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_install_path");
    return product_directory(product_names::get_install_dir_value_name());
}

std::wstring get_ulvo_index_file_path() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_ulvo_index_file_path");
    return product_directory(product_names::get_index_path_value_name());
}

std::wstring get_bases_dir() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_bases_dir");
    return product_directory(product_names::get_bases_dir_value_name());
}

std::wstring get_logs_dir() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_logs_dir");
    return product_directory(product_names::get_logs_dir_value_name());
}

std::wstring get_configs_dir() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_configs_dir");
    return product_directory(product_names::get_configs_dir_value_name());
}

std::wstring get_localization_dll_name_from_registry() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_localization_dll_name_from_registry");
    return product_string(product_names::get_text_resources_value_name());
}

std::wstring get_initial_base_package_directory_name() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_initial_base_package_directory_name");
    // For example, a bases directory stored as "/var/b/" is trimmed to "/var/b" and joined as
    // "/var/b/Initial".
    return path_helpers::concatenate_paths(get_bases_dir(), product_names::get_initial_directory_name());
}

std::wstring get_localization_dll_path() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_localization_dll_path");
    // Joins the install path with the catalogue name; product_names reads that name from the
    // registry once and then caches it.
    return path_helpers::concatenate_paths(get_install_path(), product_names::get_localization_dll_name());
}

std::wstring get_product_language() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_product_language");
    // Read from the suite key through the WOW64 variant of get_string, with trailing slashes
    // trimmed as for directories.
    return path_helpers::trim_last_slash(details::get_registry()->get_string_WOW64(
        HKEY_LOCAL_MACHINE, suite_key(), product_names::get_product_locale_value_name()));
}

std::vector<std::uint8_t> get_updates_public_key() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_updates_public_key");
    // A required binary value; unlike get_builtin_public_key, there is no built-in fallback here.
    return details::get_registry()->get_binary(HKEY_LOCAL_MACHINE, product_key(),
                                               product_names::get_updates_public_key_value_name());
}

std::time_t get_on_time_update_last_start_time() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_on_time_update_last_start_time");
    return details::get_registry()->get_time_t(HKEY_LOCAL_MACHINE, product_key(),
                                               product_names::get_on_time_update_last_start_time_value_name());
}

void set_on_time_update_last_start_time(std::time_t value) {
    ULVO_TRACE_SCOPE("product_registry_settings::set_on_time_update_last_start_time");
    // Writes the same value that get_on_time_update_last_start_time reads.
    details::get_registry()->set_time_t(HKEY_LOCAL_MACHINE, product_key(),
                                        product_names::get_on_time_update_last_start_time_value_name(), value);
}

std::uint32_t get_audit_level() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_audit_level");
    return details::get_registry()->get_dword(HKEY_LOCAL_MACHINE, product_key(),
                                              product_names::get_audit_level_value_name());
}

std::wstring get_runtime_dir() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_runtime_dir");
    // Uses find_string rather than get_string, so a missing value falls back to the default
    // directory instead of failing.
    return runtime_dir_or_default(details::get_registry()->find_string(HKEY_LOCAL_MACHINE, product_key(),
                                                                       product_names::get_runtime_dir_value_name()));
}

std::wstring get_worker_account() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_worker_account");
    return product_setting(product_names::get_worker_account_value_name(), default_worker_account);
}

std::wstring get_admin_group() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_admin_group");
    return product_setting(product_names::get_admin_group_value_name(), default_admin_group);
}

std::wstring get_web_group() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_web_group");
    return product_setting(product_names::get_web_group_value_name(), default_web_group);
}

account_settings get_account_settings() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_account_settings");
    // One call fetches all five values. found.at(i) must follow this list's order, and at throws
    // if fewer results come back than names were asked for.
    const std::vector<std::optional<std::wstring>> found = details::get_registry()->find_strings(
        HKEY_LOCAL_MACHINE, product_key(),
        {product_names::get_runtime_dir_value_name(), product_names::get_worker_account_value_name(),
         product_names::get_admin_group_value_name(), product_names::get_web_group_value_name(),
         product_names::get_service_account_value_name()});
    account_settings settings;
    settings.runtime_dir = runtime_dir_or_default(found.at(0));
    settings.worker_account = found.at(1).value_or(default_worker_account);
    settings.admin_group = found.at(2).value_or(default_admin_group);
    settings.web_group = found.at(3).value_or(default_web_group);
    // The service account default is applied only here; no other getter in this file reads that
    // value.
    settings.service_account = found.at(4).value_or(default_service_account);
    return settings;
}

std::wstring get_syslog_socket() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_syslog_socket");
    // A missing value gives the usual local syslog socket path; an empty one is returned empty.
    return product_setting(product_names::get_syslog_socket_value_name(), L"/dev/log");
}

std::optional<std::wstring> get_trusted_ca_file() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_trusted_ca_file");
    return optional_file_setting(product_names::get_trusted_ca_file_value_name());
}

std::optional<std::wstring> get_publisher_ca_file() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_publisher_ca_file");
    return optional_file_setting(product_names::get_publisher_ca_file_value_name());
}

std::optional<std::wstring> get_publisher_certificate_file() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_publisher_certificate_file");
    return optional_file_setting(product_names::get_publisher_certificate_file_value_name());
}

std::vector<std::uint8_t> get_builtin_public_key() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_builtin_public_key");
    auto found = details::get_registry()->find_binary(HKEY_LOCAL_MACHINE, product_key(),
                                                      product_names::get_builtin_public_key_value_name());
    // A registry value that is present, even an empty one, replaces the built-in key; only a
    // missing value falls back to the bytes in builtin_public_key.
    if (found) return std::move(*found);
    return {std::begin(builtin_public_key), std::end(builtin_public_key)};
}

std::uint64_t get_max_package_size() {
    ULVO_TRACE_SCOPE("product_registry_settings::get_max_package_size");
    const std::wstring name = product_names::get_max_package_size_value_name();
    const std::optional<std::uint64_t> found =
        details::get_registry()->find_number(HKEY_LOCAL_MACHINE, product_key(), name);
    // A missing value gives default_max_package_size. A value of 0 throws
    // registry_value_type_invalid with a message naming the value, and any other number is
    // returned as a count of bytes.
    if (!found) return default_max_package_size;
    if (*found == 0) {
        ULVO_THROW(common::application_exception(
            common::make_error_code(app_error::registry_value_type_invalid),
            "The value \"" + string_conversion::wide_to_utf8(name) + "\" is 0; expected a number of bytes from 1."));
    }
    return *found;
}

void set_product_key_provider(std::function<std::wstring()> provider) {
    ULVO_TRACE_SCOPE("product_registry_settings::set_product_key_provider");
    process_state& s = state();
    // Takes effect only if no product key has been read yet; once product_key has run, the flag is
    // spent and this provider is dropped.
    s.product_key_flag.call([&] { s.product_key_provider = std::move(provider); });
}

// The providers are callbacks, so each later use by localization or sync_helpers reads the
// registry again; the catalogue path is converted to UTF-8 on every call.
void install_setting_providers() {
    ULVO_TRACE_SCOPE("product_registry_settings::install_setting_providers");
    localization::set_catalogue_path_provider(
        [] { return string_conversion::wide_to_utf8(get_localization_dll_path()); });
    localization::set_product_locale_provider(get_product_language);
    sync_helpers::set_runtime_directory_provider(get_runtime_dir);
}

namespace details {

std::wstring registry_impl::get_string(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) {
    return registry_helpers::get_string_from_registry(root, key_path, value_name);
}

std::wstring registry_impl::get_string_WOW64(const HKEY& root, const std::wstring& key_path,
                                             const std::wstring& value_name) {
    return registry_helpers::get_string_from_registry_WOW64(root, key_path, value_name);
}

void registry_impl::set_string(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                               const std::wstring& value) {
    registry_helpers::set_string_to_registry(root, key_path, value_name, value);
}

std::uint32_t registry_impl::get_dword(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) {
    return registry_helpers::get_dword_from_registry(root, key_path, value_name);
}

void registry_impl::set_dword(const HKEY& root, const wchar_t* key_path, const wchar_t* value_name,
                              std::uint32_t value) {
    registry_helpers::set_dword_to_registry(root, key_path, value_name, value);
}

std::vector<std::uint8_t> registry_impl::get_binary(const HKEY& root, const std::wstring& key_path,
                                                    const std::wstring& value_name) {
    return registry_helpers::get_binary_from_registry(root, key_path, value_name);
}

void registry_impl::set_binary(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                               const std::vector<std::uint8_t>& value) {
    registry_helpers::set_binary_to_registry(root, key_path, value_name, value);
}

std::time_t registry_impl::get_time_t(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) {
    return registry_helpers::get_pod_from_registry<std::time_t>(root, key_path, value_name);
}

void registry_impl::set_time_t(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                               const std::time_t& value) {
    registry_helpers::set_time_t_to_registry(root, key_path, value_name, value);
}

std::uint64_t registry_impl::get_filetime(const HKEY& root, const std::wstring& key_path,
                                          const std::wstring& value_name) {
    return registry_helpers::get_filetime_from_registry(root, key_path, value_name);
}

void registry_impl::set_filetime(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                                 const std::uint64_t& value) {
    registry_helpers::set_filetime_to_registry(root, key_path, value_name, value);
}

std::shared_ptr<registry> get_registry() {
    process_state& s = state();
    // Creates a registry_impl on the first call unless install_registry ran first; every caller
    // then shares that same object.
    s.registry_flag.call([&] { s.instance = std::make_shared<registry_impl>(); });
    return s.instance;
}

void install_registry(std::shared_ptr<registry> instance) {
    process_state& s = state();
    // Ignored if get_registry or an earlier install_registry has already used the flag, so a
    // replacement must be installed before the first read.
    s.registry_flag.call([&] { s.instance = std::move(instance); });
}

}  // namespace details

}  // namespace product_registry_settings
