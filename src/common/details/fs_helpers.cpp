/*
 * Inspects, walks and empties directories on a POSIX platform layer, while keeping Windows-style
 * type names, attribute bits and error codes. Object types come from a file status turned into
 * attribute bits. directory wraps an open descriptor and lists, opens, deletes and removes entries
 * by name relative to it. A refused open can be retried under backup and restore privileges, which
 * elevate_privileges maps onto thread capabilities, raises for one call and lowers again.
 * cleaning_directory_of_files drives clean_tree, a depth-first walk that holds two descriptors and
 * checks each step back up, then removes the named directory itself.
 */
#include "common/fs_helpers.h"

#include <algorithm>
#include <cwchar>
#include <exception>
#include <optional>
#include <set>

#include "common/details/file_attributes.h"
#include "common/details/native_path.h"
#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/capabilities.h"
#include "platform/file_tree.h"
#include "platform/files.h"

using common::app_error;

namespace fs_helpers {
namespace {

using common::details::native_path;

// Lower-case hex with a 0x prefix: 2 gives "0x2" and 255 gives "0xff".
std::wstring lower_hex(std::uint32_t value) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%x", value);
    return text;
}

// The descriptor a holder from create_find_handle owns.
int descriptor_of(const handle_holder& handle) { return static_cast<int>(handle.get()); }
int descriptor_of(const directory& open) { return static_cast<int>(open.native_handle()); }

// Holds a new descriptor (or nothing) with close_handle as its deleter.
handle_holder hold(platform::unique_fd fd) {
    // An empty fd gives an empty holder, so callers test is_valid rather than the descriptor.
    if (!fd) return handle_holder();
    // release moves ownership into the holder, so the descriptor is closed only once, by the
    // holder's deleter.
    return handle_holder(static_cast<handle_t>(fd.release()));
}

fs_object_type type_of(const platform::file_status& status) {
    // A missing object is reported as unknown, not as the "normal" file that its empty attributes
    // would otherwise give.
    if (status.kind == platform::object_kind::missing) return fs_object_type::unknown;
    return fs_object_type_from_attributes(common::details::attributes_of(status));
}

// Opens a directory through `open`, logging a refusal other than "missing".
template <class Open>
handle_holder open_for_listing(const Open& open) {
    handle_holder handle = hold(open());
    if (!handle.is_valid()) {
        // The error is read before logging and set again afterwards, so callers still find it
        // after this returns, whatever logging does to it.
        const std::uint32_t error = win32::get_last_error();
        if (error != win32::error_file_not_found)
            ULVO_LOG(debug) << L"FindFirstFile failed with error: " << lower_hex(error);
        win32::set_last_error(error);
    }
    return handle;
}

template <class Open>
handle_holder open_with_elevation(const std::wstring& path, const Open& open) {
    // A first try is made without elevation; only a refused open is retried.
    handle_holder handle = open_for_listing(open);
    if (handle.is_valid()) return handle;
    handle.reset();
    ULVO_LOG(info) << L"Attempt recreate find handle with elevated privileges [path: " << path << L"]";
    // started separates a failure to raise the privileges (the open never ran) from an exception
    // once they were raised. Either way the exception is only logged at info, so the caller learns
    // the outcome only from whether the returned handle is valid.
    bool started = false;
    try {
        elevate_privileges({L"SeBackupPrivilege", L"SeRestorePrivilege"}, [&] {
            started = true;
            handle = open_for_listing(open);
        });
    } catch (...) {
        cpplogger::log_current_exception(
            cpplogger::info, started ? L"Can't create find handle [path: " + path + L"]" : L"Can't elevate privileges");
    }
    return handle;
}

// The capabilities that stand for a privilege; false for a name that is not known.
bool capabilities_of(const std::wstring& privilege, platform::capability_mask& mask) {
    // SeBackupPrivilege maps to reading and searching past permission checks; SeRestorePrivilege
    // maps to overriding them and acting as the owner.
    if (privilege == L"SeBackupPrivilege") {
        mask = platform::capability_bit(platform::capability_dac_read_search);
        return true;
    }
    if (privilege == L"SeRestorePrivilege") {
        mask = platform::capability_bit(platform::capability_dac_override) |
               platform::capability_bit(platform::capability_fowner);
        return true;
    }
    return false;
}

// Per-privilege bookkeeping for elevate_privileges. Because raised holds only bits this call
// turned on, restoring never clears a capability that was effective beforehand.
struct privilege_state {
    std::wstring name;
    platform::capability_mask wanted = 0;
    platform::capability_mask raised = 0;  // what this call enabled, to be put back
};

}  // namespace

