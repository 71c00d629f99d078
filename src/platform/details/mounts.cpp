/*
 * Finds the mount that holds a path by reading /proc/self/mountinfo whole, parsing each line into
 * a mount_view, and keeping the longest mount point that is the path or one of its ancestors. A
 * mount_view holds the mount point, the root, the filesystem type and a read-only flag.
 * Octal-escaped names are decoded before they are compared. Failures set errno and the Win32 last
 * error through fail_with, and an allocation failure is reported as ENOMEM.
 */
#include "platform/mounts.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error_lib/last_error.h"
#include "platform/details/proc_files.h"

namespace platform {
namespace {

bool fail_with(int error) noexcept {
    errno = error;
    win32::set_last_error_from_errno(error);
    return false;
}

// A name of mountinfo with its octal escapes ("\040" for a blank) decoded.
std::string unescape_mount_name(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A first digit of 0 to 3 keeps the value within one byte; "a\040b" decodes to "a b". A
        // backslash not followed by three such digits is kept as it is.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '3' &&
            name[i + 2] >= '0' && name[i + 2] <= '7' && name[i + 3] >= '0' && name[i + 3] <= '7') {
            out += static_cast<char>((name[i + 1] - '0') * 64 + (name[i + 2] - '0') * 8 + (name[i + 3] - '0'));
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Whether `path` is `directory` or lies below it.
bool at_or_below(const std::string& path, const std::string& directory) {
    // Every absolute path lies below the root.
    if (directory == "/") return true;
    // "/mnt/a" is below "/mnt", but "/mntx" is not.
    return path.compare(0, directory.size(), directory) == 0 &&
           (path.size() == directory.size() || path[directory.size()] == '/');
}

}  // namespace

bool parse_mount_line(const std::string& line, mount_view& mount) {
    // Optional fields of varying count come before " - ", so the fixed fields are found by
    // position before it, and the type right after it.
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) return false;
    std::vector<std::string> fields;
    // Only the first six fields are kept: index 3 is the root, 4 the mount point and 5 the
    // per-mount options.
    for (std::size_t at = 0; at < separator && fields.size() < 6;) {
        const std::size_t next = std::min(line.find(' ', at), separator);
        fields.push_back(line.substr(at, next - at));
        at = next + 1;
    }
    if (fields.size() < 6) return false;
    const std::size_t type_end = std::min(line.find(' ', separator + 3), line.size());
    mount.mount_point = unescape_mount_name(fields[4]);
    mount.root = unescape_mount_name(fields[3]);
    mount.type = line.substr(separator + 3, type_end - separator - 3);
    // "ro" alone or "ro,..." marks the mount read-only; "rw,..." does not.
    mount.read_only = fields[5] == "ro" || fields[5].compare(0, 3, "ro,") == 0;
    return true;
}

bool read_mounts(std::vector<mount_view>& mounts) noexcept {
    try {
        mounts.clear();
        const std::string text = details::read_small_file(AT_FDCWD, "/proc/self/mountinfo");
        // read_small_file returns empty text when the file cannot be read, and that is reported as
        // ENOENT.
        if (text.empty()) return fail_with(ENOENT);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            mount_view mount;
            if (parse_mount_line(text.substr(start, end - start), mount)) mounts.push_back(std::move(mount));
            start = end + 1;
        }
        return true;
    } catch (const std::bad_alloc&) {
        return fail_with(ENOMEM);
    }
}

bool find_mount(const std::string& path, mount_view& mount) noexcept {
    if (path.empty() || path[0] != '/') return fail_with(EINVAL);
    std::vector<mount_view> mounts;
    if (!read_mounts(mounts)) return false;
    const mount_view* found = nullptr;
    for (const mount_view& candidate : mounts) {
        if (at_or_below(path, candidate.mount_point) &&
            (found == nullptr || candidate.mount_point.size() >= found->mount_point.size())) {
            found = &candidate;
        }
    }
    if (found == nullptr) return fail_with(ENOENT);
    try {
        mount = *found;
    } catch (const std::bad_alloc&) {
        return fail_with(ENOMEM);
    }
    return true;
}

}  // namespace platform
