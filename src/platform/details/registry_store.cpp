#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "error_lib/last_error.h"
#include "platform/access_control.h"
#include "platform/descriptor.h"
#include "platform/files.h"

namespace platform::registry {

static_assert(ELOOP == 40, "result_symbolic_link is ELOOP's number");
static_assert(EPERM == 1, "result_untrusted is EPERM's number");

namespace {

std::function<int()>& before_rename_hook() {
    static std::function<int()> hook;
    return hook;
}

std::function<void()>& before_judged_read_hook() {
    static std::function<void()> hook;
    return hook;
}

std::uint32_t from_errno(int error_number) { return win32::errno_to_win32(error_number); }

// What tells one version of the file from another without reading it.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    static file_identity of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const file_identity& other) const {
        const auto same = [](const struct timespec& a, const struct timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size &&
               same(modified, other.modified) && same(changed, other.changed);
    }
};

struct timespec wall_clock_now() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The parsed document of each registry file read, kept while the file stays the same, so a
// getter on an unchanged file costs one stat.
class document_cache {
public:
    // The kept document when `identity` is the one it was read under and that version cannot
    // have been changed since without its identity moving; else nullptr.
    std::shared_ptr<const document> find(const std::string& path, const file_identity& identity) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = kept_.find(path);
        if (found == kept_.end() || !(found->second.identity == identity)) return nullptr;
        if (!change_time_settled(identity.changed, found->second.read_at)) return nullptr;
        return found->second.doc;
    }
    // `read_at` is the wall-clock time just before the file was read.
    void keep(const std::string& path, const file_identity& identity, const struct timespec& read_at,
              std::shared_ptr<const document> doc) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Tests read many files; a process normally reads one.
        if (kept_.size() >= 8 && kept_.find(path) == kept_.end()) kept_.clear();
        kept_[path] = entry{identity, read_at, std::move(doc)};
    }
    void forget(const std::string& path) {
        const std::lock_guard<std::mutex> lock(mutex_);
        kept_.erase(path);
    }

private:
    struct entry {
        file_identity identity;
        struct timespec read_at {};
        std::shared_ptr<const document> doc;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, entry> kept_;
};

