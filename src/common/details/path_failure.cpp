/*
 * Explains why an operation on a path failed, for the text of a win32 exception. directory_failure
 * names the directory and its setting, exception_about adds the cause and a closing period, and
 * cause handles not-found codes. For those, missing_on_path checks each directory from the top
 * down and reports the first one that is missing or is not a directory. Otherwise cause falls back
 * to the generic text for the code.
 */
#include "common/path_failure.h"

#include <vector>

#include "common/details/native_path.h"
#include "diag_core/string_conversion.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "platform/files.h"

namespace path_failure {
namespace {

// `path` and every directory above it, the shortest first ("/a", "/a/b", "/a/b/c").
std::vector<std::string> prefixes(const std::string& path) {
    std::vector<std::string> found;
    // The search starts at 1 so a leading '/' gives no empty prefix. For "/a//b" this yields "/a"
    // and "/a//b", skipping "/a/".
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && prefix.back() != '/' && (found.empty() || found.back() != prefix)) {
            found.push_back(prefix);
        }
        if (end == std::string::npos) break;
    }
    return found;
}

bool not_found(const std::error_code& code) {
    return code == win32::make_error_code(win32::error_file_not_found) ||
           code == win32::make_error_code(win32::error_path_not_found);
}

}  // namespace

std::string missing_on_path(const std::wstring& path) {
    std::string native = common::details::native_path(path);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    const std::vector<std::string> way = prefixes(native);
    for (std::size_t i = 0; i < way.size(); ++i) {
        const bool last = i + 1 == way.size();
        platform::file_status status;
        if (!platform::query_status(way[i], status, true)) {
            // Any other failure gives no explanation, so cause uses the code's own text.
            if (win32::get_last_error() != win32::error_file_not_found) return {};
            if (last) return "it does not exist";
            // With "/a", "/a/b" and "/a/b/c", a missing "/a/b" is reported as the parent.
            if (i + 2 == way.size()) return "its parent directory " + way[i] + " does not exist";
            return "the directory " + way[i] + " above it does not exist";
        }
        // Only names above the last one must be directories. The last one may be any kind of
        // object.
        if (!last && status.kind != platform::object_kind::directory) {
            return way[i] + " on its path is not a directory";
        }
    }
    // Every step exists, so the path gives no reason and the caller falls back.
    return {};
}

std::string cause(const std::wstring& path, const std::error_code& code) {
    if (not_found(code)) {
        std::string missing = missing_on_path(path);
        if (!missing.empty()) return missing;
    }
    return win32::cause_text(code);
}

win32::exception exception_about(const std::error_code& code, const std::wstring& path, const std::string& what_failed) {
    std::string why = cause(path, code);
    if (!why.empty() && why.back() != '.') why += '.';
    return win32::refusal(code, what_failed + ": " + why);
}

win32::exception directory_failure(const std::error_code& code, const std::string& verb, const std::wstring& path,
                                   const std::wstring& setting) {
    return exception_about(code, path,
                           "Could not " + verb + " the directory " + string_conversion::wide_to_utf8(path) + " (" +
                               string_conversion::wide_to_utf8(setting) + ")");
}

}  // namespace path_failure
