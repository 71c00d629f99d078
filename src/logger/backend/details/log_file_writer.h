// The raw log file: opened by path, written in UTF-8, its size tracked. Not thread-safe; the file
// logger serializes its use.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/descriptor.h"

namespace logger {

class log_file_writer_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class log_file_writer {
public:
    log_file_writer() = default;
    ~log_file_writer() { close(); }
    log_file_writer(const log_file_writer&) = delete;
    log_file_writer& operator=(const log_file_writer&) = delete;

    // Mode 0 appends (creating a missing file), mode 1 empties an existing file. A symbolic link or
    // anything but a regular file at the path is refused. Throws log_file_writer_exception "Could
    // not open log file." (the writer stays closed), std::invalid_argument for another mode.
    void open(const std::wstring& path, int mode);
    // Appends the text in UTF-8 and counts its bytes into size(). The text is written whole or not
    // at all. Throws log_file_writer_exception when closed or when the write fails.
    void write(const std::wstring& text);
    void write_utf8(const std::string& text);
    void close() noexcept;

    bool is_open() const noexcept { return fd_.valid(); }
    const std::wstring& path() const noexcept { return path_; }
    // The file's size when opened plus the bytes written since.
    std::uint64_t size() const noexcept { return size_; }

private:
    platform::unique_fd fd_;
    std::wstring path_;
    std::uint64_t size_ = 0;
};

}  // namespace logger
