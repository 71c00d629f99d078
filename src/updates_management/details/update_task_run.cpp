/*
 * Runs an update task by recording it as failed straight away, without reading the update source
 * parameters it receives.
 */
#include "logger/cpplogger.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {

void update_service_impl::run_update_task(std::int64_t task_id, const updater::update_source_parameters&) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::run_update_task");
    update_task_info(task_id, task_state_t::failed);
}

}  // namespace management::updates::details
