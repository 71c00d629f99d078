/*
 * Saves and restores the files that name the current package to clients, and writes them through a
 * temporary beside each file. Saving either reads a file's bytes or records that it is absent;
 * restoring writes those bytes back through publish_file, or deletes the file when it was absent.
 * publish_file goes through a hidden ".publishing" name, and remove_publishing_leftovers clears
 * such names at start so a killed writer leaves nothing behind. published_paths fixes the three
 * paths and their order, and both save_published_files and remove_publishing_leftovers rely on it.
 */
#include "updates_management/details/published_files.h"

#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/files.h"
#include "updates_management/bases_directory.h"
#include "updates_management/details/compensation.h"
#include "updates_management/details/exception_text.h"

namespace management::updates::details {

saved_file save_published_file(const std::wstring& path) {
    ULVO_TRACE_SCOPE("management::updates::details::save_published_file");
    platform::file_status status;
    if (!platform::query_status(string_conversion::wide_to_utf8(path), status, false)) {
        // A missing file and a missing directory both count as "did not exist", so a version
        // directory not yet created is saved as absent; any other failure throws with the path.
        if (win32::get_last_error() == win32::error_file_not_found || win32::get_last_error() == win32::error_path_not_found) return saved_file{path, std::nullopt};
        ULVO_THROW(win32::exception("GetFileAttributesW"), L"File name: ", path);
    }
    return saved_file{path, fs_utils::read_file(path)};
}

void restore_published_file(const saved_file& file) {
    ULVO_TRACE_SCOPE("management::updates::details::restore_published_file");
    if (file.bytes) {
        publish_file(file.path, *file.bytes);
        return;
    }
    // Deleting a file that is already gone counts as success, so a restore can be repeated.
    if (!platform::delete_file(string_conversion::wide_to_utf8(file.path)) && win32::get_last_error() != win32::error_file_not_found) {
        ULVO_THROW(win32::exception("DeleteFileW"), L"File name: ", file.path);
    }
}

std::wstring publishing_temp_path(const std::wstring& path) {
    // Only '/' separates names: "/a/b/info.txt" gives name 5 and "/a/b/.info.txt.publishing",
    // while "info.txt" gives name 0 and ".info.txt.publishing".
    const std::size_t name = path.rfind(L'/') == std::wstring::npos ? 0 : path.rfind(L'/') + 1;
    return path.substr(0, name) + L"." + path.substr(name) + L".publishing";
}

void publish_file(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    ULVO_TRACE_SCOPE("management::updates::details::publish_file");
    fs_utils::replace_file(path, bytes, publishing_temp_path(path));
}

namespace {

// The order is info2, info, index; save_published_files reads the result by position, so the two
// must stay in step.
std::vector<std::wstring> published_paths(settings_snapshot& settings) {
    const std::wstring packages = get_bases_dir_for_current_version(settings.bases_dir());
    return {path_helpers::concatenate_paths(packages, L"info2.txt"), path_helpers::concatenate_paths(packages, L"info.txt"),
            settings.index_path()};
}

}  // namespace

published_files save_published_files(settings_snapshot& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::save_published_files");
    const std::vector<std::wstring> paths = published_paths(settings);
    published_files files;
    // Each file is read as it is now; a throw on any one of them propagates, and no partial result
    // is returned.
    files.info2 = save_published_file(paths[0]);
    files.info = save_published_file(paths[1]);
    files.index = save_published_file(paths[2]);
    return files;
}

// The try also covers the trace scope and published_paths, whose settings reads may throw, so
// nothing can escape the noexcept.
void remove_publishing_leftovers(settings_snapshot& settings) noexcept {
    try {
        ULVO_TRACE_SCOPE("management::updates::details::remove_publishing_leftovers");
        for (const std::wstring& path : published_paths(settings)) {
            const std::wstring temp = publishing_temp_path(path);
            // Not-found errors are the usual case of no leftover and stay silent; any other
            // failure is logged and the loop goes on to the next path.
            if (platform::delete_file(string_conversion::wide_to_utf8(temp))) {
                ULVO_LOG(info) << L"Removed the temporary file of an interrupted publication: " << temp;
            } else if (win32::get_last_error() != win32::error_file_not_found && win32::get_last_error() != win32::error_path_not_found) {
                ULVO_LOG(error) << L"Failed to remove the temporary file " << temp << L": error "
                                << win32::get_last_error();
            }
        }
    } catch (const std::exception& e) {
        // The logger itself may throw here, and an exception leaving a noexcept function would
        // call std::terminate, so it is swallowed.
        try {
            ULVO_LOG(error) << L"Failed to remove the temporary files of interrupted publications: "
                            << exception_text(e);
        } catch (...) {
        }
    }
}

void restore_published_files(const published_files& files, const wchar_t* task) noexcept {
    // Restores run in the save order; each one is wrapped separately, so a throw from one does not
    // skip the rest.
    for (const saved_file* file : {&files.info2, &files.info, &files.index}) {
        compensate(task, L"restoring a published file", [file] { restore_published_file(*file); });
    }
}

}  // namespace management::updates::details
