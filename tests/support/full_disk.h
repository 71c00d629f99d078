// A directory whose file system runs out of space on demand, for tests of what a full disk does to
// the database kept there.
//
// As root, a small tmpfs is mounted on the directory and fill() writes a filler file until the
// kernel answers ENOSPC: every write SQLite makes there then meets a real full disk. Where mounting
// is not possible (not root, or the mount is refused), SQLite's default VFS is wrapped instead and
// fill() makes every write to a file under the directory fail with SQLITE_FULL, the code SQLite
// gives ENOSPC. describe() says which of the two a test used. fail_sqlite_writes() is that
// injection in either form, for a test that needs the failure at an exact point whatever else
// frees space meanwhile. The wrapper must be in place before the connection opens: make the
// full_disk before the store.
//
// The mount goes however the test ends (the destructor unmounts, lazily if a descriptor is still
// open). One full_disk at a time; main thread only.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

namespace full_disk_details {

struct injection {
    sqlite3_vfs* base = nullptr;
    sqlite3_vfs vfs{};
    sqlite3_io_methods methods{};
    std::string prefix;  // "<directory>/"; set before fill, read by SQLite's threads
    std::atomic<bool> full{false};
};

inline injection& state() {
    static injection instance;
    return instance;
}

// Our header, then the real file of the wrapped VFS.
struct wrapped_file {
    sqlite3_file header;
    bool watched;
};

inline sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(wrapped_file));
}

inline int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (reinterpret_cast<wrapped_file*>(file)->watched && state().full.load()) return SQLITE_FULL;
    return real(file)->pMethods->xWrite(real(file), data, amount, offset);
}

inline void build_methods(sqlite3_io_methods& m) {
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    m.xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), d, n, o); };
    m.xWrite = &write;
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); };
    m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); };
    m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    m.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** a) {
        return real(f)->pMethods->xShmMap(real(f), p, s, e, a);
    };
    m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
    m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
}

inline int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    injection& s = state();
    const int code = s.base->xOpen(s.base, name, real(file), flags, out_flags);
    if (real(file)->pMethods == nullptr) {
        file->pMethods = nullptr;
        return code;
    }
    reinterpret_cast<wrapped_file*>(file)->watched =
        name != nullptr && !s.prefix.empty() && std::strncmp(name, s.prefix.c_str(), s.prefix.size()) == 0;
    file->pMethods = &s.methods;
    return code;
}

// Registers the wrapper as SQLite's default VFS once per process; it passes everything through
// while `full` is clear.
inline void install() {
    injection& s = state();
    if (s.base != nullptr) return;
    sqlite3_initialize();
    s.base = sqlite3_vfs_find(nullptr);
    s.vfs = *s.base;  // the base's own functions and data serve every other call
    s.vfs.pNext = nullptr;
    s.vfs.zName = "ulvo-test-full-disk";
    s.vfs.szOsFile = s.base->szOsFile + static_cast<int>(sizeof(wrapped_file));
    s.vfs.xOpen = &open;
    build_methods(s.methods);
    sqlite3_vfs_register(&s.vfs, 1);
}

}  // namespace full_disk_details

class full_disk {
public:
    enum class kind { tmpfs, injected };

    // `directory` must exist and hold nothing the test needs (a mount hides it).
    explicit full_disk(std::string directory, const char* size = "8m") : directory_(std::move(directory)) {
        const std::string options = std::string("size=") + size + ",mode=0755";
        full_disk_details::install();
        full_disk_details::state().prefix = directory_ + "/";
        if (::geteuid() == 0 &&
            ::mount("tmpfs", directory_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            kind_ = kind::tmpfs;
            return;
        }
        mount_error_ = ::geteuid() == 0 ? std::strerror(errno) : "not root";
        kind_ = kind::injected;
    }

    ~full_disk() {
        free_space();
        fail_sqlite_writes(false);
        if (kind_ == kind::tmpfs && ::umount2(directory_.c_str(), 0) != 0) ::umount2(directory_.c_str(), MNT_DETACH);
        full_disk_details::state().prefix.clear();
    }

    full_disk(const full_disk&) = delete;
    full_disk& operator=(const full_disk&) = delete;

    kind which() const { return kind_; }
    std::string describe() const {
        return kind_ == kind::tmpfs ? "a full tmpfs mounted on " + directory_
                                    : "SQLITE_FULL injected under " + directory_ + " (no mount: " + mount_error_ + ")";
    }

    // No byte left for a new write.
    void fill() {
        if (kind_ == kind::injected) {
            full_disk_details::state().full = true;
            return;
        }
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(65536, 'f');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (::write(fd, block.data(), size) > 0) {
            }
        }
        ::close(fd);
    }

    // SQLite's writes under the directory fail with SQLITE_FULL while `on`, in either form.
    void fail_sqlite_writes(bool on) { full_disk_details::state().full = on; }

    void free_space() {
        if (kind_ == kind::injected) {
            full_disk_details::state().full = false;
            return;
        }
        ::unlink(filler().c_str());
    }

private:
    std::string filler() const { return directory_ + "/.filler"; }

    std::string directory_;
    kind kind_ = kind::injected;
    std::string mount_error_;
};

}  // namespace test_support
