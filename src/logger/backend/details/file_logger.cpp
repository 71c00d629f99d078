/*
 * Appends log messages as UTF-8 lines to the file of one log name and rolls it into numbered
 * backups when it reaches the configured size. push locks the logger, keeps the caller's settings
 * and hands the message to write. write first writes a lost-messages banner and any lines that
 * failed before, then the new line. A failed line is queued, and once the queue exceeds
 * max_pending the oldest is dropped and counted as lost. When the new line brings the file to its
 * limit, roll lists the directory, deletes the backups past the limit and renames the rest one
 * index up, so the current file becomes backup 1.
 */
#include "logger/backend/details/file_logger.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "diag_core/string_conversion.h"
#include "logger/debug_output.h"
#include "logger/backend/details/file_system.h"
#include "logger/backend/file_queries.h"
#include "platform/files.h"

namespace cpplogger {

// Calls back with the full path of every entry the listing reports as a regular file. A missing
// directory lists nothing; any other failure to open or list throws rolling_exception, which roll
// catches.
void for_each_file_in_directory(const std::wstring& directory, const std::function<void(const std::wstring&)>& callback) {
    const platform::unique_fd listing = details::file_system::open_directory(string_conversion::wide_to_utf8(directory));
    if (!listing.valid()) {
        if (errno == ENOENT) return;
        throw details::rolling_exception("FindFirstFile failed");
    }
    const bool listed = platform::list_directory(listing.get(), [&](const std::string& name, platform::entry_kind kind) {
        if (kind == platform::entry_kind::regular) {
            callback(details::concatenate_paths(directory, string_conversion::utf8_to_wide_lenient(name)));
        }
        return true;
    });
    if (!listed) throw details::rolling_exception("FindFirstFile failed");
}

namespace details {
namespace {

// The lost count appears once, before the next lines written; write resets it only after the
// banner itself is written.
std::wstring banner(std::uint32_t lost) {
    const std::wstring stars(46, L'*');
    return L"\n " + stars + L"\n *** Failures in logging\n *** Number irretrievably lost messages: " +
           std::to_wstring(lost) + L"\n " + stars + L"\n\n";
}

std::wstring file_name_of(const std::wstring& path) {
    const auto slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The value of the trailing decimal digits, 0 when there are none, capped at INT_MAX instead of
// overflowing: "svc.log.12" gives 12.
int get_backup_index(const std::wstring& path) noexcept {
    std::size_t start = path.size();
    while (start > 0 && path[start - 1] >= L'0' && path[start - 1] <= L'9') --start;
    long long value = 0;
    for (std::size_t i = start; i < path.size(); ++i) {
        value = value * 10 + (path[i] - L'0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

// For log name "svc": "svc.log" gives 0 and "svc.log.3" gives 3, while "svc.log.", "svc.log.03",
// "svc.log.3a" and "svc.logs" give nullopt.
std::optional<int> log_file_index(const std::wstring& file_name, const std::wstring& log_name) noexcept {
    constexpr std::wstring_view suffix = L".log";
    if (file_name.size() < log_name.size() + suffix.size() || file_name.compare(0, log_name.size(), log_name) != 0 ||
        file_name.compare(log_name.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::size_t rest = log_name.size() + suffix.size();
    if (rest == file_name.size()) return 0;
    // "N.log.01" is no name this logger makes: taken as backup 1 it would be renamed like one.
    if (file_name[rest] != L'.' || rest + 1 == file_name.size() || file_name[rest + 1] == L'0') return std::nullopt;
    for (std::size_t i = rest + 1; i < file_name.size(); ++i) {
        if (file_name[i] < L'0' || file_name[i] > L'9') return std::nullopt;
    }
    // Only digits follow the dot here, so the trailing digits are exactly the backup index.
    return get_backup_index(file_name);
}

file_logger::file_logger(std::wstring logs_dir, std::wstring log_name)
    : logs_dir_(std::move(logs_dir)),
      log_name_(std::move(log_name)),
      current_path_(concatenate_paths(logs_dir_, log_name_ + L".log")) {}

std::wstring file_logger::backup_path(int index) const {
    return current_path_ + L'.' + std::to_wstring(index);
}

// line_ is reused for every line, so the reference holds only until the next call; write passes it
// straight to write_line.
const std::wstring& file_logger::line_of(const message& m) {
    line_.clear();
    // Texts carry names and words from outside (a server's, a file's, a peer's): escaped here, once
    // for every statement, none of them can end its line or start one that looks like the log's.
    m.format_escaped_to(line_, true);
    return line_;
}

void file_logger::push(const message& m, const logger_settings& settings) {
    // Without a directory the file would land in the file-system root: write nothing.
    if (logs_dir_.empty()) return;
    // settings_, the queue, the lost count and the writer are shared by all callers, so each
    // message is written under the lock.
    std::lock_guard lock(mutex_);
    settings_ = settings;
    write(m);
}

void file_logger::write(const message& m) {
    try {
        bool full = false;
        bool ok = true;
        // Banner first, then queued lines oldest first, then the new one, so lines keep their
        // order in the file; once one fails, the rest are not tried.
        if (lost_count_ > 0) {
            ok = write_line(banner(lost_count_), false, full);
            if (ok) lost_count_ = 0;
        }
        while (ok && !pending_.empty()) {
            ok = write_line(line_of(pending_.front()), false, full);
            if (ok) pending_.pop_front();
        }
        // Only the new line checks the size, so queued lines alone never trigger a roll, but their
        // bytes count toward the limit that the new line checks.
        const bool failed = !ok || !write_line(line_of(m), true, full);
        if (failed) {
            pending_.push_back(m);
            // The queue holds at most max_pending messages: one more drops the oldest and counts
            // it as lost.
            if (pending_.size() > max_pending) {
                pending_.pop_front();
                ++lost_count_;
            }
        }
        if (full) roll();
    } catch (const std::bad_alloc& e) {
        debug_output::write(std::string_view(e.what()));
    } catch (const std::exception& e) {
        debug_output::write(std::string("STL exception in worker filestream logger: ") + e.what());
    } catch (...) {
        debug_output::write(std::string_view("Unknown exception in worker filestream logger"));
    }
}

bool file_logger::write_line(const std::wstring& line, bool check_size, bool& full) {
    try {
        if (!writer_.is_open()) open_current_file();
        std::string bytes = string_conversion::wide_to_utf8(line);
        bytes += '\n';
        writer_.write_utf8(bytes);
        // Closing at the limit makes the next write_line open the current path afresh after roll
        // has renamed the full file.
        if (check_size && writer_.size() >= settings_.max_file_size) {
            full = true;
            writer_.close();
        }
        return true;
    } catch (const logger::log_file_writer_exception& e) {
        debug_output::write(std::string(e.what()) + "\n");
        writer_.close();
        return false;
    }
}

void file_logger::open_current_file() {
    // The current file joins the list as index 0 only once, so clear_current_file, which does
    // nothing on an empty list, finds an entry even before any roll has listed the directory.
    const bool known = std::any_of(log_files_.begin(), log_files_.end(),
                                   [](const log_file& f) { return f.backup_index == 0; });
    if (!known) log_files_.push_back({current_path_, 0});
    writer_.open(current_path_, 0);
}

void file_logger::roll() {
    try {
        std::vector<log_file> files;
        for_each_file_in_directory(logs_dir_, [&](const std::wstring& path) {
            if (const auto index = log_file_index(file_name_of(path), log_name_)) files.push_back({path, *index});
        });
        std::stable_sort(files.begin(), files.end(),
                         [](const log_file& a, const log_file& b) { return a.backup_index < b.backup_index; });
        log_files_ = std::move(files);

        // The walk above saw the directory, so it opens; if it vanished since, nothing below is done.
        const platform::unique_fd dir = file_system::open_directory(string_conversion::wide_to_utf8(logs_dir_));
        // With max_backup_index 3 and files svc.log, .1, .2 and .3, backup .3 is deleted, then .2
        // becomes .3, .1 becomes .2 and svc.log becomes .1. With 0, every backup and then the
        // current file itself are deleted, and nothing is renamed.
        const auto max_index = static_cast<long long>(settings_.max_backup_index);
        const auto remove_last = [&] {
            const std::wstring& path = log_files_.back().path;
            if (!file_system::remove_at(dir.get(), string_conversion::wide_to_utf8(file_name_of(path)))) {
                throw rolling_exception("Can't remove stale file: " + string_conversion::wide_to_utf8(path));
            }
            log_files_.pop_back();
        };
        while (!log_files_.empty() && log_files_.back().backup_index > max_index) remove_last();
        if (!log_files_.empty() && log_files_.back().backup_index == max_index) remove_last();

        // Renaming from the highest index down frees each target before it is used; the renames
        // never replace, so a name that already exists stops the roll instead of losing a file.
        for (auto it = log_files_.rbegin(); it != log_files_.rend(); ++it) {
            const std::wstring next = backup_path(it->backup_index + 1);
            if (!file_system::rename_at_no_replace(dir.get(), string_conversion::wide_to_utf8(file_name_of(it->path)),
                                                   string_conversion::wide_to_utf8(file_name_of(next)))) {
                throw rolling_exception("Can't rename log file from: " + string_conversion::wide_to_utf8(it->path) +
                                        " to: " + string_conversion::wide_to_utf8(next));
            }
            it->path = next;
            ++it->backup_index;
        }
    } catch (const rolling_exception& e) {
        debug_output::write(std::string("Not rolling files: ") + e.what() + "\n");
        clear_current_file();
    }
}

// Opens the current path with mode 1 and closes it at once, so the next write_line opens it anew;
// with no known log file it only closes the writer.
void file_logger::clear_current_file() {
    writer_.close();
    if (log_files_.empty()) return;
    try {
        // The current file by its own name: when the listing failed, log_files_ still holds the
        // previous roll's list, whose first entry is the newest backup.
        writer_.open(current_path_, 1);
    } catch (const logger::log_file_writer_exception& e) {
        debug_output::write(std::string("Not clear file data: ") + e.what() + "\n");
    }
    writer_.close();
}

}  // namespace details
}  // namespace cpplogger
