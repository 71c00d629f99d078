// How a package enters the store and is accepted: the rows of update_packages_list, update_utils_list
// and update_packages_engine_info that the update task writes for one package. The members of the
// update service that belong to the store (the engine check, the current package, the utility
// lookup) are declared with the service.
//
// Each function runs in one transaction of the store, nested in the caller's when the caller runs
// it inside sqlite_storage::execute_transaction (the update task stores, checks, makes current and
// accepts in one). Any thread; the store serializes the writes.
#pragma once

#include <cstdint>
#include <string>

#include "common/updates_management_types.h"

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

}  // namespace management::updates::details
