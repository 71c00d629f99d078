/*
 * Builds the two RPC dispatchers and the two socket servers the service runs, and the holder that
 * manages the servers together. Each entry pairs a wire name with a call_adapter around a
 * management::updates function (or a users' wrapper). make_dispatcher registers two exception
 * types and then every entry under the "management::updates::" prefix. One dispatcher goes to each
 * pipe_server, together with its own duplicate of the runtime directory descriptor, its connection
 * limits and its security attributes. The pipe_servers methods tolerate empty holders and act on
 * both servers in a fixed order.
 */
#include "ulvo/rpc_registration.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/context_manager.h"
#include "common/rpc_light_exceptions.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/descriptor.h"
#include "rpc_light/caller_identity.h"
#include "rpc_light/pipe_server.h"
#include "updates_management/update_service_facade.h"

namespace ulvo {
namespace {

namespace updates = management::updates;
using rpc_light::details::call_adapter;
using entry = std::pair<const char*, rpc_light::function_handler>;

// The users' socket never shows the proxy password; administrators read and change it.
updates::update_source_parameters_t get_update_source_parameters_for_users(std::wstring alias) {
    // The parameters are held in a local value, so clearing the password changes only what this
    // call returns to the users' socket.
    updates::update_source_parameters_t source = updates::get_update_source_parameters(std::move(alias));
    // The proxy password sits inside the HTTPS downloader part of the source, so it is reached
    // through that field first.
    updates::field::proxy_password(updates::field::https_downloader_parameters(source)).clear();
    return source;
}

const entry get_update_packages_list{"get_update_packages_list",
                                     call_adapter<std::vector<updates::update_package_info_t>()>(
                                         updates::get_update_packages_list)};
const entry get_task_state{"get_task_state", call_adapter<updates::task_state_t(std::int64_t)>(updates::get_task_state)};
const entry start_update_task{"start_update_task", call_adapter<std::int64_t()>(updates::start_update_task)};
// Registered under the same wire name as start_update_task, so a client calls one name and the
// socket it connects through decides which function runs.
const entry start_update_task_users{"start_update_task",
                                    call_adapter<std::int64_t()>(updates::start_update_task_for_users)};
const entry start_update_version_change_task{
    "start_update_version_change_task", call_adapter<std::int64_t(std::int64_t)>(updates::start_update_version_change_task)};
const entry cancel_task{"cancel_task", call_adapter<void(std::int64_t)>(updates::cancel_task)};
const entry list_tasks{"list_tasks", call_adapter<std::vector<std::int64_t>()>(updates::list_tasks)};
const entry get_task_info{"get_task_info", call_adapter<updates::task_info_t(std::int64_t)>(updates::get_task_info)};
const entry get_current_update_id{"get_current_update_id", call_adapter<std::int64_t()>(updates::get_current_update_id)};
const entry get_update_package_ids{"get_update_package_ids",
                                   call_adapter<std::vector<std::int64_t>()>(updates::get_update_package_ids)};
const entry get_update_package_info{"get_update_package_info",
                                    call_adapter<updates::update_package_info_t(std::int64_t)>(
                                        updates::get_update_package_info)};
const entry get_current_update_info{"get_current_update_info",
                                    call_adapter<updates::update_package_info_t()>(updates::get_current_update_info)};
const entry get_common_update_settings{"get_common_update_settings",
                                       call_adapter<updates::update_settings_t()>(updates::get_common_update_settings)};
const entry set_common_update_settings{"set_common_update_settings",
                                       call_adapter<void(updates::update_settings_t)>(
                                           updates::set_common_update_settings)};
const entry create_source_parameters{"create_source_parameters",
                                     call_adapter<void(updates::update_source_parameters_t)>(
                                         updates::create_source_parameters)};
const entry delete_source_parameters{"delete_source_parameters",
                                     call_adapter<void(std::wstring)>(updates::delete_source_parameters)};
const entry update_source_parameters{"update_source_parameters",
                                     call_adapter<void(updates::update_source_parameters_t)>(
                                         updates::update_source_parameters)};
const entry get_update_source_parameters{"get_update_source_parameters",
                                         call_adapter<updates::update_source_parameters_t(std::wstring)>(
                                             updates::get_update_source_parameters)};
// Same name as get_update_source_parameters; only the users' dispatcher gets this entry, so only
// that socket returns sources with the password cleared.
const entry get_update_source_parameters_users{"get_update_source_parameters",
                                               call_adapter<updates::update_source_parameters_t(std::wstring)>(
                                                   get_update_source_parameters_for_users)};
const entry list_update_source_parameters{"list_update_source_parameters",
                                          call_adapter<std::vector<std::wstring>()>(
                                              updates::list_update_source_parameters)};
const entry get_update_destination_directory{"get_update_destination_directory",
                                             call_adapter<std::wstring()>(updates::get_update_destination_directory)};
const entry create_schedule_item{"create_schedule_item",
                                 call_adapter<void(updates::schedule_item_t)>(updates::create_schedule_item)};
const entry delete_schedule_item{"delete_schedule_item", call_adapter<void(std::wstring)>(updates::delete_schedule_item)};
const entry update_schedule_item{"update_schedule_item",
                                 call_adapter<void(updates::schedule_item_t)>(updates::update_schedule_item)};
const entry get_schedule_item{"get_schedule_item",
                              call_adapter<updates::schedule_item_t(std::wstring)>(updates::get_schedule_item)};
const entry list_schedule_items{"list_schedule_items",
                                call_adapter<std::vector<std::wstring>()>(updates::list_schedule_items)};

// Each name gains the prefix, so "get_update_destination_directory" is served as
// "management::updates::get_update_destination_directory", the exact string the client in cli_host
// passes to invoke_remote. Registering application_exception and win32::exception under these
// names ties each to a wire name that the client's application_exceptions_thrower is given.
rpc_light::function_call_dispatcher make_dispatcher(const std::vector<entry>& functions) {
    rpc_light::function_call_dispatcher dispatcher;
    dispatcher.register_exception<common::application_exception>("common::application_exception");
    dispatcher.register_exception<win32::exception>("win32::exception");
    for (const auto& [name, handler] : functions) {
        dispatcher.register_function(std::string("management::updates::") + name, handler);
    }
    return dispatcher;
}

}  // namespace

rpc_light::function_call_dispatcher initialize_function_call_dispatcher() {
    ULVO_TRACE_SCOPE("ulvo::initialize_function_call_dispatcher");
    // 24 entries; every function shown here except the two users' wrappers.
    return make_dispatcher({get_update_packages_list, get_task_state, start_update_task,
                            start_update_version_change_task, cancel_task, list_tasks, get_task_info,
                            get_current_update_id, get_update_package_ids, get_update_package_info,
                            get_current_update_info, get_common_update_settings, set_common_update_settings,
                            create_source_parameters, delete_source_parameters, update_source_parameters,
                            get_update_source_parameters, list_update_source_parameters,
                            get_update_destination_directory, create_schedule_item, delete_schedule_item,
                            update_schedule_item, get_schedule_item, list_schedule_items});
}

rpc_light::function_call_dispatcher initialize_function_call_dispatcher_for_users() {
    ULVO_TRACE_SCOPE("ulvo::initialize_function_call_dispatcher_for_users");
    // 14 entries: mostly reads, plus the users' start_update_task. Cancelling, version change and
    // every create, update, delete or set are absent, so calling them here reaches no handler.
    return make_dispatcher({get_task_state, start_update_task_users, list_tasks, get_task_info, get_current_update_id,
                            get_update_package_ids, get_current_update_info, get_update_package_info,
                            get_common_update_settings, get_update_source_parameters_users,
                            list_update_source_parameters, get_update_destination_directory, get_schedule_item,
                            list_schedule_items});
}

}  // namespace ulvo