fs_object_type fs_object_type_from_attributes(std::uint32_t attributes) noexcept {
    // The invalid marker is tested before any single bit.
    if (attributes == invalid_file_attributes) return fs_object_type::unknown;
    const bool reparse = (attributes & fs_utils::file_attribute_reparse_point) != 0;
    // The directory bit decides the kind, and the reparse bit only picks the variant. Attributes
    // never yield file_stream or directory_stream here.
    if ((attributes & fs_utils::file_attribute_directory) != 0) {
        return reparse ? fs_object_type::reparse_point_directory : fs_object_type::directory;
    }
    return reparse ? fs_object_type::reparse_point_file : fs_object_type::file;
}

std::wstring fs_object_type_to_string(fs_object_type type) {
    switch (type) {
        case fs_object_type::unknown: return L"unknown";
        case fs_object_type::file: return L"file";
        case fs_object_type::directory: return L"directory";
        case fs_object_type::reparse_point_directory: return L"reparse_point_directory";
        case fs_object_type::file_stream: return L"file_stream";
        case fs_object_type::directory_stream: return L"directory_stream";
        case fs_object_type::reparse_point_file: return L"reparse_point_file";
    }
    // Reached only for a value outside the listed enumerators.
    return L"<unknown>";
}

std::wstring file_attributes_to_string(std::uint32_t attributes) {
    static constexpr struct {
        const wchar_t* name;
        std::uint32_t bit;
    } names[] = {
        {L"archive", 0x20},         {L"directory", 0x10},       {L"readonly", 0x1},
        {L"system", 0x4},           {L"hidden", 0x2},           {L"temporary", 0x100},
        {L"reparse_point", 0x400},  {L"not_content_indexed", 0x2000}, {L"device", 0x40},
        {L"compressed", 0x800},     {L"encrypted", 0x4000},     {L"integrity_system", 0x8000},
        {L"normal", 0x80},          {L"no_scrub_data", 0x20000}, {L"offline", 0x1000},
        {L"eparse_file", 0x200},    {L"virtual", 0x10000},      {L"ea", 0x40000},
    };
    std::wstring text;
    // Names are matched in table order, each clearing its bit, and the loop ends once no bits
    // remain. 0x11 gives "directory|readonly": directory leaves 0x1, so a '|' follows, then
    // readonly leaves 0.
    for (const auto& item : names) {
        if (attributes == 0) return text;
        if ((attributes & item.bit) == 0) continue;
        text += item.name;
        attributes &= ~item.bit;
        if (attributes != 0) text += L"|";
    }
    // Bits that no name covers follow in upper-case hex: 0x80010 gives "directory|0x80000", and
    // 0x80000 alone gives "0x80000".
    if (attributes != 0) {
        wchar_t tail[16];
        std::swprintf(tail, 16, L"0x%X", attributes);
        text += tail;
    }
    return text;
}

fs_object_type detect_fs_object_type(const std::wstring& path, std::uint32_t& attributes) {
    scoped_wow64_fs_redirection_disabler guard;
    platform::file_status status;
    // On a failed query, attributes becomes the invalid marker, which get_fs_object_type uses to
    // tell a failure from a real answer.
    if (!platform::query_status(native_path(path), status)) {
        attributes = invalid_file_attributes;
        return fs_object_type::unknown;
    }
    attributes = common::details::attributes_of(status);
    return fs_object_type_from_attributes(attributes);
}

fs_object_type get_fs_object_type(const std::wstring& path) {
    std::uint32_t attributes = invalid_file_attributes;
    fs_object_type type;
    // Exceptions are only logged with the path and then rethrown unchanged.
    try {
        type = detect_fs_object_type(path, attributes);
    } catch (const std::exception& error) {
        ULVO_LOG(debug) << L"Determining type fs-object [path: " << path << L"] [exception: "
                        << string_conversion::utf8_to_wide_lenient(error.what()) << L"]";
        throw;
    } catch (...) {
        ULVO_LOG(debug) << L"Determining type fs-object [path: " << path << L"] [exception: <unknown>]";
        throw;
    }
    if (attributes == invalid_file_attributes) {
        // The failure is logged with the last error as it stands right after the query.
        const std::uint32_t error = win32::get_last_error();
        ULVO_LOG(debug) << L"Determining type fs-object [type: " << fs_object_type_to_string(type) << L"] [path: "
                        << path << L"] [error: GetFileAttributes failed with code " << lower_hex(error) << L"]";
    } else {
        ULVO_LOG(trace) << L"Determining type fs-object [type: " << fs_object_type_to_string(type) << L"] [path: "
                        << path << L"] [attr: " << file_attributes_to_string(attributes) << L"]";
    }
    return type;
}

