// copy_file and its helpers (fs_utils.h). A plain copy writes into the target in place; a move
// never touches the old target until the new content is complete and durable beside it, so the
// worker's ".part" file and whatever the target held survive any failure of the move.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
#include <system_error>

#include "common/details/native_path.h"
#include "common/fs_utils.h"
#include "common/path_helpers.h"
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

using common::details::native_path;

std::wstring hex_lower(unsigned value) {
    std::wostringstream text;
    text << L"0x" << std::hex << value;
    return text.str();
}

struct free_deleter {
    void operator()(std::uint8_t* block) const noexcept { std::free(block); }
};

// The one buffer of a copy, zero-filled; calloc leaves untouched pages unmapped, so a small file
// does not pay for the whole block.
std::unique_ptr<std::uint8_t, free_deleter> allocate_block(std::size_t size) {
    auto* block = static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
    if (block == nullptr) throw std::bad_alloc();
    return std::unique_ptr<std::uint8_t, free_deleter>(block);
}

// Copies the whole source (its size read from the handle) into the target's current position.
void copy_blocks(const handle_holder& source, const std::wstring& source_path, const handle_holder& target,
                 const std::wstring& target_path, std::size_t block_size) {
    if (block_size == 0) block_size = details::copy_block_size;  // a zero block would never end
    std::uint64_t remaining = get_file_size(source);
    const auto block = allocate_block(block_size);
    while (remaining != 0) {
        const std::size_t n = remaining < block_size ? static_cast<std::size_t>(remaining) : block_size;
        std::size_t done = 0;
        if (!platform::read_fully(source.fd(), block.get(), n, done)) {
            ULVO_THROW(win32::exception("ReadFile"), L"failed for file '", source_path, L"'");
        }
        if (done != n) {
            win32::set_last_error(win32::error_handle_eof);
            ULVO_THROW(win32::exception("ReadFile"), L"failed (unexpected I/O bytes count) for file '", source_path,
                       L"'");
        }
        if (!platform::write_fully(target.fd(), block.get(), n, done)) {
            ULVO_THROW(win32::exception("WriteFile"), L"failed for file '", target_path, L"'");
        }
        if (done != n) {
            ULVO_THROW(win32::exception("WriteFile"), L"failed (unexpected written bytes count) for file '",
                       target_path, L"'");
        }
        remaining -= n;
    }
}

// Makes a rename in the directory of `path` durable. The rename itself has happened, so a failure
// here is only logged: reporting it would call a finished move failed.
void sync_directory_of(const std::wstring& path) {
    const std::wstring directory = path_helpers::get_directory_path(get_full_path_name(path));
    const platform::unique_fd fd = platform::open_directory(native_path(directory));
    if (!fd || !platform::sync(fd.get())) {
        ULVO_LOG(warn) << L"Failed to sync directory '" << directory << L"', error " << win32::get_last_error();
    }
}

bool default_rename(const std::string& from, const std::string& to) { return platform::rename_path(from, to); }

// A move across file systems: the copy goes to a new file beside the target, which replaces the
// target only once it is whole and synced; the source goes last.
void move_by_copy(const handle_holder& source, const std::wstring& source_path, const std::wstring& target_path,
                  std::size_t block_size) {
    const std::wstring directory = path_helpers::get_directory_path(get_full_path_name(target_path));
    unique_temp_file temp =
        create_unique_temp_file_with_handle(directory, (path_helpers::get_file_name(target_path) + L".").c_str());
    bool renamed = false;
    try {
        copy_blocks(source, source_path, temp.handle, temp.path, block_size);
        // The target looks as a rename would have left it: with the source's permissions.
        platform::file_status status;
        if (!platform::query_status(source.fd(), status) ||
            !platform::change_mode(native_path(temp.path), status.mode & 07777)) {
            ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", temp.path, L"'");
        }
        details::flush_file_buffers(temp.handle);
        temp.handle.reset();
        if (!platform::rename_path(native_path(temp.path), native_path(target_path))) {
            ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", target_path, L"'");
        }
        renamed = true;
    } catch (...) {
        if (!renamed) {
            temp.handle.reset();
            try {
                delete_file(temp.path);
            } catch (const std::exception& e) {
                ULVO_LOG(warn) << L"Failed to remove the temporary file '" << temp.path << L"': " << e.what();
            }
        }
        throw;
    }
    sync_directory_of(target_path);
    delete_file(source_path);
}

}  // namespace

