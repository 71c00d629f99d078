/*
 * Builds and runs the update service from four parts: settings (`settings_`), package storage
 * (`packages_`), a task runner (`tasks_`) and a publisher that carries jobs out (`publisher_`).
 * The constructor first checks that every injected function is present, then restores stored
 * state: it loads the current key, prepares settings and cancels jobs left by an earlier run.
 * After that it cleans leftovers and hands the schedule to the scheduler. Update and rollback
 * requests become jobs in `tasks_` whose bodies call `publisher_`. The scheduler gets callbacks
 * into this object, and settings changes can trigger package cleanup. The destructor stops the
 * scheduler before the runner.
 */
#include "updates_management/update_service_impl.h"

#include <exception>
#include <utility>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updates_management/details/exception_text.h"

using common::app_error;

namespace management::updates::details {

namespace {

// True when any of the six required callbacks is empty. One missing function is enough to refuse
// construction.
bool has_empty_dependency(const update_service_dependencies& d) {
    return !d.check_engine || !d.config_changed_notification || !d.fetchwright_manager_factory ||
           !d.is_package_in_use || !d.update_finished_notification || !d.set_iis_virtual_directory;
}

// True when any of the ten audit functions, including `prepare_config_change`, is empty.
bool has_empty_audit_function(const audit_functions& a) {
    return !a.audit_critical_error || !a.audit_av_bases_are_up_to_date || !a.audit_av_bases_were_updated ||
           !a.audit_av_bases_update_failed || !a.audit_start_av_bases_rollback || !a.audit_finish_av_bases_rollback ||
           !a.audit_av_bases_rollback_error || !a.audit_config_change || !a.audit_av_bases_update_start ||
           !a.prepare_config_change;
}

const wchar_t* bool_text(bool value) { return value ? L"true" : L"false"; }

// The configuration's context once the service may be built over it: 5413 otherwise.
const service_context& checked_context(const update_service_dependencies& dependencies,
                                       const update_service_config& config) {
    // The storage pointer is checked here alongside the dependencies because every part reads and
    // writes through it.
    if (has_empty_dependency(dependencies) || !config.context.storage)
        common::throw_application_error(app_error::invalid_update_service_argument);
    return config.context;
}

audit_functions checked_audit(const update_service_config& config) {
    // Rebuilt from `caller_identity` on each call, so each caller below gets its own checked copy.
    audit_functions audit = get_audit_function_for_ulvo_service(config.caller_identity);
    if (has_empty_audit_function(audit)) common::throw_application_error(app_error::invalid_update_service_argument);
    return audit;
}

publisher_dependencies publisher_part(const update_service_dependencies& dependencies,
                                      const update_service_config& config) {
    // The last field is true only for host kind 1, the same condition the constructor logs as
    // "store_all_packages_in_the_single_directory".
    return publisher_dependencies{dependencies.config_changed_notification, dependencies.fetchwright_manager_factory,
                                  dependencies.update_finished_notification, config.host_kind == 1};
}

}  // namespace

// The parts are made here in the order of their dependencies (update_service_impl.h); the run lock
// is taken only by task_queue, before any of package_store's, and no other lock spans two parts.
update_service_impl::update_service_impl(const update_service_dependencies& dependencies,
                                         const update_service_config& config)
    : settings_(checked_context(dependencies, config), checked_audit(config), scheduler_calls()),
      packages_(config.context, dependencies.check_engine, dependencies.is_package_in_use),
      tasks_(config.context, [this] { remove_information_about_old_tasks(); },
             [this](task_type_t type, std::int64_t task_id, const std::wstring& reason) {
                 // Runs only when `tasks_` invokes it, and it reads `publisher_` at that time.
                 publisher_.audit_failed_start(type, task_id, reason);
             }),
      publisher_(config.context, publisher_part(dependencies, config), checked_audit(config), packages_, tasks_,
                 settings_) {
    // Validation happens inside the member initializers, through `checked_context` and
    // `checked_audit`. A bad argument therefore throws before this body runs.
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::update_service_impl");
    ULVO_LOG(info) << L"Updates service config: ";
    // Host kind 0 logs true for the first flag, 1 for the second; any other value, such as 2, logs
    // false for both.
    ULVO_LOG(info) << L"download_initial_package: " << bool_text(config.host_kind == 0);
    ULVO_LOG(info) << L"store_all_packages_in_the_single_directory: " << bool_text(config.host_kind == 1);
    // Only these three restoring steps report a failure as a critical audit event before
    // rethrowing. Failures in the later cleanup steps propagate without that event.
    try {
        packages_.load_current_key();
        settings_.prepare();
        tasks_.cancel_tasks_left_by_earlier_run();
    } catch (const std::exception& e) {
        // A fresh, checked audit set is fetched here because the members built from it may be the
        // ones that failed.
        checked_audit(config).audit_critical_error(exception_text(e));
        throw;
    }
    // The cleanups run after the current key is loaded, so they can tell what belongs to the
    // current package.
    packages_.remove_unexpected_subdirectories_from_bases_dir();
    packages_.remove_temporary_packages_from_storage();
    publisher_.recover_interrupted_update_tasks();
    // A kill between a task's publication and its removal of old packages leaves one too many.
    remove_old_update_packages();
    // Last, so the scheduler can start jobs only once the stored state has been restored and
    // cleaned.
    apply_parameters_to_scheduler();
}

update_service_impl::~update_service_impl() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::~update_service_impl");
    // The scheduler first, so that it starts nothing more; then the runner, whose running body
    // still uses every part.
    settings_.drop_scheduler();
    // Once the runner has stopped, no job body can touch `publisher_`, `packages_` or `settings_`
    // while they are destroyed.
    tasks_.stop();
}

