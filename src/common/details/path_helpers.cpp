/*
 * Splits, joins and compares slash-separated wide-character paths. split_path is the core. It cuts
 * a path at its last slash, and at the last period after that slash, into directory, name and
 * extension, and puts an always-empty first element in front. The base-name, file-name and
 * directory getters each read parts of that tuple. is_directly_in combines get_directory_path,
 * trim_last_slash and get_file_name to test whether a path sits immediately inside a directory.
 */
#include "common/path_helpers.h"

#include <cwctype>

#include "common/details/native_path.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

using common::app_error;

namespace path_helpers {
namespace {

constexpr wchar_t separator = L'/';
// A component must fit the splitter's buffer of 0x8000 characters with its terminator.
constexpr std::size_t max_component = 0x7FFF;

// Every split failure carries module_path_split_failed; the head, the path and the tail are passed
// on as the parts of the message.
[[noreturn]] void throw_split_error(const std::wstring& details_head, const std::wstring& path,
                                    const wchar_t* details_tail) {
    common::throw_application_error(app_error::module_path_split_failed, details_head, path, details_tail);
}

}  // namespace

// Puts one separator at the seam when at most one side has it. "a/" + "/b" drops one slash to give
// "a/b", and "a" + "b" inserts one to give "a/b". An empty directory still gets the slash, so "" +
// "b" gives "/b".
std::wstring concatenate_paths(const std::wstring& directory, const std::wstring& name) {
    const bool directory_ends = !directory.empty() && directory.back() == separator;
    const bool name_starts = !name.empty() && name.front() == separator;
    if (directory_ends && name_starts) return directory.substr(0, directory.size() - 1) + name;
    if (directory_ends || name_starts) return directory + name;
    std::wstring joined;
    joined.reserve(directory.size() + 1 + name.size());
    joined.append(directory).push_back(separator);
    joined.append(name);
    return joined;
}

// Drops every trailing separator, so "/x//" becomes "/x". A path made only of slashes, or an empty
// one, has no other character and comes back unchanged, so "/" stays "/".
std::wstring trim_last_slash(std::wstring path) {
    ULVO_TRACE_SCOPE("path_helpers::trim_last_slash");
    const std::size_t last = path.find_last_not_of(separator);
    if (last != std::wstring::npos) path.erase(last + 1);
    return path;
}

// Only checks that query_status can see the path, and throws with the path when it cannot; the
// text itself is returned exactly as given.
std::wstring get_long_path_name(const std::wstring& path) {
    ULVO_TRACE_SCOPE("path_helpers::get_long_path_name");
    platform::file_status status;
    if (!platform::query_status(common::details::native_path(path), status)) {
        ULVO_THROW(win32::exception("GetLongPathNameW"), L"for path: ", path);
    }
    return path;
}

std::wstring add_long_path_prefix(std::wstring path) { return path; }

std::tuple<std::wstring, std::wstring, std::wstring, std::wstring> split_path(std::wstring path) {
    ULVO_TRACE_SCOPE("path_helpers::split_path");
    if (path.empty()) throw_split_error(L"Could not split path. Path is empty.", L"", L"");

    const std::size_t slash = path.rfind(separator);
    const std::size_t rest_start = slash == std::wstring::npos ? 0 : slash + 1;
    std::wstring directory = path.substr(0, rest_start);
    // A period before the last slash belongs to a directory, so "a.d/f" gives name "f" and no
    // extension. A leading period, as in "/x/.rc", leaves the name empty and makes ".rc" the
    // extension.
    const std::size_t period = path.rfind(L'.');
    const std::size_t name_end = period == std::wstring::npos || period < rest_start ? path.size() : period;
    std::wstring name = path.substr(rest_start, name_end - rest_start);
    std::wstring extension = path.substr(name_end);

    if (directory.size() > max_component || name.size() > max_component || extension.size() > max_component) {
        throw_split_error(L"Could not split path: ", path, L"");
    }
    if (directory.empty() && name.empty() && extension.empty()) {
        throw_split_error(L"Could not split path: ", path, L"; result is empty");
    }
    return {std::wstring(), std::move(directory), std::move(name), std::move(extension)};
}

std::wstring get_base_name(const std::wstring& path) {
    ULVO_TRACE_SCOPE("path_helpers::get_base_name");
    return std::get<2>(split_path(path));
}

std::wstring get_file_name(const std::wstring& path) {
    ULVO_TRACE_SCOPE("path_helpers::get_file_name");
    auto parts = split_path(path);
    return std::get<2>(parts) + std::get<3>(parts);
}

// Returns the directory with its trailing slash, so "/a/b.c" gives "/a/". A bare name such as
// "b.c" has no directory part and throws.
std::wstring get_directory_path(const std::wstring& path) {
    ULVO_TRACE_SCOPE("path_helpers::get_directory_path");
    const auto [drive, directory, name, extension] = split_path(path);
    if (!drive.empty()) return concatenate_paths(drive, directory);
    if (!directory.empty()) return directory;
    throw_split_error(L"Could not split path: ", path, L"; result is empty");
}

bool is_directly_in(const std::wstring& path, const std::wstring& directory) {
    // Only absolute paths without a trailing slash qualify. Their leading slash guarantees that
    // get_directory_path finds a directory and does not throw.
    if (path.empty() || path.front() != L'/' || path.back() == L'/' || directory.empty()) return false;
    // Trailing slashes are trimmed on both sides, so "/var/x" counts as being in both "/var" and
    // "/var/". For "/x" in "/", both sides stay "/" after trimming and match.
    if (trim_last_slash(get_directory_path(path)) != trim_last_slash(directory)) return false;
    const std::wstring name = get_file_name(path);
    return !name.empty() && name != L"." && name != L"..";
}

}  // namespace path_helpers

// An empty prefix never matches, so it cannot be used to accept every text; the case is logged at
// trace level.
bool starts_with(const std::wstring& text, const std::wstring& prefix) {
    if (prefix.empty()) {
        ULVO_LOG(trace) << L"expected_start is empty";
        return false;
    }
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool equals_ignore_case(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Equal units skip the lowering; otherwise towlower under the current C locale decides
        // each unit. Because sizes must already match, a character whose case mapping changes
        // length never compares equal.
        if (a[i] != b[i] && std::towlower(static_cast<std::wint_t>(a[i])) != std::towlower(static_cast<std::wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}
