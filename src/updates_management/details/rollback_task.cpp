#include <exception>
#include <string>

#include "diag_core/on_exit.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/update_tables.h"
#include "updates_management/details/compensation.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/details/published_files.h"
#include "updates_management/index_page.h"
#include "updates_management/package_store.h"
#include "updates_management/publisher.h"
#include "updates_management/task_queue.h"

using common::app_error;

namespace management::updates::details {
// Clients must never be told of a package the service does not hold as current: the target is
// checked before anything changes, the switch and the publication follow the update's order, and
// a failure after the switch puts the row and the published bytes back. A kill in between is
// settled at the next start, which publishes whatever the database holds as current.
void publisher::run_rollback_task(std::int64_t task_id, std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::publisher::run_rollback_task");
    task_state_t final_state = task_state_t::failed;
    try {
        ULVO_LOG(trace) << L"Starting rollback task " << task_id;
        settings_snapshot settings = context_.take_settings_snapshot();
        const std::int64_t current = packages_.get_current_update_id();
        if (current == package_id) {
            common::throw_application_error(app_error::rollback_to_same_version, L"Current package id = ", current,
                                            L"; Tagret package id = ", package_id);
        }
        const std::wstring from = packages_.get_package_label(current);
        const std::wstring to = packages_.get_package_label(package_id);
        audit_.audit_start_av_bases_rollback(from, to);
        packages_.check_engine_and_get_scanner_info(package_id);
        verify_package_file(field::package_file_path(packages_.get_update_package_info(package_id)));
        context_.reach_step(L"checked");

        const published_files published = save_published_files(settings);
        packages_.set_current_update_id(package_id);
        common::on_exit switch_back([this, current, &published] {
            compensate(L"rollback", L"restoring the current package", [this, current] {
                ULVO_LOG(trace) << L"Setting the current package back to " << current;
                packages_.set_current_update_id(current);
                context_.reach_step(L"switched back");
            });
            restore_published_files(published, L"rollback");
        });
        context_.reach_step(L"switched");
        update_info_file(package_id, settings);
        context_.reach_step(L"information files");
        update_index_file(context_, settings, packages_.get_update_util_file_path(package_id));
        context_.reach_step(L"index page");
        dependencies_.config_changed_notification();
        context_.reach_step(L"notified");
        final_state = task_state_t::completed;
        switch_back.dismiss();
        audit_.audit_finish_av_bases_rollback(to);
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Rollback task " << task_id << L" was failed: " << exception_text(e);
        audit_.audit_av_bases_rollback_error(exception_text(e));
    }
    tasks_.record_final_state(task_id, final_state);
}

}  // namespace management::updates::details