// The callbacks capture `this`, so they must not outlive the service. The destructor drops the
// scheduler first for that reason.
update_task_scheduler::callbacks update_service_impl::scheduler_calls() {
    update_task_scheduler::callbacks calls;
    calls.start_task = [this] { return start_update_task(); };
    calls.cancel_task = [this](std::int64_t id) { cancel_task(id); };
    calls.is_task_finished = [this](std::int64_t id) {
        // While the runner is stopping, every job counts as finished, so the scheduler stops
        // waiting instead of polling a runner that is going away.
        if (tasks_.is_stopping()) return true;
        const task_state_t task_state = get_task_state(id);
        // Any state other than queued or running counts as finished, so a cancelled or failed job
        // ends the wait just as a completed one does.
        return task_state != task_state_t::queued && task_state != task_state_t::running;
    };
    return calls;
}

void update_service_impl::remove_old_update_packages() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::remove_old_update_packages");
    // The limit is passed as a function, so `packages_` reads the kept number when it needs it
    // rather than when the removal was requested.
    packages_.remove_old_update_packages(
        [this] { return static_cast<std::size_t>(field::number_of_updates_to_keep(settings_.get_update_settings())); });
}

void update_service_impl::set_update_settings(const update_settings_t& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::set_update_settings");
    const bool kept_number_changed = settings_.set_update_settings(settings);
    // The scheduler is refreshed even when no stored value changed, so an auto-update state that
    // was just set takes effect at once.
    apply_parameters_to_scheduler();
    // Only a change in the kept-package count needs a cleanup; a change in days or state alone
    // ends here.
    if (!kept_number_changed) return;
    // Waiting here for a running task could outlast the client's time-out, which would then
    // report settings that are already stored as not set.
    const bool ran = tasks_.run_now_or_after_running_task([this] {
        ULVO_LOG(trace) << L"Removing the update packages beyond the kept number.";
        remove_old_update_packages();
    });
    // `false` means the removal was queued behind the running job, not dropped.
    if (!ran) ULVO_LOG(trace) << L"A task is running; the removal of old update packages is queued behind it.";
}

void update_service_impl::apply_parameters_to_scheduler() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::apply_parameters_to_scheduler");
    settings_.apply_parameters_to_scheduler();
}

void update_service_impl::remove_information_about_old_tasks() {
    // The stored day count is read on each call, so a new limit applies from the next cleanup on.
    tasks_.remove_information_about_old_tasks(field::max_task_info_storage_time_days(settings_.get_update_settings()));
}

std::int64_t update_service_impl::start_update(bool join_waiting) {
    // The source is read once, when the job is enqueued, and copied into the job body. Later
    // source edits do not change a job that is already queued.
    const updater::update_source_parameters params = settings_.get_current_update_source_parameters();
    return tasks_.enqueue_update(
        params, [this, params](std::int64_t task_id) { publisher_.run_update_task(task_id, params); }, join_waiting);
}

// Passes false for `join_waiting`, so `tasks_.enqueue_update` does not join an already waiting
// update job.
std::int64_t update_service_impl::start_update_task() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::start_update_task");
    return start_update(false);
}

std::int64_t update_service_impl::start_update_task_for_users() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::start_update_task_for_users");
    // Passes true for `join_waiting`, the only difference from `start_update_task`.
    return start_update(true);
}

std::int64_t update_service_impl::start_update_version_change_task(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::start_update_version_change_task");
    // Enqueued with type rollback. The package id is not checked here; `run_rollback_task` looks
    // it up when the job runs.
    return tasks_.enqueue_task(task_type_t::rollback, [this, package_id](std::int64_t task_id) {
        publisher_.run_rollback_task(task_id, package_id);
    });
}

}  // namespace management::updates::details
