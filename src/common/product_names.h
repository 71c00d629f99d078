// The product's fixed names: registry key paths and value names, the service name and the file
// names of the logger settings, the update database and the initial package directory.
//
// All functions may be called from any thread.
#pragma once

#include <string>

namespace product_names {

// "QELT": the name of the service's lock and status files in the runtime directory
std::wstring get_service_name();
// "ulvo": the service as administrators know it (the systemd unit), for every text they read
std::wstring get_service_display_name();
// "ulvo.xml", in the configuration directory
std::wstring get_logger_config_file_name();
// "ulvo_config.sqlite3", in the configuration directory
std::wstring get_database_file_name();
// "Initial", in the bases directory
std::wstring get_initial_directory_name();

// The message catalogue's file name (the value "TextResources"), read once: the first read that
// succeeds is kept for the life of the process, a failed read is not and raises the registry's
// error. Safe when two threads make the first call together.
std::wstring get_localization_dll_name();

// Always false: there is one registry view here.
bool is_wow64_process();

// "SOFTWARE\Orvelle\Talvern\Client\Wardline", the product key of the client form (the default).
std::wstring get_client_registry_key_path();
// "SOFTWARE\Orvelle\Talvern\Server\Basewell", chosen by the service and its command-line client.
std::wstring get_server_registry_key_path();
// "SOFTWARE\Orvelle\Talvern", the suite key that holds "ProductLocale".
std::wstring get_suite_registry_key_path();

// Value names of the product key (the names of product_registry_values.h).
std::wstring get_install_dir_value_name();           // "InstallDir"
std::wstring get_index_path_value_name();            // "IndexPath"
std::wstring get_text_resources_value_name();        // "TextResources"
std::wstring get_bases_dir_value_name();             // "BasesDir"
std::wstring get_logs_dir_value_name();              // "LogsDir"
std::wstring get_configs_dir_value_name();           // "ConfigsDir"
std::wstring get_updates_public_key_value_name();    // "updates_public_key"
std::wstring get_on_time_update_last_start_time_value_name();  // "OnTimeUpdateLastStartTime"
std::wstring get_audit_level_value_name();           // "AuditLevel"
// Value name of the suite key.
std::wstring get_product_locale_value_name();        // "ProductLocale"

// Value names of the settings of the Linux layer, under the product key.
std::wstring get_runtime_dir_value_name();           // "RuntimeDir"
std::wstring get_worker_account_value_name();        // "WorkerAccount"
std::wstring get_service_account_value_name();       // "ServiceAccount"
std::wstring get_admin_group_value_name();           // "AdminGroup"
std::wstring get_web_group_value_name();             // "WebGroup"
std::wstring get_trusted_ca_file_value_name();       // "TrustedCaFile"
std::wstring get_syslog_socket_value_name();         // "SyslogSocket"
std::wstring get_builtin_public_key_value_name();    // "BuiltinPublicKey"
std::wstring get_publisher_ca_file_value_name();     // "PublisherCaFile"
std::wstring get_publisher_certificate_file_value_name();  // "PublisherCertificateFile"
std::wstring get_max_package_size_value_name();      // "MaxPackageSize"

}  // namespace product_names
