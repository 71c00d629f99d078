/*
 * Connects command ids to handlers and runs commands. init_common_commands attaches each update
 * handler to its entry in a command table through set_handler, which refuses unknown ids and
 * second assignments. check_handlers_for_commands then confirms that every entry has a handler.
 * execute_command runs one handler; when the service refuses access, the command's domain decides
 * whether an alert is raised for the command line or the error passes on unchanged.
 * details::list_ids serves the commands that only print a list of ids.
 */
#include "av_cli_common_lib/av_cli_dispatcher.h"

#include "av_cli_common_lib/av_cli_arguments.h"
#include "av_cli_common_lib/av_cli_commands_common.h"
#include "av_cli_common_lib/av_cli_commands_updates.h"
#include "av_cli_common_lib/av_cli_utils.h"
#include "av_cli_common_lib/details/command_output.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "rpc_light/client_channel.h"

using common::app_error;

namespace av_cli {

namespace {

// Access denied by the service: win32 5 carried back, or the administrators' socket refusing to
// open for the caller (5642), which is how a refusal reaches a client over a local socket.
bool is_access_denied(const std::system_error& e) {
    // The two forms of refusal are matched by error code; any other system error is rethrown by
    // execute_command.
    return e.code() == win32::make_error_code(5) || e.code() == app_error::pipe_access_denied;
}

// The alert of a refused command; 0 when its refusal passes unchanged.
std::uint32_t access_denied_alert(const command_description& command, const parsed_parameters& parameters) {
    // The whitelist variant applies only to command id 0 when its ignore_whitelist option was
    // given.
    const bool ignore_whitelist = command.id == 0 && is_parameter_defined(parameters, options::ignore_whitelist);
    // Domain 6 has its own alert; domains 1 to 5 and 8 share another. Any other domain raises an
    // alert only in the whitelist case, and otherwise returns 0.
    switch (command.domain) {
        case 6:
            return 0xC1000084;
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
            return 0xC1000083;
        default:
            return ignore_whitelist ? 0xC10000A0 : 0;
    }
}

}  // namespace

void init_common_commands(command_table& table) {
    ULVO_TRACE_SCOPE("av_cli::init_common_commands");
    // Each id here must exist in the table and appear once, because set_handler throws on an
    // unknown id or a second assignment. The order of the calls does not matter.
    set_handler(table, 56, &get_current_update_id);
    set_handler(table, 57, &list_ids<update_package_ids>);
    set_handler(table, 58, &list_update_package);
    set_handler(table, 59, &new_update_job);
    set_handler(table, 60, &new_rollback_update_job);
    set_handler(table, 61, &cancel_update_job);
    set_handler(table, 62, &list_ids<update_task_ids>);
    set_handler(table, 63, &list_update_job);
    set_handler(table, 64, &get_update_parameters);
    set_handler(table, 66, &get_update_source_parameters);
    set_handler(table, 65, &set_update_parameters);
    set_handler(table, 67, &set_update_source_parameters);
    set_handler(table, 69, &get_update_schedule);
    set_handler(table, 70, &set_update_schedule);
    set_handler(table, 55, &wait_for_a_job);
}

void set_handler(command_table& table, std::uint32_t id, command_handler handler) {
    ULVO_TRACE_SCOPE("av_cli::set_handler");
    // A linear scan; only the first entry carrying the id is considered.
    for (auto& [name, command] : table) {
        if (command.id != id) continue;
        if (command.handler != nullptr) {
            common::throw_application_error(app_error::command_handler_already_set, L"Command: ", name);
        }
        command.handler = handler;
        return;
    }
    // Reached only when no entry in the table has this id.
    common::throw_application_error(app_error::unknown_command, L"Command id: ", id);
}

void check_handlers_for_commands(const command_table& table) {
    ULVO_TRACE_SCOPE("av_cli::check_handlers_for_commands");
    for (const auto& [name, command] : table) {
        if (command.handler == nullptr) {
            common::throw_application_error(app_error::command_handler_not_set, L"Command handler was not set for: ",
                                            name);
        }
    }
}

void execute_command(const command_description& command, const parsed_parameters& parameters,
                     const std::wstring& command_line, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::execute_command");
    // A missing handler is an error even when check_handlers_for_commands was not called.
    if (command.handler == nullptr) common::throw_application_error(app_error::command_handler_not_set);
    try {
        command.handler(parameters, pipe_names);
    } catch (const std::system_error& e) {
        if (!is_access_denied(e)) throw;
        const std::uint32_t alert = access_denied_alert(command, parameters);
        // A refusal in a domain without an alert is rethrown as the original system error.
        if (alert == 0) throw;
        raise_access_denied_alert(alert, command_line);
    }
}

namespace details {

// Reads over the users' pipe. The message output adds a header with the count, or the empty
// message for zero ids. The ids themselves are printed one per line in both modes.
void list_ids(const id_list_command& command, const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::list_ids");
    pipe_channel::client_channel channel(pipe_names.get_pipe_name(), &stop_requested);
    const std::vector<std::int64_t> ids = rpc_light::call_function(
        channel, command.function, &rpc_light::application_exceptions_thrower, &rpc_light::application_category_resolver);
    if (!script_mode(parameters)) {
        print_message(ids.empty() ? command.empty_message_id : command.header_message_id, ids.size());
    }
    for (const std::int64_t id : ids) print_value(id);
}

}  // namespace details
}  // namespace av_cli
