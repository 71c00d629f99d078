// The dispatcher of the client: binds a handler to every described command, checks at start-up
// that none is left without one, and runs the handler of the command the command line names.
// A command that the service refused (win32 error 5 carried back, or application error 5642: the
// administrators' socket refused the caller) raises the access-denied alert and ends with
// application error 5082. It also holds the handler of the two commands that list identifiers.
//
// The host drives it once per run, on its main thread: build the table, init_common_commands,
// bind its own handlers, check_handlers_for_commands, then execute_command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "av_cli_common_lib/command_handler.h"
#include "av_cli_common_lib/command_table.h"
#include "av_cli_common_lib/parsed_parameters.h"
#include "common/rpc_light_calls.h"

namespace av_cli {

// Binds the fifteen handlers of the update commands and of wait (55-67, 69, 70; 68 is the
// host's), in a fixed order; fails as set_handler does, leaving what was bound.
void init_common_commands(command_table& table);

// Stores the handler in the first command (in name order) with the id. Application error 5308
// when that command has a handler already, 5309 when no command has the id.
void set_handler(command_table& table, std::uint32_t id, command_handler handler);

// Application error 5310 for the first command (in name order) without a handler; its name goes
// to the log.
void check_handlers_for_commands(const command_table& table);

// Runs the command's handler. `command_line` is the process's whole command line, for the alert
// only. A refusal by the service becomes an alert and application error 5082 for the domains that
// have an alert (updater among them; wait's domain has none: its error passes unchanged);
// every other failure passes unchanged.
void execute_command(const command_description& command, const parsed_parameters& parameters,
                     const std::wstring& command_line, const pipe_channel_names& pipe_names);

// A command that prints the identifiers a remote function lists: without "-script" a header
// message with their count (its own message for an empty list), directly followed by the ids,
// one per line; with "-script" the ids alone.
struct id_list_command {
    const rpc_light::remote_function<std::vector<std::int64_t>>& function;
    std::uint32_t header_message_id;
    std::uint32_t empty_message_id;
};
inline constexpr id_list_command update_package_ids{rpc_light::functions::get_update_package_ids, 0x420104BD,
                                                    0x420104BE};
inline constexpr id_list_command update_task_ids{rpc_light::functions::list_tasks, 0x420104DE, 0x420104DF};

namespace details {
void list_ids(const id_list_command& command, const parsed_parameters& parameters, const pipe_channel_names& pipe_names);
}  // namespace details

// The handlers of list_updates (57, update_package_ids) and list_update_jobs (62, update_task_ids).
template <const id_list_command& command>
void list_ids(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    details::list_ids(command, parameters, pipe_names);
}

}  // namespace av_cli
