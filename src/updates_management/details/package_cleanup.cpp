/*
 * Removes a package's rows and files and prunes the bases directory. remove_update_package gathers
 * the package file and its utility files and keeps, through held_store, only those lying in the
 * package store this instance publishes in now. It writes their list to a removal list, deletes
 * the rows in one transaction, and only then deletes the files through directory descriptors,
 * dropping the list last. The batch clean-ups of old and temporary packages pick rows through
 * for_each_unused_package, which spares the current package and any package in use, and hand each
 * row to remove_update_package. remove_unexpected_subdirectories_from_bases_dir walks BasesDir
 * with remove_directory_contents, sparing a computed set of names.
 */
#include "updates_management/package_cleanup.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fs_utils.h"
#include "common/path_failure.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "platform/access_control.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "updater_lib/update_compatibility.h"
#include "updates_management/bases_directory.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/details/files_list_names.h"
#include "updates_management/details/update_staging.h"
#include "updates_management/package_store.h"

namespace management::updates::details {
namespace {

// Column indexes handed to the query filters below: the package id in the engine and utility
// tables, and the status in the package table.
constexpr unsigned engine_package_id_column = 1;
constexpr unsigned util_package_id_column = 0;
constexpr unsigned package_status_column = 4;
// Name spared by the unexpected-subdirectory clean-up, next to the current compatibility version
// and each stored package's directory name.
const wchar_t initial_directory_name[] = L"Initial";

struct directory_entry {
    std::string name;
    platform::object_kind kind;
};

// Throws with "FindFirstFileW" when the directory cannot be listed; an empty vector means an empty
// directory.
std::vector<directory_entry> list_entries(int dir_fd, const std::wstring& path) {
    std::vector<directory_entry> entries;
    // Listed whole before anything is removed, so removals never disturb the listing.
    const bool listed = platform::list_directory_with_status(dir_fd, [&entries](const std::string& name,
                                                                                const platform::file_status& status) {
        entries.push_back({name, status.kind});
        return true;
    });
    if (!listed) ULVO_THROW(win32::exception("FindFirstFileW"), L"Cannot list ", path);
    return entries;
}

// Empties the directory open as `dir_fd` at `depth`; false when the depth limit left it as it was.
bool remove_directory_contents(int dir_fd, const std::wstring& path, int depth,
                               const std::set<std::wstring>& names_to_keep) {
    // The limit is checked before listing: at depth max_removal_depth nothing is opened, and the
    // false return keeps the caller from removing this directory, so everything nested there
    // stays.
    if (depth >= max_removal_depth) {
        ULVO_LOG(debug) << L"Max recursion level = " << max_removal_depth << L" was reached";
        return false;
    }
    ULVO_LOG(trace) << L"Removing contents of " << path;
    for (const directory_entry& entry : list_entries(dir_fd, path)) {
        const std::wstring name = string_conversion::utf8_to_wide_lenient(entry.name);
        // Kept names are matched against the entry's wide name at every depth, so a kept name deep
        // inside a subdirectory is spared too, not only at the top.
        if (names_to_keep.count(name) != 0) continue;
        const std::wstring entry_path = path_helpers::concatenate_paths(path, name);
        if (entry.kind == platform::object_kind::directory) {
            // Opened relative to the parent's descriptor by the listed name, not by a full path,
            // so the walk stays inside the tree it started in.
            const platform::unique_fd child = platform::open_directory_at(dir_fd, entry.name);
            // When the open fails, an entry that has become a non-directory since the listing is
            // skipped; any other case, including a failed status query, throws with "CreateFileW".
            if (!child) {
                platform::file_status now;
                if (platform::query_status_at(dir_fd, entry.name, now) &&
                    now.kind != platform::object_kind::directory) {
                    ULVO_LOG(debug) << L"Left alone, no longer a directory: " << entry_path;
                    continue;
                }
                ULVO_THROW(win32::exception("CreateFileW"), L"Cannot open directory ", entry_path);
            }
            // The child is removed only after its own contents were handled and only when its call
            // returned true; a false return from the depth limit leaves it in place without an
            // error.
            if (remove_directory_contents(child.get(), entry_path, depth + 1, names_to_keep) &&
                !platform::remove_directory_at(dir_fd, entry.name)) {
                ULVO_THROW(win32::exception("RemoveDirectoryW"), L"Cannot remove directory ", entry_path);
            }
        } else if (entry.kind == platform::object_kind::regular) {
            // Regular files directly in the starting directory (depth 0) are never deleted; only
            // files inside its subdirectories are.
            if (depth > 0 && !platform::delete_file_at(dir_fd, entry.name)) {
                ULVO_THROW(win32::exception("DeleteFileW"), L"Cannot delete file ", entry_path);
            }
        }
        // Symbolic links and special files stay; a link is never followed.
    }
    // True even when some subdirectory below hit the depth limit; only this level's own limit
    // check returns false.
    return true;
}

// The last name of the directory that holds the file.
std::wstring holding_directory_name(const std::wstring& file_path) {
    // For a file in ".../bases/12/" the trimmed directory ".../bases/12" yields "12"; when the
    // directory has no slash left, the whole directory string comes back.
    const std::wstring directory = path_helpers::trim_last_slash(path_helpers::get_directory_path(file_path));
    const std::size_t slash = directory.rfind(L'/');
    return slash == std::wstring::npos ? directory : directory.substr(slash + 1);
}

// "<staging root>/removal-<package id>.files", beside the lists of update tasks: the start-up
// recovery reads every list there and removes the listed files that no row names.
std::wstring removal_list_path(const std::wstring& configs_dir, std::int64_t package_id) {
    const std::wstring root = get_staging_root(configs_dir);
    const std::string root_path = string_conversion::wide_to_utf8(root);
    // The staging root is prepared with mode 0711 before the path is returned, so the list can be
    // written there; any result other than ready throws a directory failure naming ConfigsDir.
    if (platform::prepare_owned_directory(root_path, 0711) != platform::owned_directory::ready) {
        ULVO_THROW(path_failure::directory_failure(win32::make_last_error_code(), "create", root,
                                                   L"the staging directory in ConfigsDir " + configs_dir));
    }
    return path_helpers::concatenate_paths(root, removal_list_name(package_id));
}

// A list left behind costs nothing: the next start reads it, finds the files gone and drops it.
void remove_removal_list(const std::wstring& list) noexcept {
    try {
        // Errors are only logged: the function is noexcept and is also called from a catch block
        // just before a rethrow.
        fs_utils::delete_file(list);
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Failed to remove the removal list " << list << L": " << exception_text(e);
    }
}

// The package store this instance publishes in now, claimed, and which of a removed package's
// files lie in it. A file is removed only from there (or from its utilities' directory), through
// the directory opened without following a link: the paths a row records are those of the day
// the package was published, and BasesDir may have moved since, its old place now served by
// another instance or by nobody this instance knows.
struct held_store {
    // packages is the current version's directory under BasesDir; utils is its "utils"
    // subdirectory, the only other place a file is removed from.
    std::wstring packages;
    std::wstring utils;
    // Set only when the claim succeeded and the directory opened; every deletion goes through it.
    platform::unique_fd packages_fd;
    // removed holds the files to delete; kept holds the files left in place, each with the reason
    // that is logged for it.
    std::vector<std::wstring> removed;
    std::vector<std::pair<std::wstring, std::wstring>> kept;  // path, why

