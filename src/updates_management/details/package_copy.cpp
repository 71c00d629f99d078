/*
 * Places a fetched file in a directory under a name nothing holds yet. choose_free_file_name picks
 * the name, and temporary_copy_name gives the hidden name the copy is written under first.
 * copy_to_new_file fills and syncs that copy within the size bound, and rename_to_final_name moves
 * it onto the final name without replacing anything, while remove_file_in clears a leftover part.
 * Each step opens the directory by path again and works relative to that descriptor.
 */
#include "updates_management/details/package_copy.h"

#include <vector>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "common/path_helpers.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "updater_lib/updater_common.h"

using common::app_error;

namespace management::updates::details {
namespace {

// Names tried before choose_free_file_name gives up: the name itself, then its "-2" up to its
// "-10000" form.
constexpr int max_name_attempts = 10000;
// Copy buffer of 1 MiB (1048576 bytes); a read shorter than this ends the copy.
constexpr std::size_t copy_block_size = 1 << 20;

bool exists_in(int dir_fd, const std::wstring& name) {
    // Any failure other than "not found" counts as existing, so a name that cannot be checked is
    // never chosen.
    platform::file_status status;
    return platform::query_status_at(dir_fd, string_conversion::wide_to_utf8(name), status) ||
           win32::get_last_error() != win32::error_file_not_found;
}

}  // namespace

platform::unique_fd open_directory(const std::wstring& path) {
    platform::unique_fd fd = platform::open_directory(string_conversion::wide_to_utf8(path));
    if (!fd) ULVO_THROW(win32::exception("CreateFileW"), L"Directory: ", path);
    return fd;
}

std::wstring choose_free_file_name(const std::wstring& directory, const std::wstring& name,
                                   const std::function<bool(const std::wstring& path)>& is_used) {
    ULVO_TRACE_SCOPE("management::updates::details::choose_free_file_name");
    const platform::unique_fd dir = open_directory(directory);
    const std::size_t period = name.rfind(L'.');
    const bool has_extension = period != std::wstring::npos && period != 0;
    const std::wstring stem = has_extension ? name.substr(0, period) : name;
    const std::wstring extension = has_extension ? name.substr(period) : L"";
    for (int n = 1; n <= max_name_attempts; ++n) {
        // "base.tar" at n = 3 gives "base-3.tar"; "a.b.c" splits at the last period into
        // "a.b-3.c".
        const std::wstring candidate = n == 1 ? name : stem + L"-" + std::to_wstring(n) + extension;
        // The check reserves nothing: another may take the name before the create or rename, which
        // create_new_file_at and rename_without_replace_at then refuse.
        if (!exists_in(dir.get(), candidate) && !is_used(path_helpers::concatenate_paths(directory, candidate))) {
            if (n != 1) ULVO_LOG(info) << L"The name " << name << L" is taken; the file is stored as " << candidate;
            return candidate;
        }
    }
    common::throw_application_error(app_error::module_path_split_failed, L"No free name for ", name);
}

std::wstring temporary_copy_name(const std::wstring& final_name, std::int64_t task_id) {
    // "pkg.dat" for task 42 gives ".pkg.dat.42.copy"; the task id keeps the copies of different
    // tasks apart.
    return L"." + final_name + L"." + std::to_wstring(task_id) + L".copy";
}

namespace {

// Every copy a task makes is bounded by MaxPackageSize; the failure names it, the copy's place and
// the sizes, so the administrator knows what to raise.
[[noreturn]] void throw_too_large(const std::wstring& directory, const std::string& size, std::uint64_t max_size) {
    const std::string text = common::application_error(app_error::file_too_large).what() +
                             std::string(" A copy into ") + string_conversion::wide_to_utf8(directory) + " has " + size +
                             " bytes; the setting MaxPackageSize allows at most " + std::to_string(max_size) + ".";
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::file_too_large), text),
               L"Copy into: ", directory, L"; max file size: ", max_size);
}