// Raises the named privileges for the duration of functor, then lowers only what this call raised,
// even when functor throws.
void elevate_privileges(const std::vector<const wchar_t*>& privileges, const std::function<void()>& functor) {
    ULVO_TRACE_SCOPE("fs_helpers::elevate_privileges");
    platform::capability_sets sets;
    // The permitted and effective sets are read once; after that, both loops track effective
    // locally instead of reading it again.
    if (!platform::get_thread_capabilities(sets)) {
        ULVO_THROW(win32::exception("OpenProcessToken"), L"Could not read the thread's privileges");
    }
    ULVO_LOG(trace) << L"Data collection on privileges...";
    std::vector<privilege_state> states;
    std::wstring joined;
    for (const wchar_t* name : privileges) {
        privilege_state state;
        state.name = name != nullptr ? name : L"";
        // An unknown name stops the call with error_no_such_privilege before any capability has
        // been changed.
        if (!capabilities_of(state.name, state.wanted)) {
            win32::set_last_error(win32::error_no_such_privilege);
            ULVO_THROW(win32::exception("LookupPrivilegeValueW"), L"Definition LUID for privilege [name: ",
                       state.name, L"]");
        }
        joined += (joined.empty() ? L"" : L"|") + state.name;
        states.push_back(std::move(state));
    }
    ULVO_LOG(trace) << L"Setting tmp privileges [" << joined << L"]";
    for (auto it = states.begin(); it != states.end();) {
        // Only what the thread may hold and does not have yet is raised, so only that is put back.
        const platform::capability_mask missing = it->wanted & sets.permitted & ~sets.effective;
        // Only the missing part is raised. For example, if dac_override|fowner is wanted, only
        // dac_override is permitted and nothing is effective, then dac_override alone is raised
        // and recorded.
        if (missing != 0) {
            // A refused raise drops the entry, so the restore loop skips it, and the call goes on
            // with whatever could be raised.
            if (!platform::set_thread_effective_capabilities(sets.effective | missing)) {
                cpplogger::log_exception(std::make_exception_ptr(win32::exception("AdjustTokenPrivileges")),
                                         cpplogger::debug, L"Setting tmp privilege [name: " + it->name + L"]");
                it = states.erase(it);
                continue;
            }
            // effective is updated only after success, so later masks and the restore start from
            // what is really set.
            sets.effective |= missing;
            it->raised = missing;
        }
        ++it;
    }
    ULVO_LOG(trace) << L"Call functor...";
    std::exception_ptr held;
    // The functor's exception is held rather than let through, so the privileges are lowered
    // before it is rethrown; otherwise an exception would leave them raised.
    try {
        functor();
    } catch (...) {
        ULVO_LOG(trace) << L"Backup exception of functor";
        held = std::current_exception();
    }
    ULVO_LOG(trace) << L"Restoring original privileges...";
    for (const privilege_state& state : states) {
        if (state.raised == 0) continue;
        // Each restore clears only its own raised bits from the running set. A failure is logged
        // at warn and leaves those bits raised.
        if (!platform::set_thread_effective_capabilities(sets.effective & ~state.raised)) {
            cpplogger::log_exception(std::make_exception_ptr(win32::exception("AdjustTokenPrivileges")),
                                     cpplogger::warn, L"Restore privilege [name: " + state.name + L"]");
            continue;
        }
        sets.effective &= ~state.raised;
    }
    if (held) {
        ULVO_LOG(trace) << L"Rethrow exception intercepted of functor";
        std::rethrow_exception(held);
    }
}

// Not elevated. A refused open gives an invalid holder, and the last error is kept for the caller.
handle_holder create_find_handle(const std::wstring& directory) {
    scoped_wow64_fs_redirection_disabler guard;
    const std::string native = native_path(directory);
    return open_for_listing([&] { return platform::open_directory(native); });
}

