#include "error_lib/application_exception.h"
#include "logger/cpplogger.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {

// Changing the current package is not part of the service yet: a rollback task ends failed and
// says why, so no client waits on it.
void update_service_impl::run_rollback_task(std::int64_t task_id, std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::run_rollback_task");
    ULVO_LOG(error) << L"Rollback task " << task_id << L" to update package " << package_id
                    << L" failed: changing the current package is not available.";
    update_task_info(task_id, task_state_t::failed);
}

}  // namespace management::updates::details
