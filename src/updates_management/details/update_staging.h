// Where an update task lets the worker write, and how the task takes files from there.
//
// Every task gets "<ConfigsDir>/staging/<secret>" with its "utils" subdirectory, owned by the
// worker account with mode 0700, under a "staging" directory of the service's own user with mode
// 0711: the worker can write only its own task's directory, the web server sees none of it, and
// nothing the worker places can replace a path outside it. The secret is 128 random bits, and the
// worker account cannot list the staging directory, so another process of the account (another
// instance's worker, or anything else that runs as it) cannot find a task's directory: it learns
// the name only from the worker's start parameters, which reach the worker alone. What the worker
// reports is untrusted: a file is taken only when its path names a regular file directly in the
// directory it was given, of the worker's own with a single link (no hard link to a file of
// another user), and it is opened without following a symbolic link, so the file read is the file
// checked. The package and the utility are copied into files of the service beside the
// task's directory, which the worker account cannot write, and used from there.
//
// Removal works relative to open directory descriptors and never follows a link, since the
// worker account can write inside the task's directory. Used by the task-runner thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace management::updates::details {

// "<configs directory>/staging".
std::wstring get_staging_root(const std::wstring& configs_directory);

class update_staging {
public:
    // Creates the staging root when missing (5399-free: its own errors, "CreateDirectoryW") and the
    // task's two directories under a fresh secret name (made anew, never an existing one).
    update_staging(const std::wstring& configs_directory, std::int64_t task_id);
    // Removes the task's directory with everything in it; a failure is logged.
    ~update_staging();
    update_staging(const update_staging&) = delete;
    update_staging& operator=(const update_staging&) = delete;

    const std::wstring& directory() const noexcept { return directory_; }
    const std::wstring& utils_directory() const noexcept { return utils_directory_; }
    // "<staging root>/<task id>.files": the list of files a task is about to create in the bases
    // directory, kept beside (not inside) the directory the worker writes.
    const std::wstring& files_list_path() const noexcept { return files_list_; }
    // "<staging root>/<secret>.package": the service's own copy of the package the worker
    // reported, where the worker cannot write, so the file verified is the file placed later.
    const std::wstring& package_copy_path() const noexcept { return package_copy_; }
    // "<staging root>/<secret>.utility": the service's own copy of the utility, the file published.
    const std::wstring& utility_copy_path() const noexcept { return utility_copy_; }

    // Copies `reported` to package_copy_path() (the errors of copy_to_new_file, 5316 above
    // `max_size` bytes) and returns the copy opened read-only.
    platform::unique_fd copy_package(const platform::unique_fd& reported, std::uint64_t max_size) const;

    // The file the worker reported, opened read-only: it must lie directly in the task's
    // directory (or its "utils" for a utility) and be a regular file itself, never a symbolic
    // link, owned by the user the worker runs as and with no name but that one. 5399 otherwise:
    // "Downloaded file does not exist." when it is not there, else refuse_reported_file's text
    // saying what is wrong with it.
    platform::unique_fd open_reported_file(const std::wstring& reported_path, bool utility) const;

    // The utility the worker reported (checked as open_reported_file checks it), copied at once to
    // utility_copy_path() as copy_package copies, and that copy opened read-only. Nothing checks a
    // utility's bytes, so the copy is all that keeps a later change of the worker's file (by any
    // process of the worker account) out of the bases directory.
    platform::unique_fd take_reported_utility(const std::wstring& reported_path, std::uint64_t max_size) const;

    // Removes the package file the worker reported (a path open_reported_file took), once the
    // service holds its own copy: an update then needs room for two copies of the package at a
    // time, not three. A failure is logged; the task's directory goes at its end all the same.
    void remove_reported_package(const std::wstring& reported_path) const noexcept;

private:
    void remove() noexcept;
    // Copies `reported` to the new file `copy_path` in the staging root; the copy opened read-only.
    platform::unique_fd copy_into_root(const platform::unique_fd& reported, const std::wstring& copy_path,
                                       std::uint64_t max_size) const;

    std::wstring root_;
    std::wstring directory_;
    std::wstring utils_directory_;
    std::wstring files_list_;
    std::wstring package_copy_;
    std::wstring utility_copy_;
    std::uint32_t worker_uid_ = 0;
};

// Writes a list of files (one UTF-8 path a line, empty paths left out) by atomic replace: the
// start-up recovery reads every "*.files" list under the staging root and removes the listed files
// that no stored row names. The errors of fs_utils::replace_file.
void write_files_list(const std::wstring& list_path, const std::vector<std::wstring>& paths);

// Removes every directory under the staging root with what it holds, every package and utility
// copy and the temporaries of files lists that a kill cut short before their rename
// (descriptor-relative, no link followed); the lists themselves are left to their reader.
// Failures are logged.
void remove_staging_leftovers(const std::wstring& configs_directory) noexcept;

}  // namespace management::updates::details