handle_holder create_find_handle_with_elevation(const std::wstring& directory) {
    const std::string native = native_path(directory);
    // The redirection guard sits inside the lambda, so it covers every attempt, the elevated one
    // included.
    return open_with_elevation(directory, [&] {
        scoped_wow64_fs_redirection_disabler guard;
        return platform::open_directory(native);
    });
}

directory::directory(handle_holder handle, std::wstring path) noexcept
    : handle_(std::move(handle)), path_(std::move(path)) {}

directory directory::open(const std::wstring& path) {
    handle_holder handle = create_find_handle(path);
    // Unlike create_find_handle, a failure here throws, so open never returns a closed directory.
    if (!handle.is_valid()) ULVO_THROW(win32::exception("FindFirstFileW"), L"Could not open directory ", path);
    return directory(std::move(handle), path);
}

directory directory::open_subdirectory(const entry& subdirectory) const {
    // The subdirectory is opened by its native name relative to this directory's descriptor, not
    // by joining a path, so it resolves inside the directory already open.
    handle_holder handle = hold(platform::open_directory_at(descriptor_of(handle_), subdirectory.native_name));
    if (!handle.is_valid()) {
        ULVO_THROW(win32::exception("FindFirstFileW"), L"Could not open directory ", subdirectory.path);
    }
    return directory(std::move(handle), subdirectory.path);
}

void directory::for_each(const visitor& visit) const {
    // A closed directory lists nothing and reports no error.
    if (!is_open()) return;
    // One entry object is reused and overwritten for each item, so a visitor must copy whatever it
    // keeps.
    entry item;
    const bool ok = platform::list_directory_with_status(
        descriptor_of(handle_), [&](const std::string& name, const platform::file_status& status) {
            item.name = string_conversion::utf8_to_wide_lenient(name);
            item.path = path_helpers::concatenate_paths(path_, item.name);
            item.type = type_of(status);
            item.native_name = name;
            // The visitor's result decides whether the listing goes on (true) or stops (false).
            return visit(item);
        });
    // A listing that fails part way is only logged; entries already visited stay visited.
    if (!ok) ULVO_LOG(debug) << L"FindNextFile failed with error: " << lower_hex(win32::get_last_error());
}

void directory::delete_file(const entry& file) const {
    // The file is deleted by its native name relative to the open descriptor, not by the joined
    // wide path.
    if (!platform::delete_file_at(descriptor_of(handle_), file.native_name)) {
        ULVO_THROW(win32::exception("DeleteFileW"), L"failed for file '", file.path, L"'");
    }
    ULVO_LOG(trace) << L"File " << file.path << L" was deleted successfully";
}

void directory::remove_directory(const entry& subdirectory) const {
    ULVO_LOG(trace) << L"Removing directory: " << subdirectory.path;
    if (!platform::remove_directory_at(descriptor_of(handle_), subdirectory.native_name)) {
        ULVO_THROW(win32::exception("RemoveDirectoryW"), L"Failed to remove directory ", subdirectory.path);
    }
}

void for_each_fs_objects(const std::wstring& directory_path, const fs_object_callback& callback) {
    ULVO_TRACE_SCOPE("fs_helpers::for_each_fs_objects");
    // The open uses the elevation fallback. If it still fails, the directory is closed and visits
    // nothing, so the callback never runs and nothing is thrown.
    const directory listed(create_find_handle_with_elevation(directory_path), directory_path);
    listed.for_each([&](const directory::entry& item) {
        callback(item.path, item.type);
        return true;
    });
}

void for_all_fs_objects(const std::wstring& directory_path, const std::vector<std::wstring>& skip_names,
                        const std::function<bool()>& stop, const std::function<void(const std::wstring&)>& callback) {
    ULVO_TRACE_SCOPE("fs_helpers::for_all_fs_objects");
    // An empty directory would otherwise be joined into the root ("/name").
    if (directory_path.empty()) common::throw_application_error(app_error::empty_path);
    scoped_wow64_fs_redirection_disabler guard;
    const directory listed(create_find_handle(directory_path), directory_path);
    listed.for_each([&](const directory::entry& item) {
        // The listing leaves out "." and "..", which a directory lists first: asking before every
        // entry is asking after each of those.
        if (stop && stop()) return false;
        // Skip names are compared exactly against the entry's wide name, so case matters.
        if (std::find(skip_names.begin(), skip_names.end(), item.name) == skip_names.end()) {
            // The full path is rebuilt from directory_path and the name; both are non-empty here,
            // so the checks in invoke_with_full_path pass.
            invoke_with_full_path(directory_path, item.name, callback);
        }
        return true;
    });
}

