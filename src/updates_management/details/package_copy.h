// Placing a file the worker fetched into the bases directory under a name no stored package uses.
//
// The copy is read from a descriptor that was opened without following links and written to a
// new file of the service beside its final name, synced, and then renamed to that name only if
// nothing holds it: a stored package's file is never overwritten. Used by the task-runner thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/descriptor.h"

namespace management::updates::details {

// The directory opened for the calls relative to it ("CreateFileW" when it cannot be opened).
platform::unique_fd open_directory(const std::wstring& path);

// `name` when it is free in `directory`, else the first free of "<stem>-2<extension>",
// "<stem>-3<extension>", ... (the extension is the part from the last period; a name without one,
// or whose only period leads, takes the number at its end). A name is free when nothing exists
// under it and `is_used` (given the full path) says no. 5277 after 10000 names.
std::wstring choose_free_file_name(const std::wstring& directory, const std::wstring& name,
                                   const std::function<bool(const std::wstring& path)>& is_used);

// The temporary name of a copy on its way to `final_name`.
std::wstring temporary_copy_name(const std::wstring& final_name, std::int64_t task_id);

// Copies `source` (from its start) into the new file `temporary_name` in `directory` (mode 0644)
// and syncs it ("CreateFileW" when the name is taken, "ReadFile", "WriteFile", "FlushFileBuffers").
// 5316, naming MaxPackageSize (every caller passes that setting), when the source holds more than
// `max_size` bytes: before anything is created when its size
// says so, else as soon as more arrive (the caller removes the part then).
void copy_to_new_file(const platform::unique_fd& source, const std::wstring& directory,
                      const std::wstring& temporary_name, std::uint64_t max_size);

// Renames `temporary_name` to `final_name` in `directory` unless something holds the final name
// ("MoveFileEx" 80 then), and syncs the directory.
void rename_to_final_name(const std::wstring& directory, const std::wstring& temporary_name,
                          const std::wstring& final_name);

// Removes the file `name` in `directory`; true when it is gone (also when it never was).
bool remove_file_in(const std::wstring& directory, const std::wstring& name) noexcept;

}  // namespace management::updates::details
