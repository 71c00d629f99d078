// The few file operations the store's recovery needs, over UTF-8 paths.
#pragma once

#include <string>

namespace persistence::details {

bool file_exists(const std::string& path);
// Replaces an existing target. Throws std::exception on failure.
void rename_file(const std::string& from, const std::string& to);
// Throws std::exception on failure; a missing file is no failure.
void delete_file(const std::string& path);
// Creates an empty file readable and writable by its owner only; an existing regular file loses
// the access of group and others.
void create_private_file(const std::string& path);

}  // namespace persistence::details
