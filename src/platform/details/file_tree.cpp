/*
 * Creates, opens, inspects, renames and removes objects named by a directory descriptor plus a
 * name, so each lookup starts from that descriptor rather than from a full path. Calls that open a
 * name add O_NOFOLLOW, so a symlink at the final name is refused instead of followed. Opens are
 * retried while a signal interrupts them. Every failure goes through fail, which stores errno as
 * the thread's last error before false or a failed descriptor is returned.
 * list_directory_with_status runs a listing from the platform's file interface and gives its
 * visitor the status that query_status_at reads for each name.
 */
#include "platform/file_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_lib/last_error.h"
#include "platform/details/file_status.h"

namespace platform {
namespace {

// Returns false so that callers can write `return fail();` or `call() == 0 || fail()`; the context
// tells the error mapping whether a file or a directory was being handled.
bool fail(win32::errno_context context = win32::errno_context::file) noexcept {
    win32::set_last_error_from_errno(errno, context);
    return false;
}

}  // namespace

// O_DIRECTORY makes a name that is not a directory fail with ENOTDIR, and O_NOFOLLOW makes a
// symlink fail instead of opening its target. On failure the -1 is wrapped and returned after the
// last error is set.
unique_fd open_directory_at(int dir_fd, const std::string& name) noexcept {
    int fd;
    do {
        fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) fail();
    return unique_fd(fd);
}

// Goes through open_directory_at, so the parent is opened with the same flags and the same EINTR
// retry.
unique_fd open_parent_directory(int dir_fd) noexcept { return open_directory_at(dir_fd, ".."); }

// The status is that of the name itself (AT_SYMLINK_NOFOLLOW), so a symlink reports kind symlink
// along with its own size and times.
bool query_status_at(int dir_fd, const std::string& name, file_status& status) noexcept {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
    details::fill_status(st, status);
    if (S_ISLNK(st.st_mode)) {
        // Only the target's type is read, for classification; nothing acts on the target.
        struct stat target {};
        // A second, following fstatat only fills target_kind. If the link dangles, that call fails
        // silently and target_kind keeps the missing value that fill_status set, while the
        // function still returns true.
        if (::fstatat(dir_fd, name.c_str(), &target, 0) == 0) status.target_kind = details::kind_of(target.st_mode);
    }
    return true;
}

unique_fd open_regular_file_at(int dir_fd, const std::string& name) noexcept {
    int fd;
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; only_regular then closes
        // anything that is not a regular file.
        fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        fail();
        return unique_fd();
    }
    // only_regular fstats the open descriptor, so the check applies to the object actually opened,
    // not to whatever the name points to later.
    return details::only_regular(unique_fd(fd));
}

unique_fd create_new_file_at(int dir_fd, const std::string& name, unsigned permissions) noexcept {
    int fd;
    do {
        // O_EXCL|O_CREAT fails with EEXIST on any existing name, a symlink included. The file mode
        // is `permissions` as reduced by the process umask.
        fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) fail();
    return unique_fd(fd);
}

bool rename_without_replace_at(int dir_fd, const std::string& from, const std::string& to) noexcept {
    // RENAME_NOREPLACE makes the rename fail with EEXIST if `to` exists. Only EINVAL and ENOSYS,
    // the answers when the flag is unsupported, lead to the fallback.
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return fail();
    // A file system without the flag: a new link fails on an existing name just the same.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return fail();
    ::unlinkat(dir_fd, from.c_str(), 0);
    // After linkat has given the file its new name, the result of removing the old name is not
    // checked, and the call reports success.
    return true;
}

bool delete_file_at(int dir_fd, const std::string& name) noexcept {
    // Without AT_REMOVEDIR, unlinkat refuses a directory; remove_directory_at handles that case
    // and reports its errors in the directory context.
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || fail();
}

bool remove_directory_at(int dir_fd, const std::string& name) noexcept {
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || fail(win32::errno_context::directory);
}

// The kind that list_directory passes is ignored in favour of a full status read for each entry.
bool list_directory_with_status(int dir_fd, const status_visitor& visit) {
    return list_directory(dir_fd, [&](const std::string& name, entry_kind) {
        file_status status;
        // An entry whose status cannot be read, for example one removed during the listing, is
        // still visited, with a default file_status. The last error set by that failure is left in
        // place.
        if (!query_status_at(dir_fd, name, status)) status = file_status{};
        // The visitor's result is passed back unchanged, so returning false stops the listing
        // early and list_directory still reports success.
        return visit(name, status);
    });
}

}  // namespace platform
