/*
 * Exposes the update service as free functions that each fetch the current service instance and
 * forward one call to it. Every function opens a trace scope first, then calls
 * `get_update_service()`, so it fails with the holder's error when no service has been built or
 * after it was stopped. Calls that take a job id or package id from the caller go through
 * `with_job` or `with_package`. These turn the storage's "not found" exception into an application
 * error that names the id, so the client never sees storage wording.
 */
#include "updates_management/update_service_facade.h"

#include <string>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/storage_exception.h"
#include "updates_management/update_service_impl.h"
#include "updates_management/update_service_lifecycle.h"

namespace management::updates {

using details::get_update_service;

namespace {

// A job or package id that the storage does not hold came from the caller: the client says so in
// its words, not the storage's ("An object with specified id was not found in the storage. Table:
// ..."), and keeps an application error's code.
template <class Call>
auto with_job(std::int64_t task_id, Call call) {
    // The try block covers only the call itself, so a missing id raised anywhere inside the
    // service's lookup is translated. Any other exception passes through unchanged.
    try {
        // `auto` deduces the call's type; for a void lambda such as `cancel_task`'s, `return
        // call();` is still valid and returns nothing.
        return call();
    } catch (const persistence::not_exist_value_exception&) {
        // Example: `get_task_state(42)` on a job the storage lacks ends here with code
        // `task_not_found` and the text "There is no update job 42.".
        ULVO_THROW(common::application_exception(common::make_error_code(common::app_error::task_not_found),
                                                 "There is no update job " + std::to_string(task_id) + "."));
    }
}

// Mirrors `with_job` for package ids, but uses the code `update_package_unavailable`, so clients
// can tell a missing package from a missing job.
template <class Call>
auto with_package(std::int64_t package_id, Call call) {
    try {
        return call();
    } catch (const persistence::not_exist_value_exception&) {
        ULVO_THROW(common::application_exception(
            common::make_error_code(common::app_error::update_package_unavailable),
            "There is no update package " + std::to_string(package_id) + "."));
    }
}

}  // namespace

// Reads nothing by id, so it is not wrapped: a storage error here reaches the caller as it is.
std::vector<update_package_info_t> get_update_packages_list() {
    ULVO_TRACE_SCOPE("management::updates::get_update_packages_list");
    return get_update_service()->get_update_packages_list();
}

task_state_t get_task_state(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::get_task_state");
    // The lambda captures by reference, which is sound because `with_job` calls it before
    // returning.
    return with_job(task_id, [&] { return get_update_service()->get_task_state(task_id); });
}

std::int64_t start_update_task() {
    ULVO_TRACE_SCOPE("management::updates::start_update_task");
    return get_update_service()->start_update_task();
}

std::int64_t start_update_task_for_users() {
    ULVO_TRACE_SCOPE("management::updates::start_update_task_for_users");
    return get_update_service()->start_update_task_for_users();
}

// Not wrapped: this only enqueues a rollback job, and the package id is first read when that job
// runs. An unknown id therefore does not fail here.
std::int64_t start_update_version_change_task(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::start_update_version_change_task");
    return get_update_service()->start_update_version_change_task(package_id);
}

void cancel_task(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::cancel_task");
    // Cancelling an id that the storage does not hold reports `task_not_found` rather than
    // succeeding quietly.
    with_job(task_id, [&] { get_update_service()->cancel_task(task_id); });
}

std::vector<std::int64_t> list_tasks() {
    ULVO_TRACE_SCOPE("management::updates::list_tasks");
    return get_update_service()->list_tasks();
}

task_info_t get_task_info(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::get_task_info");
    return with_job(task_id, [&] { return get_update_service()->get_task_info(task_id); });
}

std::int64_t get_current_update_id() {
    ULVO_TRACE_SCOPE("management::updates::get_current_update_id");
    // The local shared pointer keeps the instance alive across both statements below, even if
    // `stop_service` resets the holder meanwhile.
    const auto service = get_update_service();
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_current_update_id");
    // Only the id is taken from the returned information; the other fields of that structure are
    // dropped.
    return service->get_internal_current_package_id_information().current_update_id;
}

std::vector<std::int64_t> get_update_package_ids() {
    ULVO_TRACE_SCOPE("management::updates::get_update_package_ids");
    return get_update_service()->get_update_package_ids();
}

update_package_info_t get_update_package_info(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::get_update_package_info");
    // The only call guarded by `with_package`, because it is the only one here that looks a
    // package up by a caller-given id.
    return with_package(package_id, [&] { return get_update_service()->get_update_package_info(package_id); });
}

update_package_info_t get_current_update_info() {
    ULVO_TRACE_SCOPE("management::updates::get_current_update_info");
    return get_update_service()->get_current_update_info();
}

update_settings_t get_common_update_settings() {
    ULVO_TRACE_SCOPE("management::updates::get_common_update_settings");
    return get_update_service()->get_update_settings();
}

// `settings` is taken by value and passed on as a const reference. The service validates it only
// when its values differ from the stored ones.
void set_common_update_settings(update_settings_t settings) {
    ULVO_TRACE_SCOPE("management::updates::set_common_update_settings");
    get_update_service()->set_update_settings(settings);
}

void create_source_parameters(update_source_parameters_t source) {
    ULVO_TRACE_SCOPE("management::updates::create_source_parameters");
    get_update_service()->create_source_parameters(source);
}

void delete_source_parameters(std::wstring alias) {
    ULVO_TRACE_SCOPE("management::updates::delete_source_parameters");
    get_update_service()->delete_source_parameters(alias);
}

void update_source_parameters(update_source_parameters_t source) {
    ULVO_TRACE_SCOPE("management::updates::update_source_parameters");
    get_update_service()->update_source_parameters(source);
}

update_source_parameters_t get_update_source_parameters(std::wstring alias) {
    ULVO_TRACE_SCOPE("management::updates::get_update_source_parameters");
    return get_update_service()->get_update_source_parameters(alias);
}

std::vector<std::wstring> list_update_source_parameters() {
    ULVO_TRACE_SCOPE("management::updates::list_update_source_parameters");
    return get_update_service()->list_update_source_parameters();
}

std::wstring get_update_destination_directory() {
    ULVO_TRACE_SCOPE("management::updates::get_update_destination_directory");
    return get_update_service()->get_update_destination_directory();
}

void create_schedule_item(schedule_item_t item) {
    ULVO_TRACE_SCOPE("management::updates::create_schedule_item");
    get_update_service()->create_schedule_item(item);
}

void delete_schedule_item(std::wstring alias) {
    ULVO_TRACE_SCOPE("management::updates::delete_schedule_item");
    get_update_service()->delete_schedule_item(alias);
}

void update_schedule_item(schedule_item_t item) {
    ULVO_TRACE_SCOPE("management::updates::update_schedule_item");
    get_update_service()->update_schedule_item(item);
}

schedule_item_t get_schedule_item(std::wstring alias) {
    ULVO_TRACE_SCOPE("management::updates::get_schedule_item");
    return get_update_service()->get_schedule_item(alias);
}

std::vector<std::wstring> list_schedule_items() {
    ULVO_TRACE_SCOPE("management::updates::list_schedule_items");
    return get_update_service()->list_schedule_items();
}

}  // namespace management::updates
