#include "persistence_lib/details/file_ops.h"

#include "common/fs_utils.h"
#include "common/string_conversion.h"
#include "platform/files.h"

namespace persistence::details {

namespace {
std::wstring wide(const std::string& path) { return string_conversion::utf8_to_wide_lenient(path); }
}  // namespace

bool file_exists(const std::string& path) { return fs_utils::file_exists(wide(path)); }

void rename_file(const std::string& from, const std::string& to) { fs_utils::rename_file(wide(from), wide(to)); }

void delete_file(const std::string& path) {
    if (file_exists(path)) fs_utils::delete_file(wide(path));
}

void create_private_file(const std::string& path) {
    // An existing file keeps its mode; a failure here shows up as SQLite's own open error.
    (void)platform::open_file(path, platform::open_mode::create_new, 0600);
}

}  // namespace persistence::details