    // Removes `path` (one of `removed`); false with the last error set on a failure, a file already
    // gone being no failure.
    bool remove(const std::wstring& path) const {
        const std::wstring directory = path_helpers::trim_last_slash(path_helpers::get_directory_path(path));
        const std::string name = string_conversion::wide_to_utf8(path_helpers::get_file_name(path));
        platform::unique_fd utils_fd;
        int at = packages_fd.get();
        // A utility file is deleted through "utils" opened relative to packages_fd; a missing
        // "utils" means its files are gone already, which counts as success.
        if (directory == utils) {
            utils_fd = platform::open_directory_at(packages_fd.get(), "utils");
            if (!utils_fd) return win32::get_last_error() == win32::error_file_not_found;
            at = utils_fd.get();
        }
        if (platform::delete_file_at(at, name)) return true;
        // Any error other than "not found" is a failure the caller reports; "not found" is logged
        // and counts as done.
        if (win32::get_last_error() != win32::error_file_not_found) return false;
        ULVO_LOG(debug) << (directory == utils ? L"Update util file " : L"Package file ") << path << L" doesn't exist";
        return true;
    }
};

held_store hold_package_store(const service_context& context, const std::wstring& bases_dir,
                              const std::vector<std::wstring>& files) {
    held_store store;
    store.packages = get_bases_dir_for_current_version(bases_dir);
    store.utils = path_helpers::concatenate_paths(store.packages, L"utils");
    std::vector<std::wstring> inside;
    for (const std::wstring& path : files) {
        const std::wstring directory = path_helpers::trim_last_slash(path_helpers::get_directory_path(path));
        // Directories are compared as strings after trimming the trailing slash, so a path spelled
        // differently from store.packages counts as outside the store.
        if (directory == store.packages || directory == store.utils) {
            inside.push_back(path);
        } else {
            store.kept.emplace_back(path, L"it lies outside the package store " + store.packages +
                                              L" that this instance publishes in now (BasesDir " + bases_dir +
                                              L"), and the service removes files only from there");
        }
    }
    // With nothing inside the store there is no claim and no open.
    if (inside.empty()) return store;
    std::wstring refused;
    try {
        // A refused claim is not rethrown: its text becomes the reason every inside file is kept.
        context.claim(product_names::get_bases_dir_value_name() + L"'s package store", store.packages);
    } catch (const std::exception& e) {
        refused = exception_text(e);
    }
    if (refused.empty()) {
        store.packages_fd = platform::open_directory(string_conversion::wide_to_utf8(store.packages));
        if (!store.packages_fd) {
            const std::error_code code = win32::make_last_error_code();
            // Gone with the files in it: nothing is left to remove.
            if (code.value() == win32::error_file_not_found || code.value() == win32::error_path_not_found) return store;
            refused = L"the package store " + store.packages + L" could not be opened without following a link: " +
                      string_conversion::utf8_to_wide_lenient(path_failure::cause(store.packages, code));
        }
    }
    // All inside files share one fate: all are removed when the store is claimed and open, and all
    // are kept with the same reason otherwise.
    for (const std::wstring& path : inside) {
        if (refused.empty()) {
            store.removed.push_back(path);
        } else {
            store.kept.emplace_back(path, refused);
        }
    }
    return store;
}

}  // namespace

// Throws when the root cannot be opened; the depth-limit result for the root is dropped, and files
// directly in the root stay.
void remove_directory_recursive(const std::wstring& directory, const std::set<std::wstring>& names_to_keep) {
    ULVO_TRACE_SCOPE("management::updates::details::remove_directory_recursive");
    const platform::unique_fd root = platform::open_directory(string_conversion::wide_to_utf8(directory));
    if (!root) ULVO_THROW(win32::exception("CreateFileW"), L"Cannot open directory ", directory);
    remove_directory_contents(root.get(), directory, 0, names_to_keep);
}

void package_store::remove_update_package(const update_package_info_t& row) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::remove_update_package");
    // removal_mutex_ is also held by is_up_to_date, so that search never runs while a package is
    // being removed.
    const std::lock_guard lock(removal_mutex_);
    const std::int64_t package_id = field::id(row);
    // The package file comes first, then the file of each utility row stored under this package
    // id.
    std::vector<std::wstring> files{field::package_file_path(row)};
    for (const update_util_info_t& util :
         context_.storage->filter_objects_by_field<update_util_info_t>(util_package_id_column, package_id)) {
        files.push_back(field::util_file_path(util));
    }
    settings_snapshot settings = context_.take_settings_snapshot();
    const std::wstring configs_dir = settings.configs_dir();
    // The removal list is written there.
    context_.claim(product_names::get_configs_dir_value_name(), configs_dir);
    // Files are partitioned before anything changes, so the list names exactly the files deleted
    // later.
    const held_store store = hold_package_store(context_, settings.bases_dir(), files);
    const std::wstring list = removal_list_path(configs_dir, package_id);
    // The list is written before the rows go: if the process stops after the transaction, start-up
    // recovery finds the listed files that no row names and removes them.
    write_files_list(list, store.removed);

