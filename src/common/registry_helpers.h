// Single registry values: read and written under a root, a key path and a value name.
//
// The registry is the one file of platform/registry_store.h (ULVO_REGISTRY, else
// /etc/ulvo/registry.reg). Reads never create anything and have no defaults: a missing value, a
// wrong type or a wrong size throws common::application_exception (5174, 5175, 5442). Writes
// create the key path on demand, one key level per step, so keys made before a failing step
// stay; they fail with 5176, 5177 or 5178. A corrupt file is never read from or written to.
// Sizes follow the registry's own rules: a text takes (UTF-16 units + 1) x 2 bytes.
//
// The functions keep no state and may be called from any thread and any process at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/handle_holder.h"

namespace registry_helpers {

// A key: a root or a key opened by open_or_create_key. Key objects are in memory, so closing
// one cannot fail.
struct key_object;
using HKEY = key_object*;

// The one root of the registry file. Any other root names nothing: reads give 5174 with error
// code 6, writes 5177.
extern const HKEY HKEY_LOCAL_MACHINE;

using key_holder = generic_handle_holder<HKEY, 0, all_bits_set>;

// Text (REG_SZ, or REG_EXPAND_SZ without expansion), up to its first null. 5174 when missing or
// longer than 32767 UTF-16 units with the terminator; 5175 for any other type.
std::wstring get_string_from_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name);
// The same without the size limit, as the 64-bit view is read (there is one view here).
std::wstring get_string_from_registry_WOW64(const HKEY& root, const std::wstring& key_path,
                                            const std::wstring& value_name);
void set_string_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::wstring& value);

// REG_DWORD. 5174 when missing or longer than 4 bytes (whatever its type), 5175 for another type.
std::uint32_t get_dword_from_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name);
// REQUIRES: value points to the number. 5176 for a null key path.
void set_value_to_registry(const HKEY& root, const wchar_t* key_path, const wchar_t* value_name,
                           const std::uint32_t* value);
void set_dword_to_registry(const HKEY& root, const wchar_t* key_path, const wchar_t* value_name, std::uint32_t value);

// REG_BINARY, possibly empty. 5174 when missing, 5175 for another type.
std::vector<std::uint8_t> get_binary_from_registry(const HKEY& root, const std::wstring& key_path,
                                                   const std::wstring& value_name);
void set_binary_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::vector<std::uint8_t>& value);

// An 8-byte value stored as REG_BINARY in memory order (little-endian): std::time_t (seconds) or a
// FILETIME (std::uint64_t, 100-ns units since 1601). 5442 when the stored size is not 8.
template <class T>
T get_pod_from_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name);
template <class T>
void set_pod_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                         const T& value);
extern template std::time_t get_pod_from_registry<std::time_t>(const HKEY&, const std::wstring&, const std::wstring&);
extern template std::uint64_t get_pod_from_registry<std::uint64_t>(const HKEY&, const std::wstring&,
                                                                   const std::wstring&);
extern template void set_pod_to_registry<std::time_t>(const HKEY&, const std::wstring&, const std::wstring&,
                                                      const std::time_t&);
extern template void set_pod_to_registry<std::uint64_t>(const HKEY&, const std::wstring&, const std::wstring&,
                                                        const std::uint64_t&);

void set_time_t_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                            const std::time_t& value);
void set_filetime_to_registry(const HKEY& root, const std::wstring& key_path, const std::wstring& value_name,
                              const std::uint64_t& value);
std::uint64_t get_filetime_from_registry(const HKEY& root, const std::wstring& key_path,
                                         const std::wstring& value_name);

// Opens the key, creating each missing level of its path (A, then A\B, then A\B\C). 5176 for a
// null or empty path, or a missing key whose path has one level only; 5177 "key: <prefix>" when
// a level cannot be created.
key_holder open_or_create_key(const HKEY& root, const wchar_t* key_path);

// A text value when it exists; nullopt when it, its key or the registry file is missing. Any
// other failure throws as get_string_from_registry does. For the few settings that have a
// default.
std::optional<std::wstring> find_string_in_registry(const HKEY& root, const std::wstring& key_path,
                                                    const std::wstring& value_name);
// Several text values of one key from one read of the registry file, in the order of
// `value_names`; each as find_string_in_registry gives it.
std::vector<std::optional<std::wstring>> find_strings_in_registry(const HKEY& root, const std::wstring& key_path,
                                                                  const std::vector<std::wstring>& value_names);
// A whole number from 0 to 2^64-1 stored as REG_DWORD or as decimal text (REG_SZ or REG_EXPAND_SZ,
// digits only); nullopt when it, its key or the registry file is missing. Any other type, a dword
// of another size than 4 bytes or a text that is no such number throws 5175, with a text that
// names the value, the registry file and what the value holds; other failures as
// find_string_in_registry.
std::optional<std::uint64_t> find_number_in_registry(const HKEY& root, const std::wstring& key_path,
                                                     const std::wstring& value_name);
// The same for a binary value (5175 for another type).
std::optional<std::vector<std::uint8_t>> find_binary_in_registry(const HKEY& root, const std::wstring& key_path,
                                                                 const std::wstring& value_name);

// The names of the key's own values (without the default value), as the file writes them and
// in its order; empty when the key or the registry file is missing. Any other failure throws as
// find_string_in_registry does.
std::vector<std::wstring> find_value_names_in_registry(const HKEY& root, const std::wstring& key_path);

// Returns when the registry file can be read and parsed; else throws 5174 with a text that names
// the file (and, for one that ULVO_REGISTRY names, that variable) and says in words why it cannot
// be read: it does not exist, this account may not read it, it is no regular file, it is corrupt
// at a line. For a program that must not run on defaults: a missing file reads as a file without
// any value, so the settings that have defaults would take them.
void require_registry_file();

namespace details {
// (type, size in bytes) of a value as the registry reports them; 5174 as a read.
std::pair<std::uint32_t, std::uint32_t> query_value_info(const HKEY& root, const std::wstring& key_path,
                                                         const std::wstring& value_name);
}  // namespace details

}  // namespace registry_helpers
