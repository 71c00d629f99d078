#include "updates_management/package_store.h"

#include <mutex>
#include <vector>

#include "common/fs_utils.h"
#include "common/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "platform/files.h"
#include "updater_lib/package.h"
#include "updater_lib/update_compatibility.h"
#include "updates_management/details/update_settings_row.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {
namespace {

constexpr int error_file_not_found = 2;
constexpr unsigned util_package_id_column = 0;
constexpr unsigned util_file_path_column = 1;

}  // namespace

std::wstring verify_package_file(const std::wstring& package_file_path) {
    ULVO_TRACE_SCOPE("management::updates::details::verify_package_file");
    platform::file_status status;
    if (!platform::query_status(string_conversion::wide_to_utf8(package_file_path), status, false)) {
        ULVO_THROW(win32::exception("GetFileAttributesW"), L"File name: ", package_file_path);
    }
    if (status.kind != platform::object_kind::regular) {
        ULVO_THROW(win32::exception(win32::make_error_code(error_file_not_found), "GetFileAttributesW"),
                   L"Not a regular file: ", package_file_path);
    }
    return updater::get_package_release_date_and_file_info(package_file_path,
                                                           updater::get_public_keys_from_registry_and_binary())
        .release_date;
}

std::int64_t add_update_package_info_to_the_storage(const std::wstring& update_version_string,
                                                    const std::wstring& package_version_string,
                                                    const std::wstring& package_file_path,
                                                    const std::wstring& util_file_path,
                                                    persistence::sqlite_storage& storage, package_status_t status,
                                                    std::int64_t registration_time) {
    ULVO_TRACE_SCOPE("management::updates::details::add_update_package_info_to_the_storage");
    // The signed header is what the row may say: a caller's date that another file carries means
    // the file is not the package the caller verified.
    const std::wstring release_date = verify_package_file(package_file_path);
    if (release_date != update_version_string) {
        ULVO_THROW(common::application_exception(common::make_application_error_code(5354)), L"File name: ",
                   package_file_path, L"; the package header carries ", release_date, L", not ", update_version_string);
    }
    std::int64_t package_id = 0;
    // One transaction: a package never stays stored without the utility that came with it.
    storage.execute_transaction([&](persistence::sqlite_storage& store) {
        package_id = store.create(update_package_info_t{0, update_version_string, package_file_path, registration_time, status,
                                                        package_version_string});
        if (!util_file_path.empty()) store.create(update_util_info_t{package_id, util_file_path, 0});
    });
    return package_id;
}

void accept_package_and_set_info(std::int64_t package_id, persistence::sqlite_storage& storage,
                                 const scanner_info_t& scanner_info) {
    ULVO_TRACE_SCOPE("management::updates::details::accept_package_and_set_info");
    storage.execute_transaction([&](persistence::sqlite_storage& store) {
        store.create(engine_info_t{0, package_id, scanner_info.license_expiration_date, scanner_info.engine_date,
                                   scanner_info.engine_version});
        update_package_info_t row = store.get_item<update_package_info_t>(package_id);
        std::get<4>(row) = package_status_t::accepted;
        store.update(row);
    });
}

scanner_info_t update_service_impl::check_engine_and_get_scanner_info(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::check_engine_and_get_scanner_info");
    const std::lock_guard lock(packages_mutex);
    return dependencies.check_engine(package_id);
}

std::int64_t update_service_impl::set_current_update_id(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::set_current_update_id");
    ULVO_LOG(trace) << L"Setting current package id to " << package_id;
    std::int64_t key = 0;
    storage->execute_transaction([&](persistence::sqlite_storage& store) {
        key = update_settings_row<internal_current_package_id_t>(
            package_id, [package_id](internal_current_package_id_t& row) { row.current_update_id = package_id; });
        // The key changes with the row it names, never before the commit nor after a rollback.
        store.after_commit([this, key] {
            const std::lock_guard lock(ids_mutex);
            current_package_row_id = key;
        });
    });
    return key;
}

std::wstring update_service_impl::get_update_util_file_path(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_update_util_file_path");
    const std::vector<update_util_info_t> rows =
        storage->filter_objects_by_field<update_util_info_t>(util_package_id_column, package_id);
    for (const update_util_info_t& row : rows) {
        const std::wstring& path = std::get<1>(row);
        if (fs_utils::file_exists(path)) return path;
        ULVO_LOG(trace) << L"Removing all incorrect update utils info associated with package #" << package_id;
        persistence::query_filter<update_util_info_t> filter;
        filter.add_condition(util_package_id_column, {package_id});
        filter.add_condition(util_file_path_column, std::vector<std::wstring>{path});
        storage->remove(filter);
    }
    return {};
}

}  // namespace management::updates::details
