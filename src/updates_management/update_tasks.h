// The kinds of update-service tasks and the row a new task starts with. Pure functions; any thread.
#pragma once

#include <string>

#include "common/updates_management_types.h"

namespace management::updates::details {

// "Update" and "Rollback update"; 5427 (detail "Task type: " and the value) for any other type.
std::wstring get_task_name_by_type(task_type_t type);

// Id 0, queued, start and finish 0, the type.
task_info_t create_new_task_info(task_type_t type);

}  // namespace management::updates::details