void for_all_fs_objects(const std::wstring& directory_path, const std::vector<std::wstring>& skip_names,
                        const std::function<void(const std::wstring&)>& callback) {
    // An empty std::function means the walk is never asked to stop.
    for_all_fs_objects(directory_path, skip_names, std::function<bool()>(), callback);
}

void invoke_with_full_path(const std::wstring& directory_path, const std::wstring& file_name,
                           const std::function<void(const std::wstring&)>& callback) {
    // Both parts must be non-empty; each empty one throws its own application error before the
    // callback runs.
    if (file_name.empty()) {
        common::throw_application_error(app_error::empty_file_name, L"The passed argument file_name cannot be empty.");
    }
    if (directory_path.empty())
        common::throw_application_error(app_error::empty_path, L"The passed argument path cannot be empty.");
    callback(path_helpers::concatenate_paths(directory_path, file_name));
}

namespace {

// One directory between the named one and the directory being cleaned: what the walk needs to
// come back to it, with no descriptor held. A tree of any depth costs two descriptors.
struct walk_level {
    std::string native_name;         // the child's name in this directory
    directory::entry child;          // the child as this directory listed it
    std::uint64_t device = 0;        // this directory's identity, to check the way back up
    std::uint64_t inode = 0;
    std::set<std::string> finished;  // children cleaned (or given up) already
    bool failed = false;             // something below could not be removed
};

bool identity_of(const directory& open, std::uint64_t& device, std::uint64_t& inode) {
    // The identity is read from the open descriptor itself, so it names the directory actually
    // open, whatever its path now is.
    platform::file_status status;
    if (!platform::query_status(descriptor_of(open), status)) return false;
    device = status.device;
    inode = status.inode;
    return true;
}

// The walk's own paths are joined with one '/' per level, so the parent's is the text before the
// last one (no helper with a scope trace: this runs once per level).
std::wstring parent_path_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'/');
    // "/a/b" gives "/a", "/a" gives "/", and "a" with no slash gives "".
    return slash == std::wstring::npos || slash == 0 ? path.substr(0, slash == 0 ? 1 : 0) : path.substr(0, slash);
}

// Deletes the files of `current` that have not failed before; false when one fails now.
bool delete_files(const directory& current, std::set<std::string>& finished, std::vector<std::wstring>* not_deleted) {
    // Files are collected first and deleted after the listing ends, so nothing is removed while
    // the directory is being read.
    std::vector<directory::entry> files;
    current.for_each([&](const directory::entry& item) {
        // Links of every kind go with the files: deleted as links, never entered.
        if (item.type != fs_object_type::directory && item.type != fs_object_type::file_stream &&
            item.type != fs_object_type::directory_stream && finished.count(item.native_name) == 0) {
            files.push_back(item);
        }
        return true;
    });
    bool result = true;
    for (const directory::entry& file : files) {
        try {
            current.delete_file(file);
        } catch (const win32::exception&) {
            // A file that fails is marked finished, so the next pass over this directory neither
            // retries it nor reports it again.
            finished.insert(file.native_name);
            if (not_deleted != nullptr) not_deleted->push_back(file.path);
            result = false;
        }
    }
    return result;
}

// The first subdirectory of `current` not finished yet, or nullopt.
std::optional<directory::entry> next_subdirectory(const directory& current, const std::set<std::string>& finished) {
    std::optional<directory::entry> found;
    current.for_each([&](const directory::entry& item) {
        // The listing stops at the first unfinished plain directory. Reparse-point directories are
        // never entered, because delete_files removes them as links.
        if (item.type != fs_object_type::directory || finished.count(item.native_name) != 0) return true;
        found = item;
        return false;
    });
    return found;
}

