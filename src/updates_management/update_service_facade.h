// The update service's RPC functions: each takes a shared reference to the running update
// service (5400 while there is none), calls its operation of the same name and returns the result.
// The reference lives for the call, so a call still running outlasts the service's stop. An id
// that names no job (get_task_state, cancel_task, get_task_info) fails with 5406 "There is no
// update job <id>.", one that names no package (get_update_package_info) with 5405 "There is no
// update package <id>.". Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/updates_management_types.h"

namespace management::updates {

std::vector<update_package_info_t> get_update_packages_list();
task_state_t get_task_state(std::int64_t task_id);
std::int64_t start_update_task();
// start_update_task for the users' socket: joins the update task already waiting with the same
// source, so users cannot fill the queue.
std::int64_t start_update_task_for_users();
std::int64_t start_update_version_change_task(std::int64_t package_id);
void cancel_task(std::int64_t task_id);
std::vector<std::int64_t> list_tasks();
task_info_t get_task_info(std::int64_t task_id);
std::int64_t get_current_update_id();
std::vector<std::int64_t> get_update_package_ids();
update_package_info_t get_update_package_info(std::int64_t package_id);
update_package_info_t get_current_update_info();
update_settings_t get_common_update_settings();
void set_common_update_settings(update_settings_t settings);
void create_source_parameters(update_source_parameters_t source);
void delete_source_parameters(std::wstring alias);
void update_source_parameters(update_source_parameters_t source);
update_source_parameters_t get_update_source_parameters(std::wstring alias);
std::vector<std::wstring> list_update_source_parameters();
std::wstring get_update_destination_directory();
void create_schedule_item(schedule_item_t item);
void delete_schedule_item(std::wstring alias);
void update_schedule_item(schedule_item_t item);
schedule_item_t get_schedule_item(std::wstring alias);
std::vector<std::wstring> list_schedule_items();

}  // namespace management::updates
