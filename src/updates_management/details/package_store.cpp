/*
 * Keeps the package, utility, engine and current-package rows in the SQLite storage consistent.
 * add_update_package_info_to_the_storage stores a package only after its signed header matches the
 * claimed release date. commit_package adds the package as temporary, runs the engine check, makes
 * it current and accepts it in one transaction, and uncommit_package undoes that. The key of the
 * single current-package row is cached under ids_mutex_ and changed only after a commit, so
 * readers retry when the row was replaced under them. Searches by release date compare parsed
 * dates and skip rows whose text does not parse.
 */
#include "updates_management/package_store.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/fs_utils.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "platform/files.h"
#include "updater_lib/package.h"
#include "updater_lib/release_date.h"
#include "updater_lib/update_compatibility.h"
#include "updates_management/details/exception_text.h"

using common::app_error;

namespace management::updates::details {
namespace {

// Column indexes for the query filters: the package id in the engine and utility tables, and the
// file path in the utility table.
constexpr unsigned engine_package_id_column = 1;
constexpr unsigned util_package_id_column = 0;
constexpr unsigned util_file_path_column = 1;

// Keeps the single-row table of Row holding one row that `row_maker` filled: the row under `key`
// is updated when it is the only one, else the table is emptied and a new row created. Returns
// the row's key.
template <class Row>
std::int64_t update_single_row(persistence::sqlite_storage& storage, std::int64_t key,
                               const std::function<void(Row&)>& row_maker) {
    std::int64_t result = key;
    // The count, the check and the write see one state of the table.
    storage.execute_transaction([&](persistence::sqlite_storage& store) {
        // Updated in place only when the table holds exactly this one row; an empty table, another
        // key or extra rows all lead to emptying it and creating a new row under a new key.
        if (store.count_rows<Row>() == 1 && store.exists<Row>(key)) {
            ULVO_LOG(trace) << L"Updating row...";
            Row row = store.get_item<Row>(key);
            row_maker(row);
            // The key is written back after row_maker, so the update stays on the same row
            // whatever row_maker put in the first field.
            std::get<0>(persistence::row_fields<Row>::tie(row)) = key;
            store.update(row);
            result = key;
            return;
        }
        ULVO_LOG(trace) << L"Recreating row...";
        store.remove(persistence::query_filter<Row>());
        ULVO_LOG(trace) << L"Creating row...";
        Row row{};
        row_maker(row);
        // create returns the new row's key, which the caller gets back instead of the key it
        // passed.
        result = store.create(row);
    });
    return result;
}

// The row's release date; none (logged) for a text that is no date, which no verified package
// gives but a row of an older store might carry.
std::optional<updater::date_time_t> try_to_read_release_date(const update_package_info_t& row) {
    try {
        // Parses the row's update version string as a release date.
        return updater::date_time_t_from_updates_release_date(field::update_version_string(row));
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Package #" << field::id(row) << L" carries no readable release date: "
                        << exception_text(e);
        return std::nullopt;
    }
}

}  // namespace

std::wstring package_label(const std::wstring& version, const std::wstring& release_date) {
    // The version when there is one; a package without a version is labelled by its release date.
    return version.empty() ? release_date : version;
}

std::wstring verify_package_file(const std::wstring& package_file_path) {
    ULVO_TRACE_SCOPE("management::updates::details::verify_package_file");
    platform::file_status status;
    // Throws with "GetFileAttributesW" when the path cannot be queried; anything but a regular
    // file is reported as "not found".
    if (!platform::query_status(string_conversion::wide_to_utf8(package_file_path), status, false)) {
        ULVO_THROW(win32::exception("GetFileAttributesW"), L"File name: ", package_file_path);
    }
    if (status.kind != platform::object_kind::regular) {
        ULVO_THROW(win32::exception(win32::make_error_code(win32::error_file_not_found), "GetFileAttributesW"),
                   L"Not a regular file: ", package_file_path);
    }
    // The release date is read from the package file with the keys that
    // get_public_keys_from_registry_and_binary returns.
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
        common::throw_application_error(app_error::date_verification_failed, L"File name: ", package_file_path,
                                        L"; the package header carries ", release_date, L", not ",
                                        update_version_string);
    }
    std::int64_t package_id = 0;
    // One transaction: a package never stays stored without the utility that came with it.
    storage.execute_transaction([&](persistence::sqlite_storage& store) {
        // Id 0 lets the store assign the key; the utility row is then keyed by that new package
        // id.
        package_id = store.create(update_package_info_t{0, update_version_string, package_file_path, registration_time, status,
                                                        package_version_string});
        // An empty utility path stores the package with no utility row.
        if (!util_file_path.empty()) store.create(update_util_info_t{package_id, util_file_path, 0});
    });
    return package_id;
}

void accept_package_and_set_info(std::int64_t package_id, persistence::sqlite_storage& storage,
                                 const scanner_info_t& scanner_info) {
    ULVO_TRACE_SCOPE("management::updates::details::accept_package_and_set_info");
    // The engine row and the accepted status are written together, so a package turns accepted
    // only with its engine row.
    storage.execute_transaction([&](persistence::sqlite_storage& store) {
        store.create(engine_info_t{0, package_id, scanner_info.license_expiration_date, scanner_info.engine_date,
                                   scanner_info.engine_version});
        update_package_info_t row = store.get_item<update_package_info_t>(package_id);
        field::package_status(row) = package_status_t::accepted;
        store.update(row);
    });
}

