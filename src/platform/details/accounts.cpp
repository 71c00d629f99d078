/*
 * Reports the identity of this process, of other processes and of socket peers, and resolves user
 * and group names, host name and module paths. Each failure sets both errno and the win32 last
 * error through fail or fail_with, so callers can read either. open_process hands out a
 * /proc/<pid> directory descriptor, which process_credentials, process_image_path and
 * process_claimed_name take as `process` and read relative to. The passwd and group lookups go
 * through the reentrant get*_r calls, which with_buffer retries with a growing buffer, and their
 * results are judged by lookup_outcome.
 */
#include "platform/accounts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "platform/details/proc_files.h"

namespace platform {
namespace {

// Turns the errno left by the failing call into the last error, so errno must still hold that
// call's value.
bool fail() {
    win32::set_last_error_from_errno(errno);
    return false;
}

// Sets errno and an explicit win32 code together, for failures whose cause is not a single errno.
bool fail_with(int error_number, std::uint32_t code) {
    errno = error_number;
    win32::set_last_error(code);
    return false;
}

bool not_mapped() { return fail_with(ENOENT, win32::error_none_mapped); }

// The outcome of a get*_r lookup: nothing found is 1332 (some sources answer ENOENT or ESRCH for
// that), any other error is the lookup's failure.
bool lookup_outcome(int error, bool found) {
    // An ERANGE that with_buffer gave up on at its size cap arrives here and counts as a failure.
    if (error != 0 && error != ENOENT && error != ESRCH) {
        errno = error;
        return fail();
    }
    return found || not_mapped();
}

// A whole small file of /proc below `dir`.
bool read_proc_file(int dir, const char* name, std::string& text) {
    // False leaves errno from openat or read; an interrupted read is retried, and the file is read
    // to its end with no size cap.
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unique_fd owner(fd);
    text.clear();
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (count == 0) return true;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// The numbers after "<key>:" on one line of a status file, blank or tab separated.
bool status_numbers(std::string_view text, std::string_view key, std::vector<std::uint32_t>& numbers) {
    // Only the first line whose key is followed at once by ':' counts, so "Pid" never matches
    // "PPid". For "Uid:\t1000\t1000\t1000\t1000" the result is four 1000s, and an empty "Groups:"
    // line gives an empty list with true.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        numbers.clear();
        std::uint64_t value = 0;
        bool in_number = false;
        for (std::size_t i = key.size() + 1; i <= line.size(); ++i) {
            // A blank past the end flushes the last number, which has no separator after it.
            const char c = i < line.size() ? line[i] : ' ';
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                // A value above 32 bits, such as 4294967296, makes the whole line invalid.
                if (value > 0xFFFFFFFFULL) return false;
                in_number = true;
            } else if (c == ' ' || c == '\t') {
                if (in_number) numbers.push_back(static_cast<std::uint32_t>(value));
                value = 0;
                in_number = false;
            } else {
                // Any other character, a sign or a letter, rejects the line.
                return false;
            }
        }
        return true;
    }
    return false;
}

// Calls `lookup(buffer, size)` with a growing buffer while it answers ERANGE.
template <class Lookup>
int with_buffer(Lookup lookup) {
    // The buffer doubles from 1024 bytes while the lookup answers ERANGE, and stops at 16 MiB,
    // returning the ERANGE to the caller.
    std::vector<char> buffer(1024);
    while (true) {
        const int error = lookup(buffer.data(), buffer.size());
        if (error != ERANGE || buffer.size() >= (1u << 24)) return error;
        buffer.resize(buffer.size() * 2);
    }
}

// readlinkat does not terminate the text, and a result that fills the buffer may have been cut
// short. So the call is repeated with twice the room, from 256 up to 65536 bytes.
bool link_target(int dir, const char* name, std::string& path) {
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t count = ::readlinkat(dir, name, buffer.data(), buffer.size());
        if (count < 0) return false;
        if (static_cast<std::size_t>(count) < buffer.size()) {
            path.assign(buffer.data(), static_cast<std::size_t>(count));
            return true;
        }
        if (buffer.size() >= 65536) return fail_with(ENAMETOOLONG, 206);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

// The effective ids stand for the process. The group list is only the supplementary groups
// getgroups returns, and the session is 0 when getsid fails.
bool current_credentials(credentials& result) {
    uid_t real_uid, effective_uid, saved_uid;
    gid_t real_gid, effective_gid, saved_gid;
    if (::getresuid(&real_uid, &effective_uid, &saved_uid) != 0) return fail();
    if (::getresgid(&real_gid, &effective_gid, &saved_gid) != 0) return fail();
    std::vector<gid_t> groups;
    while (true) {
        // A count of 0 asks only how many groups there are.
        const int count = ::getgroups(0, nullptr);
        if (count < 0) return fail();
        groups.resize(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        if (got >= 0) {
            groups.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != EINVAL) return fail();  // the list grew meanwhile
    }
    result.who.uid = effective_uid;
    result.who.gid = effective_gid;
    result.who.groups.assign(groups.begin(), groups.end());
    result.pid = static_cast<std::uint32_t>(::getpid());
    const pid_t session = ::getsid(0);
    result.session_id = session < 0 ? 0 : static_cast<std::uint32_t>(session);
    return true;
}

unique_fd open_process(std::uint32_t pid) noexcept {
    // pid 0 is refused, and a pid above INT_MAX could not be a pid_t.
    if (pid == 0 || pid > INT_MAX) {
        fail_with(EINVAL, win32::error_invalid_parameter);
        return unique_fd();
    }
    char path[32];
    // "/proc/" and at most ten digits fit in 32 bytes.
    std::snprintf(path, sizeof path, "/proc/%u", pid);
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            fail_with(ESRCH, win32::error_invalid_parameter);
        } else {
            fail();
        }
        return unique_fd();
    }
    return unique_fd(fd);
}

// The status lines list real, effective, saved and file-system ids, so index 1 is the effective
// one. A Pid line must hold exactly one number.
bool process_credentials(int process, credentials& result) {
    std::string status;
    details::process_stat stat;
    bool parsed = read_proc_file(process, "status", status);
    if (parsed) parsed = details::read_process_stat(process, "stat", stat);
    // An EINVAL here means the content could not be parsed, not that the read failed, so it falls
    // through to the invalid-data answer below.
    if (!parsed && errno != EINVAL) {
        // A process that has gone leaves its directory answering ESRCH.
        return errno == ESRCH ? fail_with(ESRCH, win32::error_invalid_parameter) : fail();
    }
    std::vector<std::uint32_t> uids, gids, groups, pids;
    if (!parsed || !status_numbers(status, "Uid", uids) || uids.size() < 2 || !status_numbers(status, "Gid", gids) ||
        gids.size() < 2 || !status_numbers(status, "Groups", groups) || !status_numbers(status, "Pid", pids) ||
        pids.size() != 1 || stat.session < 0) {
        return fail_with(EINVAL, 13);  // ERROR_INVALID_DATA
    }
    const auto session = static_cast<std::uint32_t>(stat.session);
    result.who.uid = uids[1];
    result.who.gid = gids[1];
    result.who.groups = std::move(groups);
    result.pid = pids[0];
    result.session_id = session;
    return true;
}

bool process_image_path(int process, std::string& path) {
    if (link_target(process, "exe", path)) return true;
    // A kernel thread has no program; a process that has gone answers ENOENT too.
    return errno == ENOENT || errno == ESRCH ? fail_with(EACCES, 5) : fail();
}

bool process_claimed_name(int process, std::string& name) {
    if (!read_proc_file(process, "comm", name)) {
        return errno == ESRCH || errno == ENOENT ? fail_with(ESRCH, win32::error_invalid_parameter) : fail();
    }
    // The kernel ends the name in comm with a newline.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return true;
}

bool socket_peer_credentials(int socket, credentials& result) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return fail();
    // On ERANGE the kernel writes the size it needs into `size`, so the list grows straight to
    // that size.
    std::vector<gid_t> groups(32);
    while (true) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            break;
        }
        // A reported size no larger than the buffer would repeat the same call forever, so it ends
        // the loop as a failure.
        if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) return fail();
        groups.resize(size / sizeof(gid_t));
    }
    result.who.uid = peer.uid;
    result.who.gid = peer.gid;
    result.who.groups.assign(groups.begin(), groups.end());
    result.pid = static_cast<std::uint32_t>(peer.pid);
    // A peer pid of 0 gives no process to ask, and the session becomes 0 as it does when getsid
    // fails.
    const pid_t session = peer.pid > 0 ? ::getsid(peer.pid) : -1;
    result.session_id = session < 0 ? 0 : static_cast<std::uint32_t>(session);
    return true;
}