document_cache& cache() {
    // Never destroyed: readers may run while the process exits.
    static document_cache* const instance = new document_cache;
    return *instance;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The text of the file open as `fd`, of which `st` is the status.
std::uint32_t read_open_text(int fd, std::string& text, const struct stat& st) {
    if (static_cast<std::uint64_t>(st.st_size) > max_file_size) return result_corrupt;
    // Read to the end, not to the size seen: a file edited in place may have grown since. One
    // byte beyond the limit is enough to tell an oversized file.
    std::size_t length = 0;
    for (std::size_t chunk = static_cast<std::size_t>(st.st_size) + 1;; chunk = 64 * 1024) {
        text.resize(std::min(length + chunk, max_file_size + 1));
        std::size_t done = 0;
        if (!read_fully(fd, text.data() + length, text.size() - length, done)) return win32::get_last_error();
        length += done;
        if (length < text.size()) break;
        if (length > max_file_size) return result_corrupt;
    }
    text.resize(length);
    return result_success;
}

// Reads the whole file, refusing one that is not a regular file or is larger than the parser
// accepts (both count as corrupt: nothing sensible can be read from them). The file is opened
// without blocking, so a FIFO or device at the path cannot hang the reader.
std::uint32_t read_text(const std::string& path, std::string& text, struct stat& st) {
    const unique_fd fd = open_file(path, open_mode::read_regular);
    if (!fd) return win32::get_last_error() == result_invalid_parameter ? result_corrupt : win32::get_last_error();
    if (::fstat(fd.get(), &st) != 0) return from_errno(errno);
    return read_open_text(fd.get(), text, st);
}

std::uint32_t parse_text(const std::string& text, document& out, parse_failure* failure) {
    auto parsed = document::parse(text, failure);
    if (!parsed) return result_corrupt;
    out = std::move(*parsed);
    return result_success;
}

// Holds an exclusive open-file-description lock on `<file>.lock` for the writer's lifetime. The
// lock file is 0660 and, when root makes it, belongs to the owner and group of the directory:
// the accounts that may replace the registry file may take the lock, and no one else can open
// it for writing, which an exclusive lock of this kind needs.
class writers_lock {
public:
    explicit writers_lock(const std::string& registry_path) {
        const std::string lock_path = registry_path + ".lock";
        for (;;) {
            int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd != -1) {
                fd_.reset(fd);
                break;
            }
            if (errno == EINTR) continue;
            if (errno == ENOENT) {
                fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
                if (fd != -1) {
                    fd_.reset(fd);
                    give_to_directory_owner(registry_path);
                    break;
                }
                // Another writer made it meanwhile: open theirs. ENOENT here means the directory
                // itself is missing, which no retry mends.
                if (errno == EINTR || errno == EEXIST) continue;
            }
            result_ = from_errno(errno);
            return;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        int rc;
        do {
            rc = ::fcntl(fd_.get(), F_OFD_SETLKW, &lock);
        } while (rc == -1 && errno == EINTR);
        if (rc == -1) result_ = from_errno(errno);
    }
    // Closing the descriptor releases the lock.
    std::uint32_t result() const { return result_; }

private:
    void give_to_directory_owner(const std::string& registry_path) {
        // umask may have taken bits from the mode; an account that cannot chmod or chown keeps
        // the file as created, which serves writers of its own account.
        ::fchmod(fd_.get(), 0660);
        file_status directory;
        if (::geteuid() != 0 || !query_status(directory_of(registry_path), directory)) return;
        // On failure root keeps the file; root can always take the lock.
        if (::fchown(fd_.get(), directory.owner, directory.group) != 0) return;
    }

    unique_fd fd_;
    std::uint32_t result_ = result_success;
};

// Whether reads judge the file, and what each judged path was found to be last. Reads of a
// judging process never take a document from a file that another account may change: they take
// the document the path held when it was last trusted.
class judged_reads {
public:
    void enable(trust_observer observer) {
        const std::lock_guard<std::mutex> lock(mutex_);
        observer_ = std::make_shared<const trust_observer>(std::move(observer));
        on_ = true;
    }
    bool on() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return on_;
    }
    // The walk of the path's last trusted judgment, if any.
    std::shared_ptr<const path_walk> last_walk(const std::string& path) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = paths_.find(path);
        return found == paths_.end() ? nullptr : found->second.walk;
    }
    // A trusted read of `path`, judged by `walk`, gave `doc`; tells the observer when the path was
    // distrusted before.
    void trusted(const std::string& path, std::shared_ptr<const path_walk> walk, std::shared_ptr<const document> doc) {
        std::shared_ptr<const trust_observer> tell;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            entry& e = paths_[path];
            e.last_trusted = std::move(doc);
            e.walk = std::move(walk);
            if (e.distrusted) tell = observer_;
            e.distrusted = false;
        }
        notify(tell, path, nullptr);
    }
    // `writer` may change `path` now: the document of its last trusted read, or nullptr when it
    // was never trusted; the observer hears of it once, when the path becomes distrusted.
    std::shared_ptr<const document> distrusted(const std::string& path, const directory_owner& writer) {
        std::shared_ptr<const trust_observer> tell;
        std::shared_ptr<const document> kept;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            entry& e = paths_[path];
            kept = e.last_trusted;
            if (!e.distrusted) tell = observer_;
            e.distrusted = true;
            e.walk.reset();
        }
        notify(tell, path, &writer);
        return kept;
    }

private:
    // Outside the lock: the observer may log, and the logger may read settings.
    static void notify(const std::shared_ptr<const trust_observer>& tell, const std::string& path,
                       const directory_owner* writer) {
        if (!tell || !*tell) return;
        try {
            (*tell)(path, writer);
        } catch (...) {
            // What the observer could not report changes nothing about what is read.
        }
    }

    struct entry {
        std::shared_ptr<const document> last_trusted;
        bool distrusted = false;
        // The walk of the last trusted judgment, while it may stand for the next.
        std::shared_ptr<const path_walk> walk;
    };
    std::mutex mutex_;
    bool on_ = false;
    std::shared_ptr<const trust_observer> observer_;
    std::unordered_map<std::string, entry> paths_;
};

judged_reads& judged() {
    // Never destroyed, like the cache.
    static judged_reads* const instance = new judged_reads;
    return *instance;
}

