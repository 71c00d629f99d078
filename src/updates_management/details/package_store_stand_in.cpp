/*
 * Implements the package store steps an update run calls and several update_service_impl members
 * over a persistence::sqlite_storage. add_update_package_info_to_the_storage creates a package row
 * and returns its id. accept_package_and_set_info uses that id to add the engine row and mark the
 * package accepted. set_current_update_id makes a package current both in storage and in a cached
 * row id. update_info_file rebuilds the information files from the stored rows. Every directory
 * used lies under the bases directory in a subdirectory named by the current compatibility
 * version, and update_index_file writes nothing but a trace log line.
 */
#include <mutex>

#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "common/product_registry_settings.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "updater_lib/package.h"
#include "updater_lib/update_compatibility.h"
#include "updater_lib/update_information.h"
#include "updates_management/details/package_store_steps.h"
#include "updates_management/update_service_impl.h"

namespace management::updates {

void update_index_file(const std::wstring& util_file_path) {
    ULVO_LOG(trace) << L"Index page stand-in: " << util_file_path;
}

namespace details {

// Appends the compatibility version as a decimal path segment: a base of "/srv/bases" and version
// 3 give the concatenation of "/srv/bases" and "3".
std::wstring get_bases_dir_for_current_version(const std::wstring& base) {
    return path_helpers::concatenate_paths(base, std::to_wstring(updater::get_current_version_of_update_compatibility()));
}

std::int64_t add_update_package_info_to_the_storage(const std::wstring& update_version_string,
                                                    const std::wstring& package_version_string,
                                                    const std::wstring& package_file_path,
                                                    const std::wstring& util_file_path,
                                                    persistence::sqlite_storage& storage, package_status_t status) {
    updater::get_package_release_date_and_file_info(package_file_path, updater::get_public_keys_from_registry_and_binary());
    // Id 0 lets the storage assign the key; the returned id is what the utility row and every
    // later step refer to.
    const std::int64_t id = storage.create(update_package_info_t{0, update_version_string, package_file_path, 1,
                                                                 status, package_version_string});
    // An empty utility path means no utility row at all; otherwise the row is keyed by the package
    // id, which is the field update_info_file filters on.
    if (!util_file_path.empty()) storage.create(update_util_info_t{id, util_file_path, 0});
    return id;
}

void accept_package_and_set_info(std::int64_t package_id, persistence::sqlite_storage& storage,
                                 const scanner_info_t& info) {
    // The engine row goes in before the status change, and the package row is read back whole so
    // that only field 4, the status, changes when it is written again.
    storage.create(engine_info_t{0, package_id, info.license_expiration_date, info.engine_date, info.engine_version});
    update_package_info_t row = storage.get_item<update_package_info_t>(package_id);
    std::get<4>(row) = package_status_t::accepted;
    storage.update(row);
}

// Returns the package directory first and its "utils" subdirectory second; the parent is created
// first because the utilities directory lies inside it.
std::pair<std::wstring, std::wstring> update_service_impl::get_destination_directory() {
    const std::wstring p = get_bases_dir_for_current_version(product_registry_settings::get_bases_dir());
    const std::wstring u = path_helpers::concatenate_paths(p, L"utils");
    fs_utils::create_directory(p, nullptr);
    fs_utils::create_directory(u, nullptr);
    return {p, u};
}

scanner_info_t update_service_impl::check_engine_and_get_scanner_info(std::int64_t package_id) {
    // Engine checks are serialized with the other users of packages_mutex.
    std::lock_guard lock(packages_mutex);
    return dependencies.check_engine(package_id);
}

std::int64_t update_service_impl::set_current_update_id(std::int64_t package_id) {
    std::int64_t key = 0;
    // Removing every current-package row and adding one within a single transaction leaves the
    // table with exactly one current id.
    storage->execute_transaction([&](persistence::sqlite_storage& store) {
        store.remove(persistence::query_filter<internal_current_package_id_t>());
        key = store.create(internal_current_package_id_t{0, package_id});
    });
    // The cached row id changes only after execute_transaction has returned, so it never names a
    // row the transaction did not create.
    std::lock_guard lock(ids_mutex);
    current_package_row_id = key;
    return key;
}

void update_service_impl::update_info_file(std::int64_t package_id) {
    const update_package_info_t row = get_update_package_info(package_id);
    std::wstring util;
    // If several utility rows share the package id, the last one returned wins; with none, util
    // stays empty and the utility name is written as empty.
    for (const update_util_info_t& u : storage->filter_objects_by_field<update_util_info_t>(0, package_id)) util = std::get<1>(u);
    const std::wstring p = get_bases_dir_for_current_version(product_registry_settings::get_bases_dir());
    // Both files are written from the row (field 1 and the file name of field 2) rather than from
    // any text the source supplied; the last two information fields are left empty.
    updater::create_update_info_file(path_helpers::concatenate_paths(p, L"info2.txt"),
                                     path_helpers::concatenate_paths(p, L"info.txt"),
                                     updater::update_information{std::get<1>(row), path_helpers::get_file_name(std::get<2>(row)),
                                                                 util.empty() ? L"" : path_helpers::get_file_name(util), L"", L""});
}

}  // namespace details
}  // namespace management::updates