internal_current_package_id_t get_internal_package_id_information(persistence::sqlite_storage& storage,
                                                                  std::int64_t key) {
    ULVO_TRACE_SCOPE("management::updates::details::get_internal_package_id_information");
    if (!storage.exists<internal_current_package_id_t>(key)) {
        // Two failures are told apart: no current row at all (current_package_not_set, which
        // get_current_update_id_safe turns into 0) and a row under another key
        // (update_information_not_stored, which the caller retries).
        if (storage.count_rows<internal_current_package_id_t>() == 0) {
            common::throw_application_error(app_error::current_package_not_set);
        }
        common::throw_application_error(app_error::update_information_not_stored, L"Expected update item id: ", key);
    }
    return storage.get_item<internal_current_package_id_t>(key);
}

package_store::package_store(service_context context, std::function<scanner_info_t(std::int64_t)> check_engine,
                             std::function<bool(std::int64_t)> is_package_in_use)
    : context_(std::move(context)),
      check_engine_(std::move(check_engine)),
      is_package_in_use_(std::move(is_package_in_use)) {}

void package_store::load_current_key() {
    const std::vector<std::int64_t> current_ids = context_.storage->retrieve_ids<internal_current_package_id_t>();
    // The first stored id, or 0 when no current row exists yet.
    remember_current_row_key(current_ids.empty() ? 0 : current_ids.front());
}

// ids_mutex_ guards only the cached key, never a storage read.
std::int64_t package_store::current_row_key() {
    const std::lock_guard lock(ids_mutex_);
    return current_package_row_id_;
}

void package_store::remember_current_row_key(std::int64_t key) {
    const std::lock_guard lock(ids_mutex_);
    current_package_row_id_ = key;
}

std::vector<update_package_info_t> package_store::get_update_packages_list() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_update_packages_list");
    return context_.storage->filter_objects(persistence::query_filter<update_package_info_t>());
}

std::vector<std::int64_t> package_store::get_update_package_ids() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_update_package_ids");
    std::vector<std::int64_t> ids = context_.storage->retrieve_ids<update_package_info_t>();
    if (ids.empty()) {
        ULVO_LOG(trace) << L"There are no update packages";
    } else {
        ULVO_LOG(trace) << L"Found " << ids.size() << L" update packages";
    }
    return ids;
}

update_package_info_t package_store::get_update_package_info(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_update_package_info");
    return context_.storage->get_item<update_package_info_t>(package_id);
}

internal_current_package_id_t package_store::get_internal_current_package_id_information() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_internal_current_package_id_information");
    // Key 3 is copied, then set_current_update_id replaces the row under key 4 and remembers 4:
    // the lookup of 3 fails, the lambda sees 4 and the loop reads again; were the remembered key
    // still 3, the error would go up.
    for (std::int64_t key = current_row_key();;) {
        // The row can be replaced between the copy of its key and the reads: the new key is
        // remembered by then, and only a key that stayed the same is a real mismatch.
        const auto retry_with_new_key = [&] {
            const std::int64_t current = current_row_key();
            if (current == key) return false;
            key = current;
            return true;
        };
        try {
            return get_internal_package_id_information(*context_.storage, key);
        } catch (const common::application_exception& e) {
            // Other application errors, such as no current row at all, go straight to the caller.
            if (e.code() != app_error::update_information_not_stored || !retry_with_new_key()) throw;
        } catch (const persistence::not_exist_value_exception&) {
            if (!retry_with_new_key()) throw;
        }
    }
}

std::int64_t package_store::get_current_update_id() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_current_update_id");
    return get_internal_current_package_id_information().current_update_id;
}

std::int64_t package_store::get_current_update_id_safe() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_current_update_id_safe");
    try {
        return get_current_update_id();
    } catch (const common::application_exception& e) {
        // No current package yet reads as id 0; every other failure still throws.
        if (e.code() == app_error::current_package_not_set) return 0;
        throw;
    }
}

update_package_info_t package_store::get_current_update_info() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_current_update_info");
    return context_.storage->get_item<update_package_info_t>(get_current_update_id());
}

std::wstring package_store::get_newest_release_date_string() {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_newest_release_date_string");
    std::wstring newest_text;
    std::optional<updater::date_time_t> newest;
    for (const update_package_info_t& row : get_update_packages_list()) {
        const std::optional<updater::date_time_t> date = try_to_read_release_date(row);
        // Dates are compared parsed, not as text; the returned text is the row's own, and an empty
        // string means no row holds a readable date.
        if (date && (!newest || updater::is_later_release(*date, *newest))) {
            newest = date;
            newest_text = field::update_version_string(row);
        }
    }
    return newest_text;
}