// A read that judges the file first and reads what was judged: the object the check ended on,
// reopened through /proc, whatever the path names by then. The service reads its settings dozens
// of times for each job, so a judgment whose walk still holds stands for the next read.
std::uint32_t load_judged(const std::string& path, std::shared_ptr<const document>& out, parse_failure* failure) {
    struct stat st {};
    std::shared_ptr<const path_walk> walk = judged().last_walk(path);
    if (!walk || !walk_still_holds(*walk, st)) {
        auto fresh = std::make_shared<path_walk>();
        directory_owner writer;
        switch (check_path_writers(path, writer, *fresh)) {
            case trusted_path::trusted: break;
            case trusted_path::open_writer: {
                std::shared_ptr<const document> kept = judged().distrusted(path, writer);
                if (!kept) return result_untrusted;
                out = std::move(kept);
                return result_success;
            }
            case trusted_path::missing:
            case trusted_path::failed: return win32::get_last_error();
        }
        if (fresh->steps.empty()) return result_corrupt;
        if (::fstat(fresh->steps.back().object.get(), &st) != 0) return from_errno(errno);
        walk = std::move(fresh);
    }
    const int object = walk->steps.back().object.get();
    if (!S_ISREG(st.st_mode)) return result_corrupt;
    std::shared_ptr<const document> doc = cache().find(path, file_identity::of(st));
    if (!doc) {
        if (before_judged_read_hook()) before_judged_read_hook()();
        const struct timespec read_at = wall_clock_now();
        const unique_fd fd = open_file("/proc/self/fd/" + std::to_string(object), open_mode::read_regular);
        if (!fd) return win32::get_last_error() == result_invalid_parameter ? result_corrupt : win32::get_last_error();
        if (::fstat(fd.get(), &st) != 0) return from_errno(errno);
        std::string text;
        if (const std::uint32_t result = read_open_text(fd.get(), text, st); result != result_success) return result;
        auto parsed = document::parse(text, failure);
        if (!parsed) return result_corrupt;
        doc = std::make_shared<const document>(std::move(*parsed));
        cache().keep(path, file_identity::of(st), read_at, doc);
    }
    judged().trusted(path, std::move(walk), doc);
    out = std::move(doc);
    return result_success;
}

}  // namespace

void judge_every_read(trust_observer observer) { judged().enable(std::move(observer)); }

std::string registry_file_path() {
    const char* configured = std::getenv("ULVO_REGISTRY");
    if (configured != nullptr && *configured != '\0') return configured;
    return default_registry_file;
}

std::uint32_t load_shared(const std::string& path, std::shared_ptr<const document>& out, parse_failure* failure) {
    if (judged().on()) return load_judged(path, out, failure);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return from_errno(errno);
    if (auto kept = cache().find(path, file_identity::of(st))) {
        out = std::move(kept);
        return result_success;
    }
    const struct timespec read_at = wall_clock_now();
    std::string text;
    if (const std::uint32_t result = read_text(path, text, st); result != result_success) return result;
    auto parsed = document::parse(text, failure);
    if (!parsed) return result_corrupt;
    auto doc = std::make_shared<const document>(std::move(*parsed));
    cache().keep(path, file_identity::of(st), read_at, doc);
    out = std::move(doc);
    return result_success;
}

std::uint32_t load(const std::string& path, document& out, parse_failure* failure) {
    std::shared_ptr<const document> doc;
    if (const std::uint32_t result = load_shared(path, doc, failure); result != result_success) return result;
    out = *doc;
    return result_success;
}

std::uint32_t update(const std::string& path, const std::function<bool(document&)>& edit, parse_failure* failure) {
    if (judged().on()) {
        // A judging process writes no file that another account may change either: what it read
        // there and wrote back would be that account's.
        directory_owner writer;
        const trusted_path verdict = check_path_writers(path, writer);
        if (verdict == trusted_path::open_writer) return result_untrusted;
        if (verdict == trusted_path::failed) return win32::get_last_error();
    }
    const writers_lock lock(path);
    if (lock.result() != result_success) return lock.result();

    // Under the lock the file is always read afresh: the edit must apply to the newest version.
    std::string text;
    struct stat status {};
    document doc;
    if (const std::uint32_t result = read_text(path, text, status); result == result_not_found) {
        // A missing file starts as an empty document.
    } else if (result != result_success) {
        return result;
    } else if (const std::uint32_t parsed = parse_text(text, doc, failure); parsed != result_success) {
        return parsed;
    }
    if (!edit(doc)) return result_success;
    const std::string new_text = doc.serialize();
    if (new_text.size() > max_file_size) return result_invalid_parameter;
    const struct timespec written_at = wall_clock_now();
    // Writers are serialized by the lock, so the temporary name is fixed: a writer killed half-way
    // leaves at most this one file, which the next writer replaces. A link at the path is refused:
    // replacing it would leave its target behind as a stale copy.
    replace_options options;
    options.keep_owner = true;
    options.refuse_symlink = true;
    options.temp_path = path + ".tmp";
    options.before_rename = before_rename_hook();
    if (!replace_file(path, new_text.data(), new_text.size(), options)) return win32::get_last_error();
    // This process's own write replaces the kept document; it is trusted once the file's change
    // time is old enough, like any other.
    struct stat written {};
    if (::stat(path.c_str(), &written) == 0) {
        cache().keep(path, file_identity::of(written), written_at, std::make_shared<const document>(std::move(doc)));
    } else {
        cache().forget(path);
    }
    return result_success;
}

namespace testing {
void set_before_rename_hook(std::function<int()> hook) { before_rename_hook() = std::move(hook); }
void set_before_judged_read_hook(std::function<void()> hook) { before_judged_read_hook() = std::move(hook); }
}  // namespace testing

}  // namespace platform::registry
