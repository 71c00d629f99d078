/*
 * Builds the function that fetches one named update file into a destination directory and returns
 * its local path, and also gives the location text for such a file. get_pull_file_function checks
 * the files type, chooses the utilities or the update-files host or directory, and hands over to
 * an HTTPS downloader or a directory copier. The HTTPS variant works out its server and directory
 * URLs once, when it is created, and each call passes straight through to download_file. The
 * directory variant checks at creation that the source exists; on each call it checks
 * cancellation, then copies through open_source_file, which enforces the file type and size bound.
 */
#include "updater_lib/worker/update_file_getter.h"

#include <cerrno>

#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "error_lib/application_exception.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader.h"
#include "updater_lib/update_server_url.h"
#include "updater_lib/update_compatibility.h"
#include "updater_lib/updater_common.h"

using common::app_error;

namespace updater {
namespace {

pull_file_function get_download_file_from_https_function(const https_parameters& parameters,
                                                         const std::wstring& host, files_type type,
                                                         const std::wstring& destination_directory) {
    ULVO_TRACE_SCOPE("updater::get_download_file_from_https_function");
    // The host is checked once, when the function is created, rather than on every download.
    check_full_qualified_domain_name(host);
    auto urls =
        get_update_server_url(host, parameters.service_port, get_current_version_of_update_compatibility(), type);
    // Everything is captured by value, so the returned function stays valid after the caller's
    // strings and parameters are gone.
    return [server_url = std::move(urls.first), directory_url = std::move(urls.second), parameters,
            destination_directory](
               const std::wstring& remote_file_name, const std::wstring& local_file_name,
               const cancellation_token& token, std::int64_t timeout_seconds,
               std::optional<std::uint64_t> max_file_size) {
        return download_file(server_url, directory_url, remote_file_name, local_file_name, parameters,
                             destination_directory, token, timeout_seconds, max_file_size);
    };
}

// Whoever fills the source directory may place a FIFO, a device or a link there: the file is opened
// without following a final link and without blocking, and only a regular file within the bound is
// copied (a sparse file's size is what a copy would write). A missing file keeps the "CreateFileW"
// error 2 that the run knows.
handle_holder open_source_file(const std::wstring& directory, const std::wstring& name, const std::wstring& path,
                               std::optional<std::uint64_t> max_file_size) {
    ULVO_TRACE_SCOPE("updater::open_source_file");
    const platform::unique_fd dir = platform::open_directory(string_conversion::wide_to_utf8(directory));
    if (!dir) ULVO_THROW(win32::exception("CreateFileW"), L"Source directory: ", directory);
    // The file is opened relative to the directory descriptor, so only the final name component is
    // looked up under the rules described above.
    platform::unique_fd file = platform::open_regular_file_at(dir.get(), string_conversion::wide_to_utf8(name));
    if (!file) {
        // errno is read at once, because the string conversions and throws below may overwrite it.
        const int error = errno;
        if (error == ELOOP) ULVO_THROW(win32::exception("CreateFileW"), L"A symbolic link is not copied: ", path);
        if (error == EINVAL || error == ENXIO) {
            ULVO_THROW(win32::exception("CreateFileW"), L"Not a regular file: ", path);
        }
        ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", path, L"'");
    }
    platform::file_status status;
    // The size comes from the open descriptor, so the bound applies to the very file that will be
    // read, not to a path looked up again.
    if (!platform::query_status(file.get(), status)) ULVO_THROW(win32::exception("GetFileSize"), L"File: ", path);
    // With a bound of 1000, a 1000-byte file passes and a 1001-byte file throws file_too_large;
    // nullopt skips the check.
    if (max_file_size && status.size > *max_file_size) {
        const std::string text = common::application_error(app_error::file_too_large).what() + std::string(" ") +
                                 string_conversion::wide_to_utf8(path) + " has " + std::to_string(status.size) +
                                 " bytes, and at most " + std::to_string(*max_file_size) + " are allowed.";
        ULVO_THROW(common::application_exception(common::make_error_code(app_error::file_too_large), text),
                   L"file_name: ", path, L"; file size: ", status.size, L"; max file size: ", *max_file_size);
    }
    // release() passes ownership of the descriptor to handle_holder; without it, unique_fd would
    // close the descriptor on return.
    return handle_holder(file.release());
}

pull_file_function get_copy_file_from_directory_function(const std::wstring& source_directory,
                                                         const std::wstring& destination_directory) {
    ULVO_TRACE_SCOPE("updater::get_copy_file_from_directory_function");
    // A missing source directory fails here, when the function is created, so no copy is ever
    // attempted from it.
    if (!fs_utils::directory_exists(source_directory)) {
        // The code's words do not say which directory: the administrator reads this text in the
        // job's failure and in the worker's log.
        const app_error code = app_error::source_directory_missing;
        ULVO_THROW(common::application_exception(code, common::application_error(code).what() +
                                                           std::string(" The update source names the directory ") +
                                                           shown_in_failure(source_directory) + "."),
                   L"Source directory: ", source_directory);
    }
    ULVO_LOG(trace) << L"Update files source directory: " << source_directory;
    ULVO_LOG(trace) << L"Update files destination directory: " << destination_directory;
    // The timeout parameter is unnamed because a directory copy has no time limit.
    return [source_directory, destination_directory](const std::wstring& remote_file_name,
                                                     const std::wstring& local_file_name,
                                                     const cancellation_token& token, std::int64_t,
                                                     std::optional<std::uint64_t> max_file_size) {
        ULVO_TRACE_SCOPE("updater::copy_file_from_directory");
        // An empty name is rejected before any path is built from it.
        if (remote_file_name.empty()) common::throw_application_error(app_error::empty_file_name);
        const std::wstring source = path_helpers::concatenate_paths(source_directory, remote_file_name);
        const std::wstring local = path_helpers::concatenate_paths(destination_directory, local_file_name);
        // Cancellation is checked once, before the copy begins.
        if (token.canceled()) {
            ULVO_LOG(trace) << L"Copying file: " << source << L" to " << local << L" was canceled";
            common::throw_application_error(app_error::operation_canceled);
        }
        ULVO_LOG(trace) << L"Copying file: " << source << L" to " << local;
        try {
            // The opener ignores the path it is given and reopens by directory and name, so the
            // link, type and size checks apply to what is copied.
            fs_utils::details::copy_file_with_block_processing(source, local, [&](const std::wstring&) {
                return open_source_file(source_directory, remote_file_name, source, max_file_size);
            });
        } catch (const win32::exception& e) {
            // A full disk is reported through throw_directory_full with the local path; any other
            // win32 error is rethrown with its code and a text naming both files.
            if (is_file_system_full(e.code())) throw_directory_full(e.code(), local);
            // The administrator reads this text in the job's failure: it names both files.
            ULVO_THROW(win32::exception_about(e.code(), "Could not copy " + string_conversion::wide_to_utf8(source) +
                                                            " to " + string_conversion::wide_to_utf8(local)));
        }
        return local;
    };
}

}  // namespace

pull_file_function get_pull_file_function(const update_source_parameters& source, files_type type,
                                          const std::wstring& destination_directory) {
    ULVO_TRACE_SCOPE("updater::get_pull_file_function");
    // Only the two fetchable types are accepted; any other value throws invalid_update_source with
    // its number.
    if (type != files_type::update_files && type != files_type::update_utilities) {
        common::throw_application_error(app_error::invalid_update_source, L"files_type: ",
                                        static_cast<std::uint32_t>(type));
    }
    // Utilities have their own host and their own directory; for example, an HTTPS source uses
    // host_domain_name_for_utils for them instead of host_domain_name.
    const bool utilities = type == files_type::update_utilities;
    switch (source.update_source) {
        case update_source_type::https:
            return get_download_file_from_https_function(
                source.https, utilities ? source.https.host_domain_name_for_utils : source.https.host_domain_name, type,
                destination_directory);
        case update_source_type::directory:
            return get_copy_file_from_directory_function(
                utilities ? source.filesystem.source_directory_for_utils : source.filesystem.source_directory,
                destination_directory);
    }
    // Reached only when update_source holds neither enumerator, since both cases return.
    common::throw_application_error(app_error::invalid_update_source, L"update source: ",
                                    static_cast<std::uint32_t>(source.update_source));
}

// The type is not validated here, so any type other than update_utilities gets the update-files
// location; nothing is opened or downloaded.
std::wstring get_source_location(const update_source_parameters& source, files_type type, const std::wstring& name) {
    const bool utilities = type == files_type::update_utilities;
    if (source.update_source == update_source_type::directory) {
        return path_helpers::concatenate_paths(
            utilities ? source.filesystem.source_directory_for_utils : source.filesystem.source_directory, name);
    }
    const auto urls =
        get_update_server_url(utilities ? source.https.host_domain_name_for_utils : source.https.host_domain_name,
                              source.https.service_port, get_current_version_of_update_compatibility(), type);
    // For HTTPS the name is encoded as one URL path segment and joined to the directory URL; a
    // directory source joins the raw name to the path instead.
    return concatenate_url_paths(urls.second, encode_url_path_segment(name));
}

}  // namespace updater
