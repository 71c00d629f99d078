// The package store and publishing steps an update run calls (stand-ins until the store lands).
#pragma once

#include <cstdint>
#include <string>

#include "common/updates_management_types.h"

namespace persistence {
// A forward declaration is enough, because the functions below take the storage only by reference.
class sqlite_storage;
}

namespace management::updates {

// Takes the path of the published utility, which is empty when the package has none.
void update_index_file(const std::wstring& util_file_path);

namespace details {

std::wstring get_bases_dir_for_current_version(const std::wstring& base);
// Returns the id of the new package row, which accept_package_and_set_info and
// set_current_update_id expect; a utility row is added only for a non-empty util_file_path.
std::int64_t add_update_package_info_to_the_storage(const std::wstring& update_version_string,
                                                    const std::wstring& package_version_string,
                                                    const std::wstring& package_file_path,
                                                    const std::wstring& util_file_path,
                                                    persistence::sqlite_storage& storage, package_status_t status);
// package_id must be an id returned by add_update_package_info_to_the_storage, since the package
// row is read back by it.
void accept_package_and_set_info(std::int64_t package_id, persistence::sqlite_storage& storage,
                                 const scanner_info_t& info);

}  // namespace details
}  // namespace management::updates