// Cleans the tree depth first without recursion and without holding a descriptor per level: a
// subdirectory is entered by its name, and the walk goes back up through "..", checked against the
// identity it recorded on the way down, so a directory moved meanwhile stops the walk instead of
// leading it elsewhere. Each failure is logged once, by the call that failed.
bool clean_tree(const std::wstring& path, bool recursive, bool remove_self, std::vector<std::wstring>* not_deleted) {
    // The named directory is opened with the elevation fallback. An invalid result gives a closed
    // directory, whose listings are empty.
    directory current(open_with_elevation(path,
                                          [&] {
                                              scoped_wow64_fs_redirection_disabler guard;
                                              return platform::open_directory(native_path(path));
                                          }),
                      path);
    std::vector<walk_level> levels;  // the directories above `current`, the named one first
    std::set<std::string> finished;  // of `current`
    bool failed_here = false;        // a file of `current`, or something below it, stayed

    for (;;) {
        // Files go first on every pass, so they are retried each time the walk returns to this
        // directory from a child.
        if (!delete_files(current, finished, not_deleted)) failed_here = true;
        std::optional<directory::entry> child;
        if (recursive) child = next_subdirectory(current, finished);
        if (child) {
            walk_level level;
            // The identity is recorded before going down, for the check on the way back. If it
            // cannot be read, the walk stops at this depth and returns false.
            if (!identity_of(current, level.device, level.inode)) {
                ULVO_LOG(debug) << L"Could not examine directory " << current.path() << L", error: "
                                << lower_hex(win32::get_last_error());
                failed_here = true;
                break;
            }
            // The child is opened by native name relative to current, so its path text is never
            // resolved again.
            handle_holder opened = hold(platform::open_directory_at(descriptor_of(current), child->native_name));
            if (!opened.is_valid()) {
                ULVO_LOG(debug) << L"Could not open directory " << child->path << L", error: "
                                << lower_hex(win32::get_last_error());
                // A child that cannot be opened is marked finished and counts as a failure; the
                // same directory is then scanned for its next child.
                finished.insert(child->native_name);
                failed_here = true;
                continue;
            }
            level.native_name = child->native_name;
            level.child = *child;
            // The parent's progress moves into the level, and the child starts with an empty
            // finished set and no failure.
            level.finished = std::move(finished);
            level.failed = failed_here;
            levels.push_back(std::move(level));
            finished.clear();
            failed_here = false;
            // Assigning drops the parent's holder, so only the directory being cleaned stays open
            // while levels record names and identities.
            current = directory(std::move(opened), child->path);
            continue;
        }
        if (levels.empty()) break;

        // Back to the parent, which must be the directory the walk came from.
        walk_level& up = levels.back();
        // The parent is reached through the current descriptor and compared by device and inode
        // with what was recorded. A failure or mismatch ends the whole walk with false and leaves
        // the rest uncleaned.
        handle_holder parent = hold(platform::open_parent_directory(descriptor_of(current)));
        platform::file_status status;
        if (!parent.is_valid() || !platform::query_status(descriptor_of(parent), status) ||
            status.device != up.device || status.inode != up.inode) {
            ULVO_LOG(debug) << L"The directory " << current.path()
                            << L" was moved while it was being removed; removal stops there";
            return false;
        }
        // Saved before failed_here is replaced by the parent's saved state.
        const bool child_failed = failed_here;
        // The parent's path is taken from the child's path text, which the walk built with one '/'
        // per level.
        current = directory(std::move(parent), parent_path_of(current.path()));
        finished = std::move(up.finished);
        // The child just left is marked finished, so next_subdirectory does not enter it again,
        // whether or not it was removed.
        finished.insert(up.native_name);
        // Without removal a failure below does not count: only the named directory's own files do.
        failed_here = up.failed;
        const directory::entry child_entry = up.child;
        levels.pop_back();
        // With removal, a child that kept anything is not removed and marks the parent failed,
        // while an empty child is removed by name from the parent.
        if (remove_self) {
            if (child_failed) {
                failed_here = true;
            } else {
                try {
                    current.remove_directory(child_entry);
                } catch (const win32::exception&) {
                    failed_here = true;
                }
            }
        }
    }
    // Reflects the named directory's level once every level has been popped, or the level where
    // the walk broke off.
    return !failed_here;
}

}  // namespace

bool cleaning_directory_of_files(const std::wstring& directory_path, bool recursive, bool remove_directory,
                                 std::vector<std::wstring>* not_deleted) {
    ULVO_TRACE_SCOPE("fs_helpers::cleaning_directory_of_files");
    ULVO_LOG(debug) << L"Cleaning dir: " << directory_path;
    // clean_tree removes subdirectories but not the named directory itself, which is removed here
    // by path only after a fully successful clean.
    bool result = clean_tree(directory_path, recursive, remove_directory, not_deleted);
    if (result && remove_directory) {
        try {
            // A win32 failure becomes false; any other exception passes through to the caller.
            fs_utils::remove_directory(directory_path);
        } catch (const win32::exception&) {
            result = false;
        }
    }
    return result;
}

}  // namespace fs_helpers