bool socket_peer_uid(int socket, std::uint32_t& uid) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return fail();
    uid = peer.uid;
    return true;
}

bool find_user(const std::string& name, user_account& result) {
    // An empty name is answered as not found, without a lookup.
    if (name.empty()) return not_mapped();
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string stored_name, home;
    // The strings in `entry` point into with_buffer's buffer, which is freed when it returns, so
    // name and home are copied inside the lambda. The numeric fields stay valid in `entry`.
    const int error = with_buffer([&](char* buffer, std::size_t size) {
        const int e = ::getpwnam_r(name.c_str(), &entry, buffer, size, &found);
        if (e == 0 && found != nullptr) {
            stored_name = entry.pw_name;
            home = entry.pw_dir != nullptr ? entry.pw_dir : "";
        }
        return e;
    });
    if (!lookup_outcome(error, found != nullptr)) return false;
    std::vector<gid_t> groups(32);
    while (true) {
        int count = static_cast<int>(groups.size());
        // `count` goes in as the room and comes back as the number needed when the list does not
        // fit.
        if (::getgrouplist(stored_name.c_str(), entry.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // With 32 slots and 40 groups, count comes back 40 and the list grows to 40. If no larger
        // count is reported, the list is doubled instead.
        if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<std::size_t>(count));
    }
    result.who.uid = entry.pw_uid;
    result.who.gid = entry.pw_gid;
    result.who.groups.assign(groups.begin(), groups.end());
    result.name = std::move(stored_name);
    result.home = std::move(home);
    return true;
}

bool find_user_name(std::uint32_t uid, std::string& name) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = with_buffer([&](char* buffer, std::size_t size) {
        const int e = ::getpwuid_r(uid, &entry, buffer, size, &found);
        if (e == 0 && found != nullptr) name = entry.pw_name;
        return e;
    });
    return lookup_outcome(error, found != nullptr);
}

