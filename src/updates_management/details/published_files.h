// The files clients read (the information files and the index page) as they were before an
// update, so that a failed update can put them back byte for byte.
//
// Restoring replaces a file atomically (a reader sees the old text or the new one) and removes a
// file that did not exist before. Used by the task-runner thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace management::updates::details {

struct saved_file {
    std::wstring path;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: the file did not exist
};

// The file's bytes, or its absence. The errors of fs_utils::read_file (5316 above 65536 bytes).
saved_file save_published_file(const std::wstring& path);

// Puts the file back as saved. Throws the errors of the replace or the removal.
void restore_published_file(const saved_file& file);

// Writes `bytes` to `path` by atomic replace.
void publish_file(const std::wstring& path, const std::vector<std::uint8_t>& bytes);

}  // namespace management::updates::details
