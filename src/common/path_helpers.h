// The string rules by which paths are joined, trimmed and taken apart. '/' is the only
// separator; a backslash is an ordinary file-name character and the drive is always empty. Paths
// are never made canonical: callers compare them as written.
//
// Pure functions (get_long_path_name asks the file system); safe on any thread.
#pragma once

#include <string>
#include <tuple>

namespace path_helpers {

// Joins with exactly one '/' at the seam: one is inserted when neither side has one, exactly one
// is dropped when both do ('a//' + '/x' keeps two). An empty directory gives '/' + name.
std::wstring concatenate_paths(const std::wstring& directory, const std::wstring& name);

// Cuts the trailing '/' characters; a path of nothing but '/' (or empty) comes back unchanged.
std::wstring trim_last_slash(std::wstring path);

// The path unchanged when something (a dangling symlink too) exists under it; otherwise a
// win32::exception "GetLongPathNameW" with the error of the look-up (2 for a missing path).
std::wstring get_long_path_name(const std::wstring& path);

// Identity: there are no long-path prefixes here.
std::wstring add_long_path_prefix(std::wstring path);

// (drive, directory, file name, extension). The drive is always empty; the directory keeps its
// separators; the name runs to the last period, which starts the extension. Application error
// 5277 for an empty path or a component longer than 32767 characters.
std::tuple<std::wstring, std::wstring, std::wstring, std::wstring> split_path(std::wstring path);

std::wstring get_base_name(const std::wstring& path);
std::wstring get_file_name(const std::wstring& path);
// Drive and directory; 5277 when both are empty.
std::wstring get_directory_path(const std::wstring& path);

// Whether the absolute `path` names an entry (not "." or "..") whose directory, as written, is
// `directory`, trailing slashes aside. Nothing is resolved, so "d/../e/f" or a symbolic link never
// passes for a file of "d"; an empty `directory` holds nothing. Throws as get_directory_path does.
bool is_directly_in(const std::wstring& path, const std::wstring& directory);

}  // namespace path_helpers

// True when `text` begins with `prefix`, compared exactly; an empty prefix is false (and logs
// "expected_start is empty" at TRACE).
bool starts_with(const std::wstring& text, const std::wstring& prefix);

// Equal lengths and every character equal as is or after towlower.
bool equals_ignore_case(const std::wstring& a, const std::wstring& b);
