#include "updates_management/package_cleanup.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/fs_utils.h"
#include "common/path_failure.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "platform/access_control.h"
#include "platform/file_tree.h"
#include "updater_lib/update_compatibility.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/details/files_list_names.h"
#include "updates_management/details/update_staging.h"
#include "updates_management/package_store.h"

namespace management::updates::details {
namespace {

constexpr unsigned engine_package_id_column = 1;
constexpr unsigned util_package_id_column = 0;
constexpr unsigned package_status_column = 4;
const wchar_t initial_directory_name[] = L"Initial";

struct directory_entry {
    std::string name;
    platform::object_kind kind;
};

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
    if (depth >= max_removal_depth) {
        ULVO_LOG(debug) << L"Max recursion level = " << max_removal_depth << L" was reached";
        return false;
    }
    ULVO_LOG(trace) << L"Removing contents of " << path;
    for (const directory_entry& entry : list_entries(dir_fd, path)) {
        const std::wstring name = string_conversion::utf8_to_wide_lenient(entry.name);
        if (names_to_keep.count(name) != 0) continue;
        const std::wstring entry_path = path_helpers::concatenate_paths(path, name);
        if (entry.kind == platform::object_kind::directory) {
            const platform::unique_fd child = platform::open_directory_at(dir_fd, entry.name);
            if (!child) {
                platform::file_status now;
                if (platform::query_status_at(dir_fd, entry.name, now) &&
                    now.kind != platform::object_kind::directory) {
                    ULVO_LOG(debug) << L"Left alone, no longer a directory: " << entry_path;
                    continue;
                }
                ULVO_THROW(win32::exception("CreateFileW"), L"Cannot open directory ", entry_path);
            }
            if (remove_directory_contents(child.get(), entry_path, depth + 1, names_to_keep) &&
                !platform::remove_directory_at(dir_fd, entry.name)) {
                ULVO_THROW(win32::exception("RemoveDirectoryW"), L"Cannot remove directory ", entry_path);
            }
        } else if (entry.kind == platform::object_kind::regular) {
            if (depth > 0 && !platform::delete_file_at(dir_fd, entry.name)) {
                ULVO_THROW(win32::exception("DeleteFileW"), L"Cannot delete file ", entry_path);
            }
        }
        // Symbolic links and special files stay; a link is never followed.
    }
    return true;
}

// The last name of the directory that holds the file.
std::wstring holding_directory_name(const std::wstring& file_path) {
    const std::wstring directory = path_helpers::trim_last_slash(path_helpers::get_directory_path(file_path));
    const std::size_t slash = directory.rfind(L'/');
    return slash == std::wstring::npos ? directory : directory.substr(slash + 1);
}

// "<staging root>/removal-<package id>.files", beside the lists of update tasks: the start-up
// recovery reads every list there and removes the listed files that no row names.
std::wstring removal_list_path(const std::wstring& configs_dir, std::int64_t package_id) {
    const std::wstring root = get_staging_root(configs_dir);
    const std::string root_path = string_conversion::wide_to_utf8(root);
    if (platform::prepare_owned_directory(root_path, 0711) != platform::owned_directory::ready) {
        ULVO_THROW(path_failure::directory_failure(win32::make_last_error_code(), "create", root,
                                                   L"the staging directory in ConfigsDir " + configs_dir));
    }
    return path_helpers::concatenate_paths(root, removal_list_name(package_id));
}

// A list left behind costs nothing: the next start reads it, finds the files gone and drops it.
void remove_removal_list(const std::wstring& list) noexcept {
    try {
        fs_utils::delete_file(list);
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Failed to remove the removal list " << list << L": " << exception_text(e);
    }
}

}  // namespace