// setpwent and getpwent_r walk one enumeration shared by the whole process, so callers are
// serialized. The list stops at max_listed_users, at the end of the database, or at the first
// error, which leaves the names gathered so far.
std::vector<std::string> list_user_names() {
    static std::mutex listing;
    const std::lock_guard<std::mutex> lock(listing);
    std::vector<std::string> names;
    ::setpwent();
    while (names.size() < max_listed_users) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = with_buffer([&](char* buffer, std::size_t size) {
            const int e = ::getpwent_r(&entry, buffer, size, &found);
            if (e == 0 && found != nullptr) names.emplace_back(entry.pw_name);
            return e;
        });
        if (error != 0 || found == nullptr) break;
    }
    ::endpwent();
    return names;
}

// Empty names are answered as not found, as in find_user.
bool find_group(const std::string& name, std::uint32_t& gid) {
    if (name.empty()) return not_mapped();
    struct group entry {};
    struct group* found = nullptr;
    const int error = with_buffer([&](char* buffer, std::size_t size) {
        const int e = ::getgrnam_r(name.c_str(), &entry, buffer, size, &found);
        if (e == 0 && found != nullptr) gid = entry.gr_gid;
        return e;
    });
    return lookup_outcome(error, found != nullptr);
}

bool find_group_name(std::uint32_t gid, std::string& name) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = with_buffer([&](char* buffer, std::size_t size) {
        const int e = ::getgrgid_r(gid, &entry, buffer, size, &found);
        if (e == 0 && found != nullptr) name = entry.gr_name;
        return e;
    });
    return lookup_outcome(error, found != nullptr);
}

std::string short_host_name() {
    // The buffer is zeroed and gethostname is given one byte less, so the text always ends in a
    // zero. A failure gives an empty name.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string text(name);
    const std::size_t dot = text.find('.');
    // "build01.lan" becomes "build01".
    if (dot != std::string::npos) text.resize(dot);
    return text;
}

bool current_executable_path(std::string& path) {
    // link_target returns false with errno from readlinkat, or with ENAMETOOLONG past 64 KiB, and
    // fail maps that errno.
    return link_target(AT_FDCWD, "/proc/self/exe", path) || fail();
}

bool module_path_of_address(const void* address, std::string& path) {
    Dl_info info{};
    struct link_map* map = nullptr;
    // RTLD_DL_LINKMAP also returns the loader's link_map entry of the module that holds `address`.
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
        return fail_with(EINVAL, 126);  // ERROR_MOD_NOT_FOUND
    }
    // The program's own entry has no name.
    if (map->l_name == nullptr || map->l_name[0] == '\0') return current_executable_path(path);
    path = map->l_name;
    return true;
}

bool module_path_of_handle(void* module, std::string& path) {
    // A null handle stands for the main program.
    if (module == nullptr) return current_executable_path(path);
    struct link_map* map = nullptr;
    // dlinfo with RTLD_DI_LINKMAP yields the loader's entry for an open handle.
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return fail_with(EINVAL, 126);
    if (map->l_name == nullptr || map->l_name[0] == '\0') return current_executable_path(path);
    path = map->l_name;
    return true;
}

}  // namespace platform