namespace ulvo {

// Each holder is checked first, so this may run after a failed or partial initialize_pipe_servers,
// or after release.
void pipe_servers::request_stop() {
    if (users) users->request_server_stop();
    if (administrators) administrators->request_server_stop();
}

// Resetting drops this holder's reference; a server ends only once no other shared_ptr copy holds
// it.
void pipe_servers::release() {
    users.reset();
    administrators.reset();
}

// The checks short-circuit: a missing holder gives false at once, and the users' server is waited
// on only after the administrators' answered. Each wait has its own timeout, so with timeout_ms =
// 5000 the call can take up to about 10000 ms.
bool pipe_servers::wait_until_serving(std::uint32_t timeout_ms) {
    return administrators && users && administrators->wait_until_serving(timeout_ms) &&
           users->wait_until_serving(timeout_ms);
}

std::string pipe_servers::loop_failure() {
    // The list holds copies of the two shared_ptrs, administrators' first. The first non-empty
    // failure wins, so a users' failure shows only when the administrators' loop reported none.
    for (const auto& server : {administrators, users}) {
        if (!server) continue;
        std::string failure = server->loop_failure();
        if (!failure.empty()) return failure;
    }
    return {};
}

namespace {

pipe_channel::socket_directory socket_directory_of(int runtime_directory, const std::wstring& path) {
    // Each server gets its own duplicate, so it can keep the directory open for its sockets
    // whatever happens to the caller's descriptor.
    pipe_channel::socket_directory directory{platform::unique_fd(platform::duplicate_descriptor(runtime_directory)), path};
    // A failed duplicate leaves an empty descriptor; it is refused here rather than handed to a
    // server.
    if (!directory.descriptor) {
        ULVO_THROW(win32::exception_about("Could not keep the runtime directory " +
                                          string_conversion::wide_to_utf8(path) + " open for its sockets"));
    }
    return directory;
}

}  // namespace

// Only the users' limits add a per-account bound (8 of the 64) and count unfinished exchanges; the
// administrators' socket has just its total of 32.
pipe_servers initialize_pipe_servers(int runtime_directory, const std::wstring& path) {
    ULVO_TRACE_SCOPE("ulvo::initialize_pipe_servers");
    pipe_channel::details::server_settings administrators_limits;
    administrators_limits.max_connections = administrators_socket_connections;
    pipe_channel::details::server_settings users_limits;
    users_limits.max_connections = users_socket_connections;
    users_limits.max_connections_per_uid = users_socket_connections_per_account;
    users_limits.count_unfinished_exchanges = true;
    pipe_servers servers;
    // The administrators' server is made first. If the users' construction then throws, the local
    // servers is destroyed on unwinding and takes the administrators' server with it.
    servers.administrators = std::make_shared<rpc_light::pipe_server>(
        administrators_pipe_name, socket_directory_of(runtime_directory, path), initialize_function_call_dispatcher(), 16,
        security::process_sec_attributes_for_internal_pipe, context_manager::set_context,
        context_manager::delete_context, administrators_limits);
    servers.users = std::make_shared<rpc_light::pipe_server>(
        users_pipe_name, socket_directory_of(runtime_directory, path), initialize_function_call_dispatcher_for_users(), 16,
        security::process_sec_attributes_for_users_pipe, context_manager::set_context,
        context_manager::delete_context, users_limits);
    return servers;
}

management::updates::caller_identity_provider caller_identity_of_rpc_request() {
    // Returns the function itself, not an identity: the provider is called later, on the thread
    // that serves a request.
    return rpc_light::get_caller_sid_pid_process_name_session_id_strings;
}

}  // namespace ulvo
