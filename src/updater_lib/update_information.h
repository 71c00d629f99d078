// The update information files "info2.txt" and "info.txt" that name the current update next to
// its package: their record and the text the service writes.
//
// Text: product, release date, package file name and utility file name, separated by single line
// feeds, nothing after the last, UTF-8 without a byte-order mark. Pure functions: any thread may
// call them at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace updater {

struct update_information {
    std::wstring release_date;           // the 20-character release-date text
    std::wstring update_file_name;       // the package's file name
    std::wstring update_util_file_name;  // the update utility's file name; may be empty
    std::wstring version;                // the package's version text; never written to the files
    std::wstring product;                // an optional first line; the service writes installed_product
};

// The product whose updates the worker takes: an information file may name it or no product. The
// service names it in its own info2.txt, since a reader skips an empty first line and would then
// take the file for the three-line form, whose last line (the utility) it ignores.
inline constexpr const wchar_t* installed_product = L"antimalware";

// The longest file name the files may carry, in UTF-16 units (the readers count the same way).
inline constexpr std::size_t max_update_file_name_length = 1024;

// 5031 when `name` holds "\", "/" or a NUL (on Linux a NUL would cut the path short).
void check_file_name_is_not_path(const std::wstring& name);

// The longest package or utility name a file system takes, in UTF-8 bytes.
inline constexpr std::size_t max_package_file_name_bytes = 255;

// A package or utility name as an update source gives it must be a plain file name that nothing
// else in the bases directory uses: 5031 as check_file_name_is_not_path says; 5173 when it is
// empty, "." or "..", starts with "." (the hidden names are the service's own: its temporary
// copies and the publishing files), holds a control character or is not valid text, is longer
// than max_package_file_name_bytes, or is "info2.txt" or "info.txt" in any letter case.
void check_package_file_name(const std::wstring& name);

// The version text of a package name: the second of at least three "_"-separated parts (empty
// parts dropped), else empty. Shown to people only; nothing compares it.
std::wstring version_from_update_file_name(const std::wstring& update_file_name);

// The text of an information file, after checking in this order: the release date parses (5388,
// 5390) and passes check_date_time (5354); neither file name is a path (5031); neither is longer
// than max_update_file_name_length (5386).
std::vector<std::uint8_t> serialize_update_information(const update_information& information);

// Writes the text of `information` to info2_path and then, unless info_path is empty, the text
// without the utility and the product to info_path. Each file is replaced atomically (a reader sees
// the old text or the new one); the errors of serialize_update_information come before anything is
// written, and a failure on the first file leaves the second untouched ("ReplaceFileW").
void create_update_info_file(const std::wstring& info2_path, const std::wstring& info_path,
                             const update_information& information);
// The same with each file written by `write` (which must replace it atomically) instead of
// fs_utils::replace_file, for a caller that decides how its files are replaced.
using info_file_writer = std::function<void(const std::wstring& path, const std::vector<std::uint8_t>& bytes)>;
void create_update_info_file(const std::wstring& info2_path, const std::wstring& info_path,
                             const update_information& information, const info_file_writer& write);

}  // namespace updater