// A write into the copy failed: a full file system is named by its directory, which the code's own
// words do not say.
[[noreturn]] void throw_write_failure(const char* operation, const std::wstring& directory, const std::wstring& name) {
    // The error code is read first, before any other call can change the last error.
    const std::error_code code = win32::make_last_error_code();
    if (updater::is_file_system_full(code)) {
        updater::throw_directory_full(code, path_helpers::concatenate_paths(directory, name));
    }
    ULVO_THROW(win32::exception(code, std::string(operation)), L"File name: ", name);
}

}  // namespace

void copy_to_new_file(const platform::unique_fd& source, const std::wstring& directory,
                      const std::wstring& temporary_name, std::uint64_t max_size) {
    ULVO_TRACE_SCOPE("management::updates::details::copy_to_new_file");
    // Checked before the first byte: a sparse file of many gigabytes would become real blocks.
    platform::file_status status;
    if (!platform::query_status(source.get(), status)) ULVO_THROW(win32::exception("GetFileSize"));
    // A 150 MB source with a 100 MB limit fails here, with nothing created.
    if (status.size > max_size) throw_too_large(directory, std::to_string(status.size), max_size);
    const platform::unique_fd dir = open_directory(directory);
    const platform::unique_fd target =
        platform::create_new_file_at(dir.get(), string_conversion::wide_to_utf8(temporary_name), 0644);
    if (!target) ULVO_THROW(win32::exception("CreateFileW"), L"File name: ", temporary_name);
    std::int64_t position = 0;
    // Rewinds the source, whose offset earlier reads may have moved.
    if (!platform::seek(source.get(), 0, platform::seek_origin::begin, position)) {
        ULVO_THROW(win32::exception("SetFilePointer"));
    }
    std::vector<char> buffer(copy_block_size);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t read = 0;
        if (!platform::read_fully(source.get(), buffer.data(), buffer.size(), read)) {
            ULVO_THROW(win32::exception("ReadFile"), L"Copy to: ", temporary_name);
        }
        total += read;
        // The source may still grow after its size was read.
        if (total > max_size) throw_too_large(directory, "more than " + std::to_string(max_size), max_size);
        std::size_t written = 0;
        if (read != 0 && !platform::write_fully(target.get(), buffer.data(), read, written)) {
            throw_write_failure("WriteFile", directory, temporary_name);
        }
        // A short read ends the loop; a source whose size is a multiple of the block ends with one
        // more zero-byte read, which writes nothing.
        if (read < buffer.size()) break;
    }
    // Synced before any rename, so the final name never points at data not yet written out.
    if (!platform::sync(target.get())) throw_write_failure("FlushFileBuffers", directory, temporary_name);
}

void rename_to_final_name(const std::wstring& directory, const std::wstring& temporary_name,
                          const std::wstring& final_name) {
    ULVO_TRACE_SCOPE("management::updates::details::rename_to_final_name");
    const platform::unique_fd dir = open_directory(directory);
    if (!platform::rename_without_replace_at(dir.get(), string_conversion::wide_to_utf8(temporary_name),
                                             string_conversion::wide_to_utf8(final_name))) {
        ULVO_THROW(win32::exception("MoveFileEx"), L"File name: ", final_name);
    }
    // The directory is synced so the rename itself is written out too.
    if (!platform::sync(dir.get())) ULVO_THROW(win32::exception("FlushFileBuffers"), L"Directory: ", directory);
}

bool remove_file_in(const std::wstring& directory, const std::wstring& name) noexcept {
    try {
        const platform::unique_fd dir = platform::open_directory(string_conversion::wide_to_utf8(directory));
        // A missing directory counts as removed only when the error is "not found"; any other open
        // error gives false.
        if (!dir) return win32::get_last_error() == win32::error_file_not_found;
        return platform::delete_file_at(dir.get(), string_conversion::wide_to_utf8(name)) ||
               win32::get_last_error() == win32::error_file_not_found;
    } catch (...) {
        return false;
    }
}

}  // namespace management::updates::details
