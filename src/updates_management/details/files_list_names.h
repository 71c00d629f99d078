// The names of the files lists under the staging root, for the writers that make them and for the
// start-up recovery that reads and clears them: an update task's list of the files it is about to
// create ("<task id>.files"), a package removal's list ("removal-<package id>.files"), and the
// temporary each list is written through before its rename ("<list>.XXXXXX", replace_file's).
// Plain functions of names; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace management::updates::details {

inline constexpr std::string_view files_list_suffix = ".files";
inline constexpr std::string_view removal_list_prefix = "removal-";

// "<task id>.files".
std::wstring update_list_name(std::int64_t task_id);
// "removal-<package id>.files".
std::wstring removal_list_name(std::int64_t package_id);
// Whether `name` is a list of either kind: something before ".files", nothing after it.
bool is_files_list_name(std::string_view name);
// Whether `name` is the temporary of a list of either kind: "<digits>.files." or
// "removal-<digits>.files." and replace_file's six random letters or digits.
bool is_files_list_temporary(std::string_view name);

}  // namespace management::updates::details
