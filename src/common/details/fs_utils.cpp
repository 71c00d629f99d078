/*
 * Wraps a platform file layer in wide-path functions that throw on failure. Each path-based call
 * converts its argument with native_path, makes one platform call, and turns a false result into a
 * win32::exception that carries the last error; bad arguments raise application errors instead.
 * Handle-based calls take a handle_holder and pass its fd through, most of them first rejecting an
 * invalid handle with check_valid. Temp files come from a random-name generator paired with an
 * exclusive create. replace_file lets a process-wide hook, stored under a mutex by
 * set_replace_file_fault_hook, run just before its rename step.
 */
#include "common/fs_utils.h"

#include <mutex>
#include <random>
#include <stdexcept>

#include "common/details/file_attributes.h"
#include "common/details/native_path.h"
#include "common/fs_helpers.h"
#include "common/path_helpers.h"
#include "common/security_attributes.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

using common::app_error;

namespace fs_utils {
namespace {

using common::details::attributes_of;
using common::details::native_path;

// The largest size the handle overload of write_file accepts; it equals the top value of the
// std::uint32_t that overload returns.
constexpr std::uint64_t max_write_size = 0xFFFFFFFF;

// The shared guard for the handle-based calls, so an invalid handle becomes
// app_error::invalid_handle rather than a platform failure.
void check_valid(const handle_holder& handle) {
    if (!handle.is_valid()) {
        common::throw_application_error(app_error::invalid_handle, L"The passed argument handle can't be invalid");
    }
}

// FILETIME counts 100-ns units from 1601-01-01; the Unix epoch is 11644473600 s later.
std::uint64_t to_filetime(std::int64_t seconds, std::int64_t nanoseconds) {
    // Example: seconds 0 and nanoseconds 150 give 11644473600 * 10000000 + 1 = 116444736000000001;
    // any remainder below 100 ns is dropped.
    return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL +
           static_cast<std::uint64_t>(nanoseconds / 100);
}

}  // namespace

// True for any object at the path, a directory included, since no kind is checked; an empty name
// throws instead of answering false.
bool file_exists(const std::wstring& file_name) {
    ULVO_TRACE_SCOPE("fs_utils::file_exists");
    if (file_name.empty()) common::throw_application_error(app_error::empty_file_name);
    fs_helpers::scoped_wow64_fs_redirection_disabler guard;
    // The long form of an existing path is the path itself, and its attributes are its status: one
    // status query answers both, and a missing file (the usual case of a check) costs no exception.
    platform::file_status status;
    return platform::query_status(native_path(file_name), status);
}

bool directory_exists(const std::wstring& directory_name) {
    ULVO_TRACE_SCOPE("fs_utils::directory_exists");
    if (directory_name.empty()) common::throw_application_error(app_error::empty_directory_name);
    fs_helpers::scoped_wow64_fs_redirection_disabler guard;
    platform::file_status status;
    // A failed status query, whatever its cause, reads as "no directory" rather than an error.
    if (!platform::query_status(native_path(directory_name), status)) return false;
    return (attributes_of(status) & file_attribute_directory) != 0;
}

void rename_file(const std::wstring& src_file, const std::wstring& dst_file) {
    ULVO_TRACE_SCOPE("fs_utils::rename_file");
    ULVO_LOG(trace) << L"Renaming file " << src_file << L" to " << dst_file;
    if (src_file.empty()) common::throw_application_error(app_error::empty_source_file);
    if (dst_file.empty()) common::throw_application_error(app_error::empty_destination_file);
    // A plain string comparison, so two different spellings of one path pass this check.
    if (dst_file == src_file) common::throw_application_error(app_error::destination_is_source);
    // file_exists also accepts a directory, so a directory source passes this check.
    if (!file_exists(src_file)) common::throw_application_error(app_error::source_file_missing);
    fs_helpers::scoped_wow64_fs_redirection_disabler guard;
    if (!platform::rename_path(native_path(src_file), native_path(dst_file))) {
        ULVO_THROW(win32::exception("MoveFileEx"), L"failed to move file from '", src_file, L"' to '", dst_file,
                   L"'");
    }
    ULVO_LOG(trace) << L"File " << src_file << L" was renamed to " << dst_file;
}

std::uint64_t get_file_size(const handle_holder& handle) {
    ULVO_TRACE_SCOPE("fs_utils::get_file_size");
    platform::file_status status;
    // No redirection guard is needed here, since no path is resolved.
    if (!platform::query_status(handle.fd(), status)) ULVO_THROW(win32::exception("GetFileSizeEx"));
    return status.size;
}

std::uint64_t get_file_size(const std::wstring& file_name) {
    ULVO_TRACE_SCOPE("fs_utils::get_file_size");
    if (file_name.empty()) common::throw_application_error(app_error::empty_file_name);
    fs_helpers::scoped_wow64_fs_redirection_disabler guard;
    platform::file_status status;
    if (!platform::query_status(native_path(file_name), status, true)) {
        ULVO_THROW(win32::exception("FindFirstFileW"));
    }
    // A directory reports 0 rather than its status size.
    return status.kind == platform::object_kind::directory ? 0 : status.size;
}

std::wstring get_temp_path() {
    ULVO_TRACE_SCOPE("fs_utils::get_temp_path");
    // The platform gives UTF-8 bytes; lenient conversion keeps a malformed name from throwing, and
    // the result is then brought to its long form.
    return path_helpers::get_long_path_name(string_conversion::utf8_to_wide_lenient(platform::temp_directory()));
}

namespace details {

// Draws up to max_draws candidates of the form prefix plus number (prefix L"tmp" and draw 42 give
// L"tmp42") and returns the first whose path under temp_path does not exist. A repeated draw still
// uses up an attempt. The name is free only when it is checked, so the caller's create must still
// refuse an existing file.
std::wstring generate_unique_random_name(const std::wstring& temp_path, const wchar_t* prefix,
                                         const number_source& draw, std::uint64_t max_draws) {
    ULVO_TRACE_SCOPE("fs_utils::details::generate_unique_random_name");
    for (std::uint64_t attempt = 0; attempt < max_draws; ++attempt) {
        std::wstring name = prefix + std::to_wstring(draw());
        if (!file_exists(path_helpers::concatenate_paths(temp_path, name))) return name;
    }
    ULVO_THROW(
        common::application_error(app_error::unique_file_name_failed, {L"Failed to generate unique random name"}));
}

std::wstring generate_unique_random_name(const std::wstring& temp_path, const wchar_t* prefix) {
    std::random_device device;
    std::mt19937 engine(device());
    // Names run from prefix1 to prefix999999, with 999998 attempts; each call seeds a fresh engine
    // from the random device.
    std::uniform_int_distribution<std::uint64_t> numbers(1, 999999);
    return generate_unique_random_name(temp_path, prefix, [&] { return numbers(engine); }, 999998);
}

// The generator is passed in so the name choice can be replaced. The file is created empty with
// mode 0600, so only the owner can use it.
unique_temp_file create_unique_temp_file_with_handle(
    const std::wstring& temp_path, const wchar_t* prefix,
    const std::function<std::wstring(const std::wstring&, const wchar_t*)>& generate) {
    ULVO_TRACE_SCOPE("fs_utils::create_unique_temp_file_with_handle");
    if (temp_path.empty()) common::throw_application_error(app_error::empty_temp_path);
    if (prefix == nullptr) common::throw_application_error(app_error::null_prefix);
    std::wstring path = path_helpers::concatenate_paths(temp_path, generate(temp_path, prefix));
    // O_EXCL refuses any existing name, a symlink planted there included, so it is never followed.
    platform::unique_fd fd = platform::open_file(native_path(path), platform::open_mode::create_new, 0600);
    if (!fd) {
        // The name was taken between the generator's check and this create; this is reported as a
        // naming failure, not an OS error.
        if (win32::get_last_error() == win32::error_file_exists) {
            ULVO_THROW(common::application_error(app_error::unique_file_name_failed,
                                                 {L"Failed to generate unique temp file name"}));
        }
        ULVO_THROW(win32::exception("CreateFileW"));
    }
    // release hands the descriptor to handle_holder, so the unique_fd does not also close it.
    return unique_temp_file{std::move(path), handle_holder(fd.release())};
}

}  // namespace details

// Binds the random generator with its default range and attempt count.
unique_temp_file create_unique_temp_file_with_handle(const std::wstring& temp_path, const wchar_t* prefix) {
    return details::create_unique_temp_file_with_handle(
        temp_path, prefix, [](const std::wstring& path, const wchar_t* p) {
            return details::generate_unique_random_name(path, p);
        });
}

std::wstring create_unique_temp_file(const std::wstring& temp_path, const wchar_t* prefix) {
    ULVO_TRACE_SCOPE("fs_utils::create_unique_temp_file");
    // Only the path is kept; the file it names stays on disk, created empty.
    return create_unique_temp_file_with_handle(temp_path, prefix).path;
}

void create_directory(const std::wstring& path, const security::security_attributes* attributes,
                      bool fail_if_exists) {
    ULVO_TRACE_SCOPE("fs_utils::create_directory");
    ULVO_LOG(trace) << L"Creating directory: " << path;
    const std::string native = native_path(path);
    // With attributes to apply, the directory starts owner-only (0700); without them it gets 0777
    // as masked by the process umask.
    if (platform::make_directory(native, attributes == nullptr ? 0777 : 0700)) {
        if (attributes == nullptr) return;
        bool applied = false;
        {
            const platform::unique_fd fd = platform::open_directory(native);
            applied = fd && attributes->apply_to(fd.get());
        }
        if (applied) return;
        // The failing step left its own cause as the last error (an account that does not exist is
        // 1332, which errno cannot tell). The directory goes again, or a later call would take it
        // as existing and never give it its attributes.
        const std::uint32_t cause = win32::get_last_error();
        platform::remove_directory(native);
        // remove_directory can overwrite the last error, and the exception thrown below reports
        // whatever it holds.
        win32::set_last_error(cause);
    } else {
        const std::uint32_t code = win32::get_last_error();
        // When fail_if_exists is false, an existing entry counts as success; whether that entry is
        // a directory is not checked.
        if (!fail_if_exists && (code == win32::error_already_exists || code == win32::error_file_exists)) return;
    }
    // Reached when the attributes could not be applied, or when creation failed for any other
    // reason.
    ULVO_THROW(win32::exception("CreateDirectoryW"), L"Failed to create directory ", path);
}

void remove_directory(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::remove_directory");
    ULVO_LOG(trace) << L"Removing directory: " << path;
    if (!platform::remove_directory(native_path(path))) {
        ULVO_THROW(win32::exception("RemoveDirectoryW"), L"Failed to remove directory ", path);
    }
}

void delete_file(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::delete_file");
    fs_helpers::scoped_wow64_fs_redirection_disabler guard;
    if (!platform::delete_file(native_path(path))) {
        ULVO_THROW(win32::exception("DeleteFileW"), L"failed for file '", path, L"'");
    }
    ULVO_LOG(trace) << L"File " << path << L" was deleted successfully";
}

// Only the read-only bit is mapped onto permission bits; all other attribute bits are ignored.
// Example: 0644 with read-only set becomes 0444, and 0444 without it becomes 0644. A symlink
// status leaves the mode untouched and reports success.
void set_file_attributes(const std::wstring& path, std::uint32_t attributes) {
    ULVO_TRACE_SCOPE("fs_utils::set_file_attributes");
    fs_helpers::scoped_wow64_fs_redirection_disabler guard;
    const std::string native = native_path(path);
    platform::file_status status;
    bool ok = platform::query_status(native, status);
    if (ok && status.kind != platform::object_kind::symlink) {
        std::uint32_t mode = status.mode;
        if ((attributes & file_attribute_readonly) != 0) {
            mode &= ~0222u;
        } else if ((mode & 0222) == 0) {
            mode |= 0200;
        }
        // An unchanged mode skips the change_mode call.
        ok = mode == status.mode || platform::change_mode(native, mode);
    }
    if (!ok) ULVO_THROW(win32::exception("SetFileAttributesW"), L"failed for file '", path, L"'");
}

std::uint32_t get_file_attributes(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::get_file_attributes");
    fs_helpers::scoped_wow64_fs_redirection_disabler guard;
    platform::file_status status;
    if (!platform::query_status(native_path(path), status)) {
        ULVO_THROW(win32::exception("GetFileAttributesW"), L"failed for file '", path, L"'");
    }
    return attributes_of(status);
}

// A read, then a write only when the bit is set, so a writable file causes no mode change.
void remove_read_only_attribute(const std::wstring& file_name) {
    ULVO_TRACE_SCOPE("fs_utils::remove_read_only_attribute");
    if (file_name.empty()) common::throw_application_error(app_error::empty_file_name);
    const std::uint32_t attributes = get_file_attributes(file_name);
    if ((attributes & file_attribute_readonly) != 0) {
        set_file_attributes(file_name, attributes & ~file_attribute_readonly);
    }
}

std::vector<std::uint8_t> read_file(const std::wstring& file_name) {
    ULVO_TRACE_SCOPE("fs_utils::read_file");
    const std::uint64_t size = get_file_size(file_name);
    // Checking the size before allocating keeps an oversized file from being buffered at all.
    if (size > max_read_file_size) {
        common::throw_application_error(app_error::file_too_large, L"file_name: ", file_name, L"; file size: ", size,
                                        L"; max file size: ", max_read_file_size);
    }
    // A FIFO or device at the name would block the reader: only a regular file is read.
    const platform::unique_fd fd = platform::open_file(native_path(file_name), platform::open_mode::read_regular);
    if (!fd) common::throw_application_error(app_error::file_open_for_reading_failed, L"file_name: ", file_name);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // The read must fill exactly the size queried by path: a file that shrank since then fails,
    // and bytes added since then are not read.
    if (!platform::read_fully(fd.get(), data.data(), data.size(), done) || done != data.size()) {
        common::throw_application_error(app_error::unexpected_read_amount, L"file_name: ", file_name);
    }
    return data;
}

void write_file(const std::wstring& file_name, const std::vector<std::uint8_t>& data) {
    ULVO_TRACE_SCOPE("fs_utils::write_file");
    const platform::unique_fd fd =
        platform::open_file(native_path(file_name), platform::open_mode::create_or_truncate);
    if (!fd) common::throw_application_error(app_error::file_open_for_writing_failed, L"file_name: ", file_name);
    std::size_t done = 0;
    // On a short write the message reports how many bytes did land.
    if (!platform::write_fully(fd.get(), data.data(), data.size(), done) || done != data.size()) {
        common::throw_application_error(app_error::unexpected_write_amount, L"file_name: ", file_name, L" written: ",
                                        done, L" bytes");
    }
}

std::uint32_t write_file(const handle_holder& handle, const void* buffer, std::uint64_t size) {
    ULVO_TRACE_SCOPE("fs_utils::write_file");
    check_valid(handle);
    // A zero size returns before the buffer is checked, so a null buffer with size 0 is accepted.
    if (size == 0) return 0;
    if (buffer == nullptr) common::throw_application_error(app_error::null_buffer_argument);
    // The count is reported back as 32 bits, so a larger write would be misreported.
    if (size > max_write_size) {
        ULVO_THROW(win32::exception(win32::make_error_code(win32::error_invalid_parameter), std::string("WriteFile")),
                   L"Failed Writing ", size, L" bytes");
    }
    std::size_t done = 0;
    if (!platform::write_fully(handle.fd(), buffer, static_cast<std::size_t>(size), done)) {
        ULVO_THROW(win32::exception("WriteFile"), L"Failed Writing ", size, L" bytes");
    }
    // done cannot exceed size, which is at most max_write_size, so it fits in 32 bits.
    return static_cast<std::uint32_t>(done);
}

handle_holder create_file_for_writing(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::create_file_for_writing");
    // Creates the file or truncates it to empty, with mode 0644 for a new file.
    platform::unique_fd fd = platform::open_file(native_path(path), platform::open_mode::create_or_truncate, 0644);
    if (!fd) ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", path, L"'");
    return handle_holder(fd.release());
}

void write_file_at(const handle_holder& handle, std::uint64_t offset, const void* buffer, std::size_t size) {
    check_valid(handle);
    if (size == 0) return;
    if (buffer == nullptr) common::throw_application_error(app_error::null_buffer_argument);
    std::size_t done = 0;
    // The failure message includes the byte count that was written before the error.
    if (!platform::write_fully_at(handle.fd(), buffer, size, offset, done)) {
        ULVO_THROW(win32::exception("WriteFile"), L"Failed Writing ", size, L" bytes at ", offset, L"; written ", done);
    }
}

void set_end_of_file(const handle_holder& handle, std::uint64_t size) {
    ULVO_TRACE_SCOPE("fs_utils::set_end_of_file");
    check_valid(handle);
    if (!platform::truncate_file(handle.fd(), size)) ULVO_THROW(win32::exception("SetEndOfFile"), L"size = ", size);
}

handle_holder open_file_for_sequential_reading(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::open_file_for_sequential_reading");
    platform::unique_fd fd = platform::open_file(native_path(path), platform::open_mode::read_only);
    if (!fd) ULVO_THROW(win32::exception("CreateFile"), L"file name = ", path);
    // The advice is a hint, and its result is not checked.
    platform::advise_sequential(fd.get());
    return handle_holder(fd.release());
}

std::size_t read_file_at(const handle_holder& handle, std::uint64_t offset, void* buffer, std::size_t size) {
    check_valid(handle);
    std::size_t done = 0;
    // Unlike read_file, a short count is returned to the caller rather than thrown.
    if (!platform::read_fully_at(handle.fd(), buffer, size, offset, done)) {
        ULVO_THROW(win32::exception("ReadFile"), L"offset = ", offset, L", size = ", size);
    }
    return done;
}

void set_file_pointer(const handle_holder& handle, std::int64_t offset) {
    ULVO_TRACE_SCOPE("fs_utils::set_file_pointer");
    check_valid(handle);
    // A negative offset is rejected before seeking; the position the seek reports is then
    // discarded.
    if (offset < 0) common::throw_application_error(app_error::set_file_pointer_invalid_argument);
    std::int64_t position = 0;
    if (!platform::seek(handle.fd(), offset, platform::seek_origin::begin, position)) {
        ULVO_THROW(win32::exception("SetFilePointerEx"));
    }
}

std::int64_t get_file_pointer(const handle_holder& handle) {
    ULVO_TRACE_SCOPE("fs_utils::get_file_pointer");
    check_valid(handle);
    std::int64_t position = 0;
    if (!platform::seek(handle.fd(), 0, platform::seek_origin::current, position)) {
        ULVO_THROW(win32::exception("SetFilePointerEx"));
    }
    // A negative position from the platform is reported as an application error rather than
    // returned.
    if (position < 0) common::throw_application_error(app_error::set_file_pointer_unexpected);
    return position;
}

std::uint64_t get_file_last_write_time(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::get_file_last_write_time");
    if (path.empty()) ULVO_THROW(std::invalid_argument("Empty path was passed."));
    // read_regular opens only a regular file, so a FIFO or device at the path fails here instead
    // of blocking.
    const platform::unique_fd fd = platform::open_file(native_path(path), platform::open_mode::read_regular);
    if (!fd) ULVO_THROW(win32::exception("CreateFileW"), L"Failed for path: ", path);
    platform::file_status status;
    if (!platform::query_status(fd.get(), status)) {
        ULVO_THROW(win32::exception("GetFileTime"), L"Failed for path: ", path);
    }
    // The modification time is read through the open descriptor and returned in FILETIME units.
    return to_filetime(status.modified_seconds, status.modified_nanoseconds);
}

namespace {

// Function-local statics are built on first use, and that first construction is thread-safe under
// C++11.
std::mutex& replace_fault_mutex() {
    static std::mutex mutex;
    return mutex;
}

details::replace_fault_hook& replace_fault() {
    static details::replace_fault_hook hook;  // under replace_fault_mutex
    return hook;
}

}  // namespace

// Replaces the process-wide hook; an empty hook turns the fault injection off.
void details::set_replace_file_fault_hook(replace_fault_hook hook) {
    const std::lock_guard lock(replace_fault_mutex());
    replace_fault() = std::move(hook);
}

void replace_file(const std::wstring& path, const std::vector<std::uint8_t>& data) {
    // An empty temp path leaves options.temp_path at its default.
    replace_file(path, data, std::wstring());
}

void replace_file(const std::wstring& path, const std::vector<std::uint8_t>& data, const std::wstring& temp_path) {
    ULVO_TRACE_SCOPE("fs_utils::replace_file");
    platform::replace_options options;
    if (!temp_path.empty()) options.temp_path = native_path(temp_path);
    // keep_owner is always set here, for both overloads.
    options.keep_owner = true;
    // The hook is copied under the lock and called after the lock is released, so a hook that
    // takes time does not block set_replace_file_fault_hook. Without a hook this returns 0.
    options.before_rename = [&path]() -> int {
        details::replace_fault_hook hook;
        {
            const std::lock_guard lock(replace_fault_mutex());
            hook = replace_fault();
        }
        return hook ? hook(path) : 0;
    };
    if (!platform::replace_file(native_path(path), data.data(), data.size(), options)) {
        ULVO_THROW(win32::exception("ReplaceFileW"), L"failed for file '", path, L"'");
    }
}

}  // namespace fs_utils
