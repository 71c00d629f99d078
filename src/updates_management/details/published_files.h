// The files clients read (the information files and the index page) as they were before a task
// changed the current package, so that a failed update or rollback can put them back byte for byte.
//
// Restoring replaces a file atomically (a reader sees the old text or the new one) and removes a
// file that did not exist before. Used by the task-runner thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updates_management/service_context.h"

namespace management::updates::details {

struct saved_file {
    std::wstring path;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: the file did not exist
};

// The file's bytes, or its absence. The errors of fs_utils::read_file (5316 above 65536 bytes).
saved_file save_published_file(const std::wstring& path);

// Puts the file back as saved. Throws the errors of the replace or the removal.
void restore_published_file(const saved_file& file);

// ".<name>.publishing" beside `path`: the one temporary file the published files are written
// through. Clients read the directories these files lie in, so a writer killed before its rename
// must leave a name the next start can find and remove, never one a web root may hold for others.
std::wstring publishing_temp_path(const std::wstring& path);

// Writes `bytes` to `path` by atomic replace through publishing_temp_path (a leftover there is
// replaced). Only the task-runner thread and the start-up recovery before it write these files.
void publish_file(const std::wstring& path, const std::vector<std::uint8_t>& bytes);

// "info2.txt" and "info.txt" of the bases directory of the current compatibility version and the
// index page (the setting IndexPath): everything that names the current package to clients.
struct published_files {
    saved_file info2;
    saved_file info;
    saved_file index;
};

// The three as they are now; the errors of save_published_file and of reading the settings.
published_files save_published_files(settings_snapshot& settings);

// Removes the temporary file of each of the three that a killed writer left (logged at INFO); a
// failure is logged and the others are still removed. The settings' errors are logged too.
void remove_publishing_leftovers(settings_snapshot& settings) noexcept;

// Puts each of the three back as saved. A file that cannot be put back is logged as "Undoing a
// failed <task>: restoring a published file failed: ..." and the others are still restored.
void restore_published_files(const published_files& files, const wchar_t* task) noexcept;

}  // namespace management::updates::details
