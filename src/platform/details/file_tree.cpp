#include "platform/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_lib/last_error.h"

namespace platform {
namespace {

bool fail(win32::errno_context context = win32::errno_context::file) noexcept {
    win32::set_last_error_from_errno(errno, context);
    return false;
}

object_kind kind_of(mode_t mode) noexcept {
    if (S_ISREG(mode)) return object_kind::regular;
    if (S_ISDIR(mode)) return object_kind::directory;
    if (S_ISLNK(mode)) return object_kind::symlink;
    return object_kind::other;
}

}  // namespace

unique_fd open_directory_at(int dir_fd, const std::string& name) noexcept {
    int fd;
    do {
        fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) fail();
    return unique_fd(fd);
}

bool query_status_at(int dir_fd, const std::string& name, file_status& status) noexcept {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    status.kind = kind_of(st.st_mode);
    status.target_kind = object_kind::missing;
    status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.modified_seconds = st.st_mtim.tv_sec;
    status.modified_nanoseconds = st.st_mtim.tv_nsec;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    if (S_ISLNK(st.st_mode)) {
        // Only the target's type is read, for classification; nothing acts on the target.
        struct stat target {};
        if (::fstatat(dir_fd, name.c_str(), &target, 0) == 0) status.target_kind = kind_of(target.st_mode);
    }
    return true;
}

bool delete_file_at(int dir_fd, const std::string& name) noexcept {
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || fail();
}

bool remove_directory_at(int dir_fd, const std::string& name) noexcept {
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || fail(win32::errno_context::directory);
}

bool list_directory_with_status(int dir_fd, const status_visitor& visit) {
    return list_directory(dir_fd, [&](const std::string& name, entry_kind) {
        file_status status;
        if (!query_status_at(dir_fd, name, status)) status = file_status{};
        return visit(name, status);
    });
}

}  // namespace platform