    try {
        // Engine rows and the package row go in one transaction; on any failure the rows stay, and
        // the list, which now names files still in use, is deleted before rethrowing.
        context_.storage->execute_transaction([&](persistence::sqlite_storage& storage) {
            ULVO_LOG(trace) << L"Removing all scanner info associated with package #" << package_id;
            persistence::query_filter<engine_info_t> engine_rows;
            engine_rows.add_condition(engine_package_id_column, {package_id});
            storage.remove(engine_rows);
            // The utility rows go with it (a cascading reference).
            storage.remove(row);
        });
    } catch (...) {
        remove_removal_list(list);
        throw;
    }
    context_.reach_step(L"package rows removed");

    // Files outside the store or refused are only logged, after the rows are gone; nothing here
    // deletes them.
    for (const auto& [path, why] : store.kept) {
        ULVO_LOG(warn) << L"The file " << path << L" of the removed package #" << package_id << L" stays: " << why;
    }
    // Stops at the first file that cannot be deleted; the list then stays for start-up recovery,
    // together with the files not yet reached.
    for (const std::wstring& path : store.removed) {
        if (store.remove(path)) continue;
        ULVO_THROW(win32::exception("DeleteFileW"), L"File name: ", path);
    }
    // Reached only when every listed file is gone.
    remove_removal_list(list);
}

