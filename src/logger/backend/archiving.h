// The archiving of stale logs: the dump files that the message history leaves in the log
// directory are packed into a new zip archive there and deleted, and the oldest archives are
// deleted while the archives together exceed the configured size.
//
// Runs inside the logger (at its initialization and after every history dump), so it never logs:
// its problems go to the debug output. Only regular files directly in the log directory are looked
// at; no symbolic link is followed, nothing is done for an empty log directory or log name, and
// every entry is queried and removed relative to the directory it was found in. Runs in one
// process are serialized by a lock of their own, so they never overlap; dump files may still be
// written while a run compresses (see dump_files_mutex).
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace cpplogger::details::archiving {

// Packs every stale dump file of `log_name` in `logs_dir` into a new archive named by
// make_archive_name, then deletes those that did not change meanwhile (a file that grew stays
// for the next run, so nothing written to it is lost); before that, deletes the oldest archives (regular files
// whose name ends in ".zip") while their total size exceeds `max_file_size`.
//
// A stale dump file is a regular file whose name contains the prefix of `log_name` (the log name
// cut before "_" and the current process id) and a date of the form dddd-dd-dd; the log file and
// its numbered backups carry no date. When the zip writer fails, its text goes to the debug
// output, the partial archive is removed and the dump files stay for the next run. Deletions that
// fail are left for the next run too. Throws nothing but std::bad_alloc.
void archive_stale_logs(const std::wstring& logs_dir, const std::wstring& log_name, std::uint64_t max_file_size);

// Held by whoever writes a dump file, and by an archiving run while it checks and deletes the
// files it packed (never while it compresses): a dump written meanwhile is never deleted unpacked.
std::mutex& dump_files_mutex() noexcept;

// `log_name` cut before the first "_" followed by the current process id, when it holds one.
std::wstring archive_prefix(const std::wstring& log_name);

// Whether `name` holds four ASCII digits, '-', two digits, '-', two digits anywhere.
bool contains_date(const std::wstring& name);

// `prefix` + the local time as "%Y-%m-%d_%H-%M-%S" + ".zip", or with "_(N)" before ".zip" for the
// first N from 1 that no existing file or link of `logs_dir` holds (a directory of the name does
// not count).
std::wstring make_archive_name(const std::wstring& logs_dir, const std::wstring& prefix);

// Tests only: the clock that names archives (nullptr: the system's).
using clock_function = std::time_t (*)();
void set_clock_for_tests(clock_function clock) noexcept;

}  // namespace cpplogger::details::archiving
