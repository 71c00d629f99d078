// The values the programs read under the product's registry keys, each with the form it must
// have. product_names gives the programs these names and the registry tool checks what it writes
// against the same table, so a name the programs read is one the tool knows, and no other.
//
// Constants and pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace product_registry_values {

// The product key (its server or client form) or the suite key above it.
enum class key_kind { product, suite };

// How a value is stored and what it holds.
enum class value_form {
    directory,      // text: an absolute path
    file,           // text: an absolute path
    optional_file,  // text: an absolute path, or empty for none
    file_name,      // text: a file's name, without '/'
    text,           // text, not empty
    user_name,      // text: the name of an existing account
    number,         // a dword
    audit_bits,     // a dword from 1 to audit_level_all: the audit events' types that are written
    byte_count,     // a dword or decimal text, at least 1
    seconds,        // an 8-byte time value (seconds since 1970)
    public_key,     // binary: a raw point of the curve, 33 bytes compressed or 65 uncompressed
};

// AuditLevel's bits: 1 errors and audit failures, 2 warnings and audit successes, 4 information.
// 0 writes no event, and a bit above these belongs to no event.
inline constexpr std::uint32_t audit_level_all = 7;

struct value_description {
    const wchar_t* name;
    key_kind key;
    value_form form;
};

inline constexpr value_description install_dir{L"InstallDir", key_kind::product, value_form::directory};
inline constexpr value_description index_path{L"IndexPath", key_kind::product, value_form::file};
inline constexpr value_description text_resources{L"TextResources", key_kind::product, value_form::file_name};
inline constexpr value_description bases_dir{L"BasesDir", key_kind::product, value_form::directory};
inline constexpr value_description logs_dir{L"LogsDir", key_kind::product, value_form::directory};
inline constexpr value_description configs_dir{L"ConfigsDir", key_kind::product, value_form::directory};
inline constexpr value_description updates_public_key{L"updates_public_key", key_kind::product,
                                                      value_form::public_key};
inline constexpr value_description on_time_update_last_start_time{L"OnTimeUpdateLastStartTime", key_kind::product,
                                                                  value_form::seconds};
inline constexpr value_description audit_level{L"AuditLevel", key_kind::product, value_form::audit_bits};
inline constexpr value_description runtime_dir{L"RuntimeDir", key_kind::product, value_form::directory};
inline constexpr value_description worker_account{L"WorkerAccount", key_kind::product, value_form::user_name};
inline constexpr value_description service_account{L"ServiceAccount", key_kind::product, value_form::user_name};
inline constexpr value_description admin_group{L"AdminGroup", key_kind::product, value_form::text};
inline constexpr value_description web_group{L"WebGroup", key_kind::product, value_form::text};
inline constexpr value_description trusted_ca_file{L"TrustedCaFile", key_kind::product, value_form::optional_file};
inline constexpr value_description syslog_socket{L"SyslogSocket", key_kind::product, value_form::file};
inline constexpr value_description builtin_public_key{L"BuiltinPublicKey", key_kind::product,
                                                      value_form::public_key};
inline constexpr value_description publisher_ca_file{L"PublisherCaFile", key_kind::product, value_form::optional_file};
inline constexpr value_description publisher_certificate_file{L"PublisherCertificateFile", key_kind::product,
                                                              value_form::optional_file};
inline constexpr value_description max_package_size{L"MaxPackageSize", key_kind::product, value_form::byte_count};
inline constexpr value_description product_locale{L"ProductLocale", key_kind::suite, value_form::text};

inline constexpr value_description all_values[] = {
    install_dir,     index_path,         text_resources,     bases_dir,         logs_dir,
    configs_dir,     updates_public_key, on_time_update_last_start_time,        audit_level,
    runtime_dir,     worker_account,     admin_group,        web_group,         trusted_ca_file,
    syslog_socket,   builtin_public_key, publisher_ca_file,  publisher_certificate_file,
    max_package_size, service_account, product_locale,
};

// The value of that name under the key, its name compared as the registry compares names
// (platform::registry::same_name); nullptr when the programs read no such value there.
const value_description* find_value(key_kind key, std::wstring_view name);

// Whether `bytes` hold a public key of value_form::public_key: a point of the packages' curve
// (secp256k1) in SEC 1 form, 33 bytes compressed (02 or 03, then X) or 65 uncompressed (04, then
// X and Y), that OpenSSL 3 takes as an EC public key. The service checks its keys with this and
// the registry tool what it writes, so neither accepts what the other refuses.
bool is_public_point(std::span<const std::uint8_t> bytes);

// Whether `bytes` hold a private key in DER form (PKCS#8, or an algorithm's own form such as
// SEC 1's for EC keys), as OpenSSL decodes it: a key file given where a public key belongs.
bool is_der_private_key(std::span<const std::uint8_t> bytes);

// The known name under the key that `name` most likely meant (nearest_name::find_nearest); empty
// when none is close.
std::wstring nearest_known_name(key_kind key, std::wstring_view name);

}  // namespace product_registry_values
