// The stored packages: the rows of update_packages_list, update_utils_list,
// update_packages_engine_info and update_current_package_id, the files the package and utility rows
// name, and the key of the current-package row.
//
// The free functions run in one transaction of the store, nested in the caller's when the caller
// runs them inside sqlite_storage::execute_transaction. Any thread; the store serializes the writes.
//
// package_store: RPC pool threads, the task runner and the service's start call it concurrently.
// Locks, in this order where two are held: packages_mutex (the engine check against the removal of
// old packages), removal_mutex (one package removal at a time), ids_mutex (only while the key is
// copied or stored, never across a store call: a committed key is stored by the store's
// after-commit action, inside the transaction's lock). The package queries take none.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/updates_management_types.h"
#include "updates_management/service_context.h"

namespace persistence {
class sqlite_storage;
}

namespace management::updates::details {

// Checks that `package_file_path` names a regular file itself (not a link; "GetFileAttributesW"
// with 2 otherwise) and verifies the whole package with the keys of the settings (the reader's
// errors, 5362 for a bad signature). Returns the release-date text of the verified header.
std::wstring verify_package_file(const std::wstring& package_file_path);

// Verifies the package file as verify_package_file does (its errors pass through and nothing is
// stored); 5354 when the header's release date is not `update_version_string`, so a row never
// carries a date its file does not sign. Then creates its row (registered at `registration_time`,
// seconds since 1970, with
// `status`) and, when `util_file_path` is not empty, its utility row, both or neither. Returns the
// new package id.
std::int64_t add_update_package_info_to_the_storage(const std::wstring& update_version_string,
                                                    const std::wstring& package_version_string,
                                                    const std::wstring& package_file_path,
                                                    const std::wstring& util_file_path,
                                                    persistence::sqlite_storage& storage, package_status_t status,
                                                    std::int64_t registration_time);

// Records the engine's answer for the package and marks it accepted; the store's not-exist error
// when no package has the id (then nothing is recorded).
void accept_package_and_set_info(std::int64_t package_id, persistence::sqlite_storage& storage,
                                 const scanner_info_t& scanner_info);

// The name people see for a release: `version` (from the package's file name), or the release
// date when the name holds none.
std::wstring package_label(const std::wstring& version, const std::wstring& release_date);

// The current-package row with that key. None: 5410 when the table is empty, 5414 when it holds
// another row.
internal_current_package_id_t get_internal_package_id_information(persistence::sqlite_storage& storage,
                                                                  std::int64_t key);

class package_store {
public:
    // `check_engine` tells what the engine finds in a package; a package `is_package_in_use`
    // says is in use is never removed.
    package_store(service_context context, std::function<scanner_info_t(std::int64_t package_id)> check_engine,
                  std::function<bool(std::int64_t package_id)> is_package_in_use);
    package_store(const package_store&) = delete;
    package_store& operator=(const package_store&) = delete;

    // Remembers the key of the current-package row the store holds (at start).
    void load_current_key();

    std::vector<update_package_info_t> get_update_packages_list();
    std::vector<std::int64_t> get_update_package_ids();
    // The store's not-exist error for an unknown id.
    update_package_info_t get_update_package_info(std::int64_t package_id);
    // 5410 while no current package is set.
    std::int64_t get_current_update_id();
    // The same, or 0 while no current package is set.
    std::int64_t get_current_update_id_safe();
    update_package_info_t get_current_update_info();
    internal_current_package_id_t get_internal_current_package_id_information();
    // The latest release date among the stored packages (as their rows carry it); empty without
    // one. Rows whose date cannot be read are passed over.
    std::wstring get_newest_release_date_string();
    // Whether a stored package carries the release `release_date`, under removal_mutex (so that a
    // package half removed is not seen). The signed date is what makes two packages one release;
    // the version label, taken from the unsigned file name, cannot tell.
    bool is_up_to_date(const std::wstring& release_date);
    // What events name a package by: its version, or its release date when it has no version;
    // the store's not-exist error for an unknown id.
    std::wstring get_package_label(std::int64_t package_id);

    // The engine's answer for a package, asked under packages_mutex (never while old packages are
    // removed); the callback's exceptions pass through.
    scanner_info_t check_engine_and_get_scanner_info(std::int64_t package_id);
    // Makes the package the current one: one row in update_current_package_id names it. The key of
    // that row is remembered once the change is committed, so a rollback of the caller's
    // transaction leaves the old key with the old row. Returns the row's key.
    std::int64_t set_current_update_id(std::int64_t package_id);
    // The package's utility file when one of its utility rows names an existing file; rows naming
    // a missing file are deleted. Empty when there is none.
    std::wstring get_update_util_file_path(std::int64_t package_id);

    // One transaction: the package and utility rows (temporary, registered now), the engine check,
    // the package made current, its engine information (`version`) and its acceptance; the
    // context's step "transaction" inside it. On a failure nothing stays and the remembered key is
    // the one before. Returns the new package's id.
    std::int64_t commit_package(const std::wstring& release_date, const std::wstring& version,
                                const std::wstring& package_path, const std::wstring& utility_path);
    // Undoes commit_package of `package_id` after its commit: `previous_current_id` current again
    // (none when 0), the package's engine and package rows removed.
    void uncommit_package(std::int64_t package_id, std::int64_t previous_current_id);

    // Removes the package under removal_mutex: its rows (engine information, utilities, package)
    // in one transaction, then its file and its utility files, those alone that lie in the package
    // store BasesDir names now (claimed first, as ConfigsDir, where the list below goes): a file
    // elsewhere, or in a store the claim refuses, stays and is said at WARN. The files are listed
    // in the staging root first, so that a start after a kill between the two removes the files the
    // rows no longer name. A failure before the commit changes nothing; after it, the files left
    // are the start's. REQUIRES: the package is not the current one.
    void remove_update_package(const update_package_info_t& row);
    // Calls `action` for each row whose package is neither current nor in use.
    void for_each_unused_package(const std::vector<update_package_info_t>& rows,
                                 const std::function<void(const update_package_info_t&)>& action);
    // Removes the unused packages beyond the number `kept_number` gives, oldest registration
    // first; logs and swallows every failure. REQUIRES: the run lock held, so no task body
    // switches packages meanwhile.
    void remove_old_update_packages(const std::function<std::size_t()>& kept_number);
    // At start: the unused packages still temporary, and the subdirectories of the bases directory
    // that hold no stored package. Logs its failures.
    void remove_temporary_packages_from_storage();
    void remove_unexpected_subdirectories_from_bases_dir();

private:
    std::int64_t current_row_key();
    void remember_current_row_key(std::int64_t key);

    const service_context context_;
    const std::function<scanner_info_t(std::int64_t)> check_engine_;
    const std::function<bool(std::int64_t)> is_package_in_use_;
    std::mutex packages_mutex_;
    std::mutex removal_mutex_;
    std::recursive_mutex ids_mutex_;
    std::int64_t current_package_row_id_ = 0;
};

}  // namespace management::updates::details
