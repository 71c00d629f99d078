/*
 * Opens the log file by its UTF-8 path, appending or emptying it, then writes UTF-8 text to it and
 * keeps a byte count that starts at the file's size when opened. open closes any earlier file
 * before it tries the new one. The descriptor, path and size are stored only after the size query
 * succeeds, so a failed open leaves the writer closed. Writing to a closed writer echoes the text
 * to the debug output and then throws.
 */
#include "logger/backend/details/log_file_writer.h"

#include "diag_core/string_conversion.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/debug_output.h"
#include "logger/backend/details/file_system.h"

namespace logger {

namespace file_system = cpplogger::details::file_system;

void log_file_writer::open(const std::wstring& path, int mode) {
    if (mode != 0 && mode != 1) throw std::invalid_argument("Log file writer error: wrong file open permission.");
    // Closing first means that a failed open below never leaves the earlier file in place.
    close();
    const std::string narrow = string_conversion::wide_to_utf8(path);
    // Not world-readable: log lines may carry what a user would rather keep to the operators.
    platform::unique_fd file = mode == 0 ? file_system::open_regular_for_appending(narrow, 0640)
                                         : file_system::truncate_existing_regular(narrow);
    if (!file.valid()) {
        // What another account may have put at the name is refused, never written through; say so
        // where the logger's own troubles go.
        const std::uint32_t error = win32::get_last_error();
        // Only these two errors get an explanation on the debug output; any other failure just
        // throws.
        if (error == win32::error_access_denied || error == win32::error_invalid_parameter) {
            debug_output::write("The log file " + narrow + " is refused: " +
                                (error == win32::error_invalid_parameter ? "it is not a regular file"
                                                                  : "it belongs to another user or cannot be opened") +
                                "\n");
        }
        throw log_file_writer_exception("Could not open log file.");
    }
    platform::file_status status;
    if (!platform::query_status(file.get(), status)) {
        throw std::runtime_error("logger get_file_size exception: GetFileAttributesExW failed with error: " +
                                 std::to_string(win32::get_last_error()));
    }
    // Members are set only after every check has passed, so an exception above leaves fd_ reset
    // and path_ empty from close().
    fd_ = std::move(file);
    path_ = path;
    size_ = status.size;
}

void log_file_writer::write(const std::wstring& text) {
    // Empty text returns before the open check, so it never throws, even on a closed writer.
    if (text.empty()) return;
    if (!is_open()) {
        debug_output::write(text + L"\n");
        throw log_file_writer_exception("Could not write to a closed log file.");
    }
    write_utf8(string_conversion::wide_to_utf8(text));
}

void log_file_writer::write_utf8(const std::string& text) {
    if (text.empty()) return;
    if (!is_open()) {
        debug_output::write(text + "\n");
        throw log_file_writer_exception("Could not write to a closed log file.");
    }
    if (!file_system::write_whole(fd_.get(), text.data(), text.size())) {
        throw log_file_writer_exception("Could not write to the log file.");
    }
    // The count is in UTF-8 bytes, not wide characters: the wide text "é€a" adds 2 + 3 + 1 = 6.
    size_ += text.size();
}

void log_file_writer::close() noexcept {
    // size_ is left as it is; the next open sets it again from the file's status.
    path_.clear();
    fd_.reset();
}

}  // namespace logger