void remove_directory_recursive(const std::wstring& directory, const std::set<std::wstring>& names_to_keep) {
    ULVO_TRACE_SCOPE("management::updates::details::remove_directory_recursive");
    const platform::unique_fd root = platform::open_directory(string_conversion::wide_to_utf8(directory));
    if (!root) ULVO_THROW(win32::exception("CreateFileW"), L"Cannot open directory ", directory);
    remove_directory_contents(root.get(), directory, 0, names_to_keep);
}

void package_store::remove_update_package(const update_package_info_t& row) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::remove_update_package");
    const std::lock_guard lock(removal_mutex_);
    const std::int64_t package_id = field::id(row);
    std::vector<std::wstring> files{field::package_file_path(row)};
    for (const update_util_info_t& util :
         context_.storage->filter_objects_by_field<update_util_info_t>(util_package_id_column, package_id)) {
        files.push_back(field::util_file_path(util));
    }
    const std::wstring list = removal_list_path(context_.take_settings_snapshot().configs_dir(), package_id);
    write_files_list(list, files);

    try {
        context_.storage->execute_transaction([&](persistence::sqlite_storage& store) {
            ULVO_LOG(trace) << L"Removing all scanner info associated with package #" << package_id;
            persistence::query_filter<engine_info_t> engine_rows;
            engine_rows.add_condition(engine_package_id_column, {package_id});
            store.remove(engine_rows);
            // The utility rows go with it (a cascading reference).
            store.remove(row);
        });
    } catch (...) {
        remove_removal_list(list);
        throw;
    }
    context_.reach_step(L"package rows removed");

    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::wstring& path = files[i];
        if (fs_utils::file_exists(path)) {
            fs_utils::delete_file(path);
        } else if (i == 0) {
            ULVO_LOG(debug) << L"Package file " << path << L" doesn't exist";
        } else {
            ULVO_LOG(debug) << L"Update util file " << path << L" doesn't exist";
        }
    }
    remove_removal_list(list);
}

void package_store::for_each_unused_package(const std::vector<update_package_info_t>& rows,
                                                  const std::function<void(const update_package_info_t&)>& action) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::for_each_unused_package");
    if (rows.empty()) return;
    std::optional<std::int64_t> current;
    try {
        current = get_current_update_id();
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't get current package id. Error: " << exception_text(e);
    }
    for (const update_package_info_t& row : rows) {
        const std::int64_t package_id = field::id(row);
        if (is_package_in_use_(package_id) || package_id == current) continue;
        action(row);
    }
}

void package_store::remove_old_update_packages(const std::function<std::size_t()>& kept_number) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::remove_old_update_packages");
    try {
        const std::size_t keep = kept_number();
        const std::lock_guard lock(packages_mutex_);
        std::vector<update_package_info_t> rows = get_update_packages_list();
        if (keep >= rows.size()) return;
        const auto keep_end = rows.begin() + static_cast<std::ptrdiff_t>(keep);
        // Registration times have whole seconds: of two packages registered in the same second,
        // the later id is the newer one.
        std::partial_sort(rows.begin(), keep_end, rows.end(),
                          [](const update_package_info_t& a, const update_package_info_t& b) {
                              return std::tie(field::package_registration_time(a), field::id(a)) >
                                     std::tie(field::package_registration_time(b), field::id(b));
                          });
        for_each_unused_package(std::vector<update_package_info_t>(keep_end, rows.end()),
                                [this](const update_package_info_t& row) { remove_update_package(row); });
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't remove old update packages. Error: " << exception_text(e);
    }
}

void package_store::remove_temporary_packages_from_storage() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::remove_temporary_packages_from_storage");
    try {
        persistence::query_filter<update_package_info_t> temporary;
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
        for (const update_package_info_t& row : get_update_packages_list()) {
            names_to_keep.insert(holding_directory_name(field::package_file_path(row)));
        }
        ULVO_LOG(trace) << L"Removing unexpected subdirectories from " << base;
        remove_directory_recursive(base, names_to_keep);
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't clean unexpected subdirectories. Error: " << exception_text(e);
    }
}

}  // namespace management::updates::details
