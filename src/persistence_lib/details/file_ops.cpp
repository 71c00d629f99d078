#include "persistence_lib/details/file_ops.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace persistence::details {

namespace fs = std::filesystem;

bool file_exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void rename_file(const std::string& from, const std::string& to) { fs::rename(from, to); }

void delete_file(const std::string& path) { fs::remove(path); }

void create_private_file(const std::string& path) {
    if (file_exists(path)) return;
    { std::ofstream create(path, std::ios::app); }
    std::error_code ignored;  // a path SQLite cannot open either fails in its open
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
}

}  // namespace persistence::details