void copy_file(const std::wstring& source, const std::wstring& target, bool move) {
    details::copy_file(source, target, move, details::copy_seams{});
}

std::wstring get_full_path_name(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::get_full_path_name");
    if (path.empty()) {
        win32::set_last_error(win32::error_invalid_parameter);
        ULVO_THROW(win32::exception("GetFullPathNameW"));
    }
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(native_path(path)), error);
    if (error) {
        win32::set_last_error_from_errno(error.value());
        ULVO_THROW(win32::exception("GetFullPathNameW"));
    }
    return string_conversion::utf8_to_wide_lenient(full.native());
}

namespace details {

void copy_file(const std::wstring& source, const std::wstring& target, bool move, const copy_seams& seams) {
    ULVO_TRACE_SCOPE("fs_utils::copy_file");
    if (!move) {
        copy_file_with_block_processing(source, target, create_handle_kernel, seams.block_size);
        return;
    }
    const handle_holder opened = create_handle_nt_dll(source);
    // What the rename publishes must already be on the disk, as a copy's target would be.
    flush_file_buffers(opened);
    const std::function<bool(const std::string&, const std::string&)> rename =
        seams.rename ? seams.rename : default_rename;
    if (rename(native_path(source), native_path(target))) {
        sync_directory_of(target);
        return;
    }
    if (win32::get_last_error() != win32::error_not_same_device) {
        ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", target, L"'");
    }
    ULVO_LOG(trace) << L"Moving " << source << L" to " << target << L" across file systems by a copy";
    move_by_copy(opened, source, target, seams.block_size);
}

void copy_file_with_block_processing(const std::wstring& source, const std::wstring& target,
                                     const source_handle_factory& factory, std::size_t block_size) {
    ULVO_TRACE_SCOPE("fs_utils::details::copy_file_with_block_processing");
    const handle_holder source_handle = factory(source);
    platform::unique_fd fd = platform::open_file(native_path(target), platform::open_mode::create_or_truncate);
    if (!fd) ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", target, L"'");
    // Declared after the source, so the target is closed first.
    const handle_holder target_handle(fd.release());
    copy_blocks(source_handle, source, target_handle, target, block_size);
    flush_file_buffers(target_handle);
}

handle_holder create_handle_kernel(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::details::create_handle_kernel");
    platform::unique_fd fd = platform::open_file(native_path(path), platform::open_mode::read_only);
    if (!fd) ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", path, L"'");
    platform::file_status status;
    if (!platform::query_status(fd.get(), status)) {
        ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", path, L"'");
    }
    if (status.kind == platform::object_kind::directory) {
        win32::set_last_error(win32::error_access_denied);
        ULVO_THROW(win32::exception("CreateFileW"), L"failed for file '", path, L"'");
    }
    return handle_holder(fd.release());
}

handle_holder create_handle_nt_dll(const std::wstring& path) {
    ULVO_TRACE_SCOPE("fs_utils::details::create_handle_nt_dll");
    const std::wstring full_path = get_full_path_name(path);
    platform::unique_fd fd = platform::open_file(native_path(full_path), platform::open_mode::read_only);
    int error_number = fd ? 0 : errno;
    platform::file_status status;
    if (fd && !platform::query_status(fd.get(), status)) error_number = errno;
    if (fd && error_number == 0 && status.kind == platform::object_kind::directory) error_number = EISDIR;
    if (error_number != 0) {
        const std::wstring text = get_nt_status_message(error_number);
        common::throw_application_error(app_error::file_open_failed, L"NtCreateFile failed: ", text, L" (",
                                        hex_lower(static_cast<unsigned>(error_number)), L") for file: ", full_path);
    }
    return handle_holder(fd.release());
}

void flush_file_buffers(const handle_holder& handle) {
    ULVO_TRACE_SCOPE("fs_utils::details::flush_file_buffers");
    if (!handle.is_valid()) {
        common::throw_application_error(app_error::invalid_handle, L"The passed argument handle can't be invalid");
    }
    if (!platform::sync(handle.fd())) ULVO_THROW(win32::exception("FlushFileBuffers"), L"Failed to flush file I/O buffers");
}

std::wstring get_nt_status_message(int error_number) {
    return string_conversion::utf8_to_wide_lenient(std::strerror(error_number));
}

}  // namespace details
}  // namespace fs_utils