void package_store::for_each_unused_package(const std::vector<update_package_info_t>& rows,
                                                  const std::function<void(const update_package_info_t&)>& action) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::for_each_unused_package");
    if (rows.empty()) return;
    // Left empty when the current id cannot be read; an empty optional equals no id, so only
    // is_package_in_use_ spares packages then.
    std::optional<std::int64_t> current;
    try {
        current = get_current_update_id();
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't get current package id. Error: " << exception_text(e);
    }
    for (const update_package_info_t& row : rows) {
        const std::int64_t package_id = field::id(row);
        // With current id 7, row 7 is skipped even when is_package_in_use_ reports it unused.
        if (is_package_in_use_(package_id) || package_id == current) continue;
        action(row);
    }
}

void package_store::remove_old_update_packages(const std::function<std::size_t()>& kept_number) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::remove_old_update_packages");
    try {
        // kept_number is called before the lock, and its exceptions end in the catch below like
        // any other.
        const std::size_t keep = kept_number();
        // packages_mutex_ is also taken by check_engine_and_get_scanner_info, so no engine check
        // runs while old packages are removed.
        const std::lock_guard lock(packages_mutex_);
        std::vector<update_package_info_t> rows = get_update_packages_list();
        // With keep 3 and 3 rows there is nothing to remove.
        if (keep >= rows.size()) return;
        const auto keep_end = rows.begin() + static_cast<std::ptrdiff_t>(keep);
        // Registration times have whole seconds: of two packages registered in the same second,
        // the later id is the newer one.
        std::partial_sort(rows.begin(), keep_end, rows.end(),
                          [](const update_package_info_t& a, const update_package_info_t& b) {
                              return std::tie(field::package_registration_time(a), field::id(a)) >
                                     std::tie(field::package_registration_time(b), field::id(b));
                          });
        // Rows past keep that are in use or current stay, so more than keep packages may remain.
        for_each_unused_package(std::vector<update_package_info_t>(keep_end, rows.end()),
                                [this](const update_package_info_t& row) { remove_update_package(row); });
    } catch (const std::exception& e) {
        // A failed removal ends the batch; packages after it are not tried in this call.
        ULVO_LOG(debug) << L"Can't remove old update packages. Error: " << exception_text(e);
    }
}

void package_store::remove_temporary_packages_from_storage() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::remove_temporary_packages_from_storage");
    try {
        persistence::query_filter<update_package_info_t> temporary;
        // Selects rows still in temporary status: commit_package creates rows as temporary, and
        // accept_package_and_set_info turns them accepted.
        temporary.add_condition(package_status_column, {static_cast<std::int64_t>(package_status_t::temporary)});
        for_each_unused_package(context_.storage->filter_objects(temporary),
                                [this](const update_package_info_t& row) { remove_update_package(row); });
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't remove all temporary packages from storage. Error: " << exception_text(e);
    }
}

void package_store::remove_unexpected_subdirectories_from_bases_dir() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::remove_unexpected_subdirectories_from_bases_dir");
    try {
        const std::wstring base = context_.take_settings_snapshot().bases_dir();
        // A misconfigured BasesDir must not turn the clean-up loose on the whole system.
        if (base.find_first_not_of(L'/') == std::wstring::npos) {
            ULVO_LOG(error) << L"The bases directory '" << base
                            << L"' is the root directory; its subdirectories are not cleaned";
            return;
        }
        if (!fs_utils::directory_exists(base)) {
            ULVO_LOG(error) << L"The bases directory '" << base
                            << L"' is not a directory; its subdirectories are not cleaned";
            return;
        }
        // The current version's directory stays even with no package stored: it holds what
        // clients are being served.
        std::set<std::wstring> names_to_keep{initial_directory_name,
                                             std::to_wstring(updater::get_current_version_of_update_compatibility())};
        // Each stored package's holding directory is spared by its last name only, wherever that
        // directory lies.
        for (const update_package_info_t& row : get_update_packages_list()) {
            names_to_keep.insert(holding_directory_name(field::package_file_path(row)));
        }
        ULVO_LOG(trace) << L"Removing unexpected subdirectories from " << base;
        // Files directly in BasesDir stay, and the kept names are spared at every depth below it
        // too.
        remove_directory_recursive(base, names_to_keep);
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't clean unexpected subdirectories. Error: " << exception_text(e);
    }
}

}  // namespace management::updates::details
