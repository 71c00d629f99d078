#include "persistence_lib/details/file_ops.h"

#include "common/fs_utils.h"
#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"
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
    // A failure to create shows up as SQLite's own open error.
    if (platform::open_file(path, platform::open_mode::create_new, 0600).valid()) return;
    // A file that exists already (left by an older version, copied back by hand) holds the proxy
    // password as well: group and others lose their access to it. A link is left as it is.
    platform::file_status status;
    if (!platform::query_status(path, status) || status.kind != platform::object_kind::regular ||
        (status.mode & 077) == 0) {
        return;
    }
    if (!platform::change_mode(path, status.mode & 0700)) {
        ULVO_LOG(warn) << L"Could not make the database file private: " << wide(path);
    }
}

}  // namespace persistence::details
