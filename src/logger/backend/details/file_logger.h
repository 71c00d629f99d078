// The developer log's file writer: the current log file N.log in the log directory D, rolled over
// to N.log.1 .. N.log.<max_backup_index> when it reaches max_file_size, with a bounded queue of
// lines that could not be written yet and a count of the ones that had to be dropped. Each message
// is one line: the control characters of its text are escaped (message::format_escaped_to), so a
// text can never start a line of its own.
//
// Thread-safe: every push is one critical section (the banner, the queued lines, the new line and
// a roll), so lines never interleave and rolling never races with writing. Reports its own failures
// on the debug output only; nothing here reaches the code that logs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/backend/details/log_file_writer.h"
#include "logger/backend/logger_settings.h"
#include "logger/message.h"

namespace cpplogger {

// Calls `callback` with the full path of every regular file in `directory` (links among the
// entries are not followed; a link naming the directory itself is). A missing directory calls
// nothing; another failure throws details::rolling_exception.
void for_each_file_in_directory(const std::wstring& directory, const std::function<void(const std::wstring&)>& callback);

namespace details {

class rolling_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The number a path ends with (".log.12" gives 12); 0 when it does not end in a digit.
int get_backup_index(const std::wstring& path) noexcept;

// The backup index of a file name that is exactly N ".log" (0) or N ".log." digits; nullopt for
// every other name, however alike ("N.log.bak", "info_file.N.log", "N.log.log", "N.log.01").
std::optional<int> log_file_index(const std::wstring& file_name, const std::wstring& log_name) noexcept;

class file_logger {
public:
    static constexpr std::size_t max_pending = 2000;

    // Opens nothing; the first line opens the file. An empty logs_dir writes nothing at all.
    file_logger(std::wstring logs_dir, std::wstring log_name);
    file_logger(const file_logger&) = delete;
    file_logger& operator=(const file_logger&) = delete;

    // Writes the message with these settings (a copy taken with the message).
    void push(const message& m, const logger_settings& settings);

    const std::wstring& logs_dir() const noexcept { return logs_dir_; }
    const std::wstring& log_name() const noexcept { return log_name_; }

private:
    struct log_file {
        std::wstring path;
        int backup_index;
    };

    void write(const message& m);
    bool write_line(const std::wstring& line, bool check_size, bool& full);
    void open_current_file();
    void roll();
    void clear_current_file();
    std::wstring backup_path(int index) const;
    const std::wstring& line_of(const message& m);

    const std::wstring logs_dir_;
    const std::wstring log_name_;
    const std::wstring current_path_;
    std::mutex mutex_;
    std::vector<log_file> log_files_;
    logger::log_file_writer writer_;
    std::deque<message> pending_;
    std::uint32_t lost_count_ = 0;
    logger_settings settings_;
    std::wstring line_;  // reused for every line
};

}  // namespace details
}  // namespace cpplogger
