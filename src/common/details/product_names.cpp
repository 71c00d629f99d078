/*
 * Supplies the fixed names the program uses: service and file names, registry key paths built from
 * a company and a suite name, and registry value names taken from the product_registry_values
 * table. The localization catalogue name is the only one read at run time. It comes from the
 * registry through product_registry_settings and is cached after the first successful read, under
 * a mutex that all callers share.
 */
#include "common/product_names.h"

#include <memory>
#include <mutex>

#include "common/product_registry_settings.h"
#include "common/product_registry_values.h"
#include "logger/cpplogger.h"

namespace product_names {
namespace {

// The names come from the table the registry tool checks its writes against.
namespace values = product_registry_values;

constexpr const wchar_t* company = L"Orvelle";
constexpr const wchar_t* suite = L"Talvern";

// Builds SOFTWARE\company\suite\component. The Wow6432Node branch depends on is_wow64_process,
// which returns false here, so the plain prefix is the one used.
std::wstring product_key_path(const wchar_t* component) {
    return std::wstring(is_wow64_process() ? L"SOFTWARE\\Wow6432Node\\" : L"SOFTWARE\\") + company + L"\\" + suite +
           L"\\" + component;
}

// The cached catalogue name; empty until a read succeeds.
struct cached_name {
    std::mutex mutex;
    std::shared_ptr<const std::wstring> name;  // guarded by mutex
};

// A function-local static, so the cache exists on first use whatever the order of static
// initialization.
cached_name& localization_dll_name() {
    static cached_name cache;
    return cache;
}

}  // namespace

std::wstring get_service_name() { return L"QELT"; }
std::wstring get_service_display_name() { return L"ulvo"; }
std::wstring get_logger_config_file_name() { return L"ulvo.xml"; }
std::wstring get_database_file_name() { return L"ulvo_config.sqlite3"; }
std::wstring get_initial_directory_name() { return L"Initial"; }

std::wstring get_localization_dll_name() {
    ULVO_TRACE_SCOPE("product_names::get_localization_dll_name");
    cached_name& cache = localization_dll_name();
    {
        const std::lock_guard lock(cache.mutex);
        // A cache hit is copied out while the lock is still held, and a stored pointer is never
        // replaced afterwards.
        if (cache.name) return *cache.name;
    }
    // Read outside the lock; two first callers both read the same text and either copy will do.
    auto name = std::make_shared<const std::wstring>(product_registry_settings::get_localization_dll_name_from_registry());
    const std::lock_guard lock(cache.mutex);
    // Only the first finished read is stored, and a slower caller drops its own copy and returns
    // the stored one. If the registry read throws, nothing is cached and the next call reads
    // again.
    if (!cache.name) cache.name = std::move(name);
    return *cache.name;
}

bool is_wow64_process() { return false; }

std::wstring get_client_registry_key_path() { return product_key_path(L"Client\\Wardline"); }
std::wstring get_server_registry_key_path() { return product_key_path(L"Server\\Basewell"); }
// Built directly rather than through product_key_path, so this path never takes the Wow6432Node
// prefix.
std::wstring get_suite_registry_key_path() { return std::wstring(L"SOFTWARE\\") + company + L"\\" + suite; }

// Each value-name getter returns the name field of its entry in product_registry_values, so these
// names always match that table.
std::wstring get_install_dir_value_name() { return values::install_dir.name; }
std::wstring get_index_path_value_name() { return values::index_path.name; }
std::wstring get_text_resources_value_name() { return values::text_resources.name; }
std::wstring get_bases_dir_value_name() { return values::bases_dir.name; }
std::wstring get_logs_dir_value_name() { return values::logs_dir.name; }
std::wstring get_configs_dir_value_name() { return values::configs_dir.name; }
std::wstring get_updates_public_key_value_name() { return values::updates_public_key.name; }
std::wstring get_on_time_update_last_start_time_value_name() { return values::on_time_update_last_start_time.name; }
std::wstring get_audit_level_value_name() { return values::audit_level.name; }
std::wstring get_product_locale_value_name() { return values::product_locale.name; }

std::wstring get_runtime_dir_value_name() { return values::runtime_dir.name; }
std::wstring get_worker_account_value_name() { return values::worker_account.name; }
std::wstring get_service_account_value_name() { return values::service_account.name; }
std::wstring get_admin_group_value_name() { return values::admin_group.name; }
std::wstring get_web_group_value_name() { return values::web_group.name; }
std::wstring get_trusted_ca_file_value_name() { return values::trusted_ca_file.name; }
std::wstring get_syslog_socket_value_name() { return values::syslog_socket.name; }
std::wstring get_builtin_public_key_value_name() { return values::builtin_public_key.name; }
std::wstring get_publisher_ca_file_value_name() { return values::publisher_ca_file.name; }
std::wstring get_publisher_certificate_file_value_name() { return values::publisher_certificate_file.name; }
std::wstring get_max_package_size_value_name() { return values::max_package_size.name; }

}  // namespace product_names
