/*
 * Builds the file names of update and removal lists, and recognizes them and their write
 * temporaries among names found under the staging root.
 */
#include "updates_management/details/files_list_names.h"

#include <algorithm>

#include "platform/files.h"

namespace management::updates::details {
namespace {

// Empty text is not digits, so a name with nothing between "removal-" and ".files" fails.
bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::wstring wide(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

std::wstring update_list_name(std::int64_t task_id) { return std::to_wstring(task_id) + wide(files_list_suffix); }

std::wstring removal_list_name(std::int64_t package_id) {
    return wide(removal_list_prefix) + std::to_wstring(package_id) + wide(files_list_suffix);
}

bool is_files_list_name(std::string_view name) {
    // The name must be longer than the suffix, so ".files" alone is not a list.
    return name.size() > files_list_suffix.size() && name.ends_with(files_list_suffix);
}

bool is_files_list_temporary(std::string_view name) {
    // A kill before the rename leaves the temporary; since a list is in place before any file it
    // names is touched, such a temporary names nothing to undo.
    constexpr std::size_t random_length = platform::replace_temporary_random_length;
    // This guarantees at least one character before the suffix, besides the dot and random tail.
    // "removal-42.files.a1B2c3" keeps "a1B2c3" as its random part, then strips to "removal-42" and
    // then "42", which is digits.
    if (name.size() <= files_list_suffix.size() + 1 + random_length) return false;
    const std::string_view random = name.substr(name.size() - random_length);
    name.remove_suffix(random_length);
    if (!name.ends_with('.')) return false;
    name.remove_suffix(1);
    if (!name.ends_with(files_list_suffix)) return false;
    name.remove_suffix(files_list_suffix.size());
    if (name.starts_with(removal_list_prefix)) name.remove_prefix(removal_list_prefix.size());
    const auto alphanumeric = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    return is_digits(name) && std::all_of(random.begin(), random.end(), alphanumeric);
}

}  // namespace management::updates::details