bool package_store::is_up_to_date(const std::wstring& release_date) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::is_up_to_date");
    // Parsed before the lock: an offered date that does not parse throws without touching storage.
    const updater::date_time_t offered = updater::date_time_t_from_updates_release_date(release_date);
    const std::lock_guard lock(removal_mutex_);
    ULVO_LOG(trace) << L"Search in db package release date #" << release_date;
    for (const update_package_info_t& row : get_update_packages_list()) {
        // A row without a readable date gives an empty optional, which never equals the offered
        // date.
        if (try_to_read_release_date(row) == offered) {
            ULVO_LOG(trace) << L"Package #" << field::id(row) << L" holds the release " << release_date;
            return true;
        }
    }
    return false;
}

std::wstring package_store::get_package_label(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_package_label");
    const update_package_info_t row = get_update_package_info(package_id);
    return package_label(field::package_version_string(row), field::update_version_string(row));
}

std::int64_t package_store::commit_package(const std::wstring& release_date, const std::wstring& version,
                                           const std::wstring& package_path, const std::wstring& utility_path) {
    // Saved so a failed commit can put the cached key back, since set_current_update_id changes it
    // only after a commit.
    const std::int64_t previous_key = current_row_key();
    std::int64_t package_id = 0;
    try {
        context_.storage->execute_transaction([&](persistence::sqlite_storage& store) {
            package_id = add_update_package_info_to_the_storage(release_date, version, package_path, utility_path, store,
                                                                package_status_t::temporary, context_.now_seconds());
            // Its scanner info is not used; a failing check throws and rolls the whole transaction
            // back.
            check_engine_and_get_scanner_info(package_id);
            // Every package lives in the one bases directory: its engine information is its version.
            const scanner_info_t info{0, 0, version};
            // Made current before it is accepted, inside the same transaction, so a failure at any
            // step leaves neither the package row nor the new current id.
            set_current_update_id(package_id);
            accept_package_and_set_info(package_id, store, info);
            context_.reach_step(L"transaction");
        });
    } catch (...) {
        // The rows are gone with the transaction; the remembered key must not outlive them.
        remember_current_row_key(previous_key);
        throw;
    }
    return package_id;
}

void package_store::uncommit_package(std::int64_t package_id, std::int64_t previous_current_id) {
    context_.storage->execute_transaction([&](persistence::sqlite_storage& store) {
        // A previous id above 0 becomes current again; otherwise the current row is removed,
        // leaving no current package.
        if (previous_current_id > 0) {
            ULVO_LOG(trace) << L"Starting rollback job to update package with id :" << previous_current_id;
            set_current_update_id(previous_current_id);
        } else {
            store.remove(persistence::query_filter<internal_current_package_id_t>());
        }
        persistence::query_filter<engine_info_t> engine_rows;
        engine_rows.add_condition(engine_package_id_column, {package_id});
        store.remove(engine_rows);
        // The package row goes after its engine rows, in the same transaction as the change of the
        // current id.
        store.remove<update_package_info_t>(package_id);
    });
    // With a previous id, set_current_update_id refreshes the cached key after its commit; without
    // one the cached key becomes 0 once the table was emptied.
    if (previous_current_id <= 0) remember_current_row_key(0);
}

scanner_info_t package_store::check_engine_and_get_scanner_info(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::check_engine_and_get_scanner_info");
    // packages_mutex_ is also held by remove_old_update_packages, so an engine check never
    // overlaps the removal of old packages.
    const std::lock_guard lock(packages_mutex_);
    return check_engine_(package_id);
}

std::int64_t package_store::set_current_update_id(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::set_current_update_id");
    ULVO_LOG(trace) << L"Setting current package id to " << package_id;
    std::int64_t key = 0;
    context_.storage->execute_transaction([&](persistence::sqlite_storage& store) {
        // update_single_row updates or recreates the single current row, and the key it ends up
        // under is both returned and cached.
        key = update_single_row<internal_current_package_id_t>(
            *context_.storage, package_id,
            [package_id](internal_current_package_id_t& row) { row.current_update_id = package_id; });
        // The key changes with the row it names, never before the commit nor after a rollback.
        store.after_commit([this, key] { remember_current_row_key(key); });
    });
    return key;
}

std::wstring package_store::get_update_util_file_path(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::package_store::get_update_util_file_path");
    const std::vector<update_util_info_t> rows =
        context_.storage->filter_objects_by_field<update_util_info_t>(util_package_id_column, package_id);
    // Returns the first utility path whose file exists.
    for (const update_util_info_t& row : rows) {
        const std::wstring& path = field::util_file_path(row);
        if (fs_utils::file_exists(path)) return path;
        // A row whose file is missing is deleted, matched by package id and path, as the scan
        // goes, so later calls no longer see it.
        ULVO_LOG(trace) << L"Removing all incorrect update utils info associated with package #" << package_id;
        persistence::query_filter<update_util_info_t> filter;
        filter.add_condition(util_package_id_column, {package_id});
        filter.add_condition(util_file_path_column, std::vector<std::wstring>{path});
        context_.storage->remove(filter);
    }
    // Empty when the package has no utility row or none of their files exists.
    return {};
}

}  // namespace management::updates::details
