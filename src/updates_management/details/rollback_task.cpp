#include <exception>
#include <string>

#include "common/on_exit.h"
#include "common/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/update_tables.h"
#include "updates_management/details/compensation.h"
#include "updates_management/details/published_files.h"
#include "updates_management/index_page.h"
#include "updates_management/package_store.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {
namespace {

std::wstring wide_text(const std::exception& e) { return string_conversion::utf8_to_wide_lenient(e.what()); }

}  // namespace

// Clients must never be told of a package the service does not hold as current: the target is
// checked before anything changes, the switch and the publication follow the update's order, and
// a failure after the switch puts the row and the published bytes back. A kill in between is
// settled at the next start, which publishes whatever the database holds as current.
void update_service_impl::run_rollback_task(std::int64_t task_id, std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::run_rollback_task");
    task_state_t final_state = task_state_t::failed;
    try {
        ULVO_LOG(trace) << L"Starting rollback task " << task_id;
        const std::int64_t current = get_current_update_id();
        if (current == package_id) {
            ULVO_THROW(common::application_exception(common::make_application_error_code(5434)),
                       L"Current package id = ", current, L"; Tagret package id = ", package_id);
        }
        const std::wstring from = get_package_version_string(current);
        const std::wstring to = get_package_version_string(package_id);
        audit.audit_start_av_bases_rollback(from, to);
        check_engine_and_get_scanner_info(package_id);
        verify_package_file(std::get<2>(get_update_package_info(package_id)));
        reach_update_step(L"checked");

        const published_files published = save_published_files();
        set_current_update_id(package_id);
        common::on_exit switch_back([this, current, &published] {
            compensate(L"rollback", L"restoring the current package", [this, current] {
                ULVO_LOG(trace) << L"Setting the current package back to " << current;
                set_current_update_id(current);
                reach_update_step(L"switched back");
            });
            restore_published_files(published, L"rollback");
        });
        reach_update_step(L"switched");
        update_info_file(package_id);
        reach_update_step(L"information files");
        update_index_file(get_update_util_file_path(package_id));
        reach_update_step(L"index page");
        dependencies.config_changed_notification();
        reach_update_step(L"notified");
        final_state = task_state_t::completed;
        switch_back.dismiss();
        audit.audit_finish_av_bases_rollback(to);
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Rollback task " << task_id << L" was failed: " << wide_text(e);
        audit.audit_av_bases_rollback_error(wide_text(e));
    }
    record_final_state(task_id, final_state);
}

std::wstring update_service_impl::get_package_version_string(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_package_version_string");
    return std::get<5>(get_update_package_info(package_id));
}

}  // namespace management::updates::details
