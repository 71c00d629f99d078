// The worker's reader of the update information files, the text form of the compatibility
// version, and the built-in verification key.
//
// An information file comes from the update source, so it is outside input: it is read whole from
// bytes already bounded by the caller (at most 65536), its fields are limited to 1024 UTF-16 units,
// its release date is parsed and range-checked, and neither file name may be a path (5031 for "\",
// "/" or a NUL, which would cut a Linux path short). Pure functions (the key is read from the
// settings on every call): any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "updater_lib/worker/update_download_and_check.h"
#include "updater_lib/update_information.h"

namespace updater {

// The record of an information file's UTF-8 bytes. Lines are split at line feeds with empty lines
// skipped, then every carriage return is removed; two lines are (date, package); three are
// (product, date, package) when the second is a release date, else (date, package); four or more
// are (product, date, package, utility). The version is the second of at least three "_"-separated
// parts of the package name, else empty.
// Errors in order: 5385 for bytes that are not UTF-8, for fewer than two lines, then for a date,
// package or utility name of more than 1024 units; 5388, 5390 and 5354 for the date, whose text the
// error's text names; 5031 for a name that is a path. Three lines whose first is installed_product
// are the service's form whatever the second holds, so a date there that is none is refused as the
// date; three lines of which neither of the first two is a date are refused (5388) showing both.
update_information deserialize_update_information(const std::vector<std::uint8_t>& bytes);

// `text` between double quotes as a failure's text shows a value from outside (a date, a product,
// a directory): escaped as the logs escape it (append_escaped_controls, quotes and backslashes
// included), and "|" written as "\x7C", since the worker's report of a failure reaches the service
// on a channel that drops a message holding "|".
std::string shown_in_failure(const std::wstring& text);

// Whether a failed write's `code` says that the file system has no room left: a full disk (win32
// 112) or a used-up disk quota.
bool is_file_system_full(const std::error_code& code);

// The failure of a write into `file` whose `code` is_file_system_full: a win32::exception of that
// code whose text names the directory whose disk is full and the file that did not fit there (the
// code's own words name neither): "The disk of the directory "<dir>" is full: ...".
[[noreturn]] void throw_directory_full(const std::error_code& code, const std::wstring& file);

// The decimal text, "0" for 0.
std::wstring version_of_update_compatibility_to_wstring(std::uint32_t version);

// The built-in key: the setting BuiltinPublicKey, by default the project's own 33-byte compressed
// secp256k1 point.
public_key_t get_binary_public_key();

}  // namespace updater
