// The handlers of the update commands of ulvo: packages and jobs (current_update_id, list_update,
// new_update_job, new_update_rollback_job, cancel_update_job, list_update_job), and the
// configuration commands (update parameters, the update source, the schedule).
//
// Every handler follows one frame: it reads its options first (a bad or missing one ends it before
// anything is sent), opens one channel on its socket, makes its remote calls in order through it,
// asks for script mode after the last call and then prints: in script mode the values alone, one
// per line; otherwise one localized message, without a line end of its own. The channel is closed
// on every path. Errors of the service come back as the service raised them; the handler catches
// nothing, so nothing is printed when a call fails.
//
// new_update_rollback_job and cancel_update_job, and the commands that change the configuration,
// always use the administrators' socket: the service offers those functions there alone.
//
// The service keeps lists of update sources and of schedule items; the client works with exactly
// one of each. It shows the only one there is (none: 5453 for sources, 5447 for schedule items;
// more: 5454, 5450), and changes it or creates it when there is none. A changing command starts
// from the record the service holds, replaces the fields its options name and sends the record
// only when something differs (the schedule's settings excepted: they are written every time).
// It checks no ranges: the service decides what it accepts. Every option is read and converted
// before anything is changed, so a bad value changes nothing. The proxy password is never shown:
// "******" stands in its place.
//
// Main thread only.
#pragma once

#include <string>

#include "av_cli_common_lib/command_handler.h"
#include "av_cli_common_lib/parsed_parameters.h"
#include "common/updates_management_types.h"

namespace pipe_channel {
class client_channel;
}

namespace av_cli {

void get_current_update_id(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);  // 56
void list_update_package(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);    // 58
void new_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);         // 59
void new_rollback_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names); // 60
void cancel_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);      // 61
void list_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);        // 63

void get_update_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);         // 64
void set_update_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);         // 65
void get_update_source_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);  // 66
void set_update_source_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);  // 67
void get_update_schedule(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);           // 69
void set_update_schedule(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);           // 70

// The words of an update source and of a proxy mode, as to_wstring (av_cli_output_formatting.h)
// gives them, with the same errors.
std::wstring update_source_string(management::updates::update_source_t source);
std::wstring proxy_mode_string(management::updates::proxy_mode_t mode);

// The alias of the service's one schedule item: 5447 when there is none, 5450 when there are more.
std::wstring get_schedule_item_alias(pipe_channel::client_channel& channel);

}  // namespace av_cli
