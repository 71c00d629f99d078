#include "logger/backend/archiving.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/date_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/last_error.h"
#include "logger/debug_output.h"
#include "logger/backend/details/file_system.h"
#include "logger/backend/file_queries.h"
#include "logger/backend/zip.h"
#include "platform/files.h"

namespace cpplogger::details::archiving {
namespace {

constinit std::atomic<clock_function> test_clock{nullptr};

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

struct archive_file {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
};

// What one walk of the log directory finds: names relative to it.
struct findings {
    std::vector<archive_file> archives;
    std::uint64_t total = 0;
    std::vector<archive_file> stale;
};

// Serializes whole runs: the archive name and the deletions assume no other run in between.
std::mutex archiving_runs;

// Whether the entry is still the file the walk found (a dump file only ever grows).
bool unchanged_since_walk(int dir_fd, const archive_file& found) {
    platform::file_status status;
    return file_system::query_at(dir_fd, found.name, status) && status.kind == platform::object_kind::regular &&
           status.size == found.size && status.modified_seconds == found.modified_seconds &&
           status.modified_nanoseconds == found.modified_nanoseconds;
}

findings walk(int dir_fd, const std::wstring& prefix) {
    findings found;
    const bool complete = platform::list_directory(dir_fd, [&](const std::string& name, platform::entry_kind) {
        platform::file_status status;
        // Links, directories, FIFOs and devices are never packed, counted or deleted.
        if (!file_system::query_at(dir_fd, name, status) || status.kind != platform::object_kind::regular) {
            return true;
        }
        // An archive is a file whose extension is ".zip": a ".zip" elsewhere in the path (a
        // log directory named "logs.zip.d") must not turn every log into an archive.
        if (ends_with(name, ".zip")) {
            found.archives.push_back({name, status.size, status.modified_seconds, status.modified_nanoseconds});
            found.total += status.size;
            return true;
        }
        std::wstring wide;
        try {
            wide = string_conversion::utf8_to_wide(name);
        } catch (const std::range_error&) {
            return true;  // not a name this system writes, and no wide path could name it again
        }
        if (wide.find(prefix) != std::wstring::npos && contains_date(wide)) {
            found.stale.push_back({name, status.size, status.modified_seconds, status.modified_nanoseconds});
        }
        return true;
    });
    if (!complete) report_listing_failure(true, win32::get_last_error());
    return found;
}

void trim_archives(int dir_fd, findings& found, std::uint64_t max_file_size) {
    if (found.archives.empty() || found.total <= max_file_size) return;
    std::stable_sort(found.archives.begin(), found.archives.end(), [](const archive_file& a, const archive_file& b) {
        return a.modified_seconds != b.modified_seconds ? a.modified_seconds < b.modified_seconds
                                                        : a.modified_nanoseconds < b.modified_nanoseconds;
    });
    for (const archive_file& archive : found.archives) {
        if (found.total <= max_file_size) break;
        file_system::remove_at(dir_fd, archive.name);  // a failure leaves it for the next run
        found.total -= archive.size;
    }
}

}  // namespace

std::wstring archive_prefix(const std::wstring& log_name) {
    const std::wstring process = L"_" + std::to_wstring(::getpid());
    const std::size_t at = log_name.find(process);
    return at == std::wstring::npos ? log_name : log_name.substr(0, at);
}

bool contains_date(const std::wstring& name) {
    static constexpr char shape[] = "dddd-dd-dd";
    constexpr std::size_t length = sizeof shape - 1;
    for (std::size_t start = 0; start + length <= name.size(); ++start) {
        bool matches = true;
        for (std::size_t i = 0; i < length && matches; ++i) {
            const wchar_t c = name[start + i];
            matches = shape[i] == 'd' ? is_digit(c) : c == L'-';
        }
        if (matches) return true;
    }
    return false;
}

std::wstring make_archive_name(const std::wstring& logs_dir, const std::wstring& prefix) {
    const clock_function clock = test_clock.load(std::memory_order_acquire);
    const std::time_t now = clock != nullptr ? clock() : std::time(nullptr);
    const std::wstring base =
        prefix + string_conversion::utf8_to_wide_lenient(date_helpers::format_time(now, "%Y-%m-%d_%H-%M-%S"));
    std::wstring name = base + L".zip";
    for (unsigned counter = 1;; ++counter) {
        platform::file_status status;
        const bool taken =
            platform::query_status(string_conversion::wide_to_utf8(concatenate_paths(logs_dir, name)), status) &&
            status.kind != platform::object_kind::directory;
        if (!taken) return name;
        name = base + L"_(" + std::to_wstring(counter) + L").zip";
    }
}

std::mutex& dump_files_mutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

void archive_stale_logs(const std::wstring& logs_dir, const std::wstring& log_name, std::uint64_t max_file_size) {
    // An unset directory or name would make every dated file of some other directory stale.
    if (logs_dir.empty()) return;
    const std::wstring prefix = archive_prefix(log_name);
    if (prefix.empty()) return;
    const std::lock_guard run_guard(archiving_runs);

    // The directory itself may be a link an operator set up; the entries in it are never followed.
    const platform::unique_fd dir = file_system::open_directory(string_conversion::wide_to_utf8(logs_dir));
    if (!dir.valid()) {
        report_listing_failure(false, win32::get_last_error());
        return;
    }
    findings found = walk(dir.get(), prefix);
    trim_archives(dir.get(), found, max_file_size);
    if (found.stale.empty()) return;

    const std::wstring name = make_archive_name(logs_dir, prefix);
    std::vector<std::wstring> paths;
    paths.reserve(found.stale.size());
    for (const archive_file& stale : found.stale) {
        paths.push_back(concatenate_paths(logs_dir, string_conversion::utf8_to_wide(stale.name)));
    }
    try {
        zip::compress_files(logs_dir, paths, name);
        const std::lock_guard files_guard(dump_files_mutex());
        for (const archive_file& stale : found.stale) {
            if (unchanged_since_walk(dir.get(), stale)) file_system::remove_at(dir.get(), stale.name);
        }
    } catch (const std::exception& e) {
        debug_output::write(string_conversion::utf8_to_wide_lenient(e.what()) + L"\n");
        const std::string archive = string_conversion::wide_to_utf8(name);
        platform::file_status status;
        if (file_system::query_at(dir.get(), archive, status) && status.kind == platform::object_kind::regular) {
            file_system::remove_at(dir.get(), archive);
        }
    }
}

void set_clock_for_tests(clock_function clock) noexcept { test_clock.store(clock, std::memory_order_release); }

}  // namespace cpplogger::details::archiving
