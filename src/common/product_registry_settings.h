// The product's settings in the registry, one getter per value, and the registry object behind
// them.
//
// Getters read the registry on every call (only the message catalogue's file name is kept, see
// product_names) and have no defaults: a missing value, a wrong type or a wrong size throws the
// registry's application errors (5174, 5175, 5442). The settings of the Linux layer are the one
// exception: a missing one gives its default.
//
// The product key path is fixed once per process by whichever comes first: the service and the
// command-line client call set_product_key_provider with the server key path before their first
// read; otherwise the first getter fixes the client key path, and a later
// set_product_key_provider changes nothing. Any thread may call any function at any time.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/registry_helpers.h"

namespace product_registry_settings {

using registry_helpers::HKEY;

// The registry as the settings see it; tests of other modules may put a fake of their own in its
// place (details::install_registry).
class registry {
public:
    virtual ~registry();
    virtual std::wstring get_string(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) = 0;
    virtual std::wstring get_string_WOW64(const HKEY& root, const std::wstring& key_path,
                                          const std::wstring& value_name) = 0;
    virtual void set_string(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::wstring& value) = 0;
    virtual std::uint32_t get_dword(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) = 0;
    virtual void set_dword(const HKEY& root, const wchar_t* key_path, const wchar_t* value_name,
                           std::uint32_t value) = 0;
    virtual std::vector<std::uint8_t> get_binary(const HKEY& root, const std::wstring& key_path,
                                                 const std::wstring& value_name) = 0;
    virtual void set_binary(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::vector<std::uint8_t>& value) = 0;
    virtual std::time_t get_time_t(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) = 0;
    virtual void set_time_t(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::time_t& value) = 0;
    virtual std::uint64_t get_filetime(const HKEY& root, const std::wstring& key_path,
                                       const std::wstring& value_name) = 0;
    virtual void set_filetime(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                              const std::uint64_t& value) = 0;
    // A text value, or nullopt when it (or its key, or the registry file) does not exist; for the
    // settings with defaults. The default reads the registry file.
    virtual std::optional<std::wstring> find_string(const HKEY& root, const std::wstring& key_path,
                                                    const std::wstring& value_name);
    // A whole number stored as a dword or as decimal text, as registry_helpers::find_number_in_registry
    // gives it.
    virtual std::optional<std::uint64_t> find_number(const HKEY& root, const std::wstring& key_path,
                                                     const std::wstring& value_name);
    // The same for a binary value.
    virtual std::optional<std::vector<std::uint8_t>> find_binary(const HKEY& root, const std::wstring& key_path,
                                                                 const std::wstring& value_name);
    // Several text values of one key, as find_string gives each, in the order of `value_names`.
    // The default reads the registry file once for all of them.
    virtual std::vector<std::optional<std::wstring>> find_strings(const HKEY& root, const std::wstring& key_path,
                                                                  const std::vector<std::wstring>& value_names);
    // The names of a key's values, as registry_helpers::find_value_names_in_registry gives them.
    virtual std::vector<std::wstring> find_value_names(const HKEY& root, const std::wstring& key_path);
};

// Directories and the locale come without trailing '/'.
std::wstring get_install_path();
std::wstring get_ulvo_index_file_path();
std::wstring get_bases_dir();
std::wstring get_logs_dir();
std::wstring get_configs_dir();
std::wstring get_localization_dll_name_from_registry();
// The bases directory joined with "Initial".
std::wstring get_initial_base_package_directory_name();
// The install directory joined with the message catalogue's file name.
std::wstring get_localization_dll_path();
// "ProductLocale" of the suite key.
std::wstring get_product_language();
std::vector<std::uint8_t> get_updates_public_key();
std::time_t get_on_time_update_last_start_time();
// Creates the product key path when it is missing.
void set_on_time_update_last_start_time(std::time_t value);
std::uint32_t get_audit_level();

// Settings of the Linux layer, each with its default for a missing value.
std::wstring get_runtime_dir();      // "/run/ulvo"
std::wstring get_worker_account();   // "ulvo-fetch"
std::wstring get_admin_group();      // "ulvo-admin"
std::wstring get_web_group();        // "www-data"
std::wstring get_syslog_socket();    // "/dev/log"
// The account settings from one read of the registry: each connection of the RPC server needs
// them all. ServiceAccount ("root") is the account the service runs as: a client sends requests
// only to a socket that root, that account or the client's own account serves.
struct account_settings {
    std::wstring runtime_dir;
    std::wstring worker_account;
    std::wstring admin_group;
    std::wstring web_group;
    std::wstring service_account;
};
account_settings get_account_settings();
// Extra CA certificates for the update server; nullopt when none is set.
std::optional<std::wstring> get_trusted_ca_file();
// The second key that package signatures are verified with, as raw point octets (a build from
// source cannot carry the maker's key, so it is a setting). Missing: the program's own built-in
// 33-byte compressed secp256k1 point. A value of another type throws (5175).
std::vector<std::uint8_t> get_builtin_public_key();
// The PEM files of the worker program's publisher check (a build from source cannot carry the
// publisher's certificate): the code-signing CA certificates to trust, and the publisher's own
// certificate. nullopt when unset or empty: then no worker is trusted.
std::optional<std::wstring> get_publisher_ca_file();
std::optional<std::wstring> get_publisher_certificate_file();

// The most bytes a package (or its utility) may have while it downloads or copies: MaxPackageSize
// as a dword or as decimal text, 1 GiB when missing. A value of another type, or one that is not a
// whole number from 1 to 2^64-1, throws 5175 with a text that names the value, so a typo never
// lifts the bound.
inline constexpr std::uint64_t default_max_package_size = std::uint64_t{1} << 30;
std::uint64_t get_max_package_size();

// A value under the product key or the suite key that no program reads there: a look-alike of a
// setting's name (the Kelvin sign for K, a trailing no-break space), a misspelling, or a name
// written on purpose. Its setting, if it stands for one, keeps its default or other value.
struct unread_value {
    std::wstring key_path;
    std::wstring name;     // as the file writes it
    std::wstring nearest;  // the known name it most likely stands for; empty when none is close
};
// Every such value, the product key's first, each key's in the file's order; empty when there are
// none or no registry file. A file that cannot be read throws as the getters do.
std::vector<unread_value> find_unread_values();

// Fixes the product key path for the process unless it is fixed already (then does nothing).
void set_product_key_provider(std::function<std::wstring()> provider);

// Points the modules that cannot ask for these settings themselves at them: the message
// catalogue's path and the product locale (the localization module lies below this layer) and
// the runtime directory of named events. Each is read when it is needed, not now. The programs
// call this at start, after set_product_key_provider and before the first localized text.
void install_setting_providers();

namespace details {

class registry_impl : public registry {
public:
    std::wstring get_string(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) override;
    std::wstring get_string_WOW64(const HKEY& root, const std::wstring& key_path,
                                  const std::wstring& value_name) override;
    void set_string(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                    const std::wstring& value) override;
    std::uint32_t get_dword(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) override;
    void set_dword(const HKEY& root, const wchar_t* key_path, const wchar_t* value_name, std::uint32_t value) override;
    std::vector<std::uint8_t> get_binary(const HKEY& root, const std::wstring& key_path,
                                         const std::wstring& value_name) override;
    void set_binary(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                    const std::vector<std::uint8_t>& value) override;
    std::time_t get_time_t(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) override;
    void set_time_t(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                    const std::time_t& value) override;
    std::uint64_t get_filetime(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name) override;
    void set_filetime(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                      const std::uint64_t& value) override;
};

// The process-wide registry object, created on first use.
std::shared_ptr<registry> get_registry();
// Puts `instance` in place of the registry object unless one exists already (then does nothing).
void install_registry(std::shared_ptr<registry> instance);

}  // namespace details

}  // namespace product_registry_settings
