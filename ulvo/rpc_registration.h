// The service's two RPC sockets: the administrators' ("update_service_management_vazuva") with
// every management function, and the users' ("update_service_management_for_users_vazuva") with
// the functions that read state and the one that starts an update. An administrators' function
// called through the users' socket is an unknown function (rpc_light 7).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/rpc_light.h"
#include "updates_management/caller_identity.h"

namespace rpc_light {
class pipe_server;
}

namespace ulvo {

rpc_light::function_call_dispatcher initialize_function_call_dispatcher();
rpc_light::function_call_dispatcher initialize_function_call_dispatcher_for_users();

// Open connections each socket takes at once. Any local user reaches the users' socket, so one
// account gets a share of it only; beyond a bound a connection is closed at once.
inline constexpr std::uint32_t administrators_socket_connections = 32;
inline constexpr std::uint32_t users_socket_connections = 64;
inline constexpr std::uint32_t users_socket_connections_per_account = 8;

// The names of the two sockets, "<RuntimeDir>/<name>.sock".
inline constexpr const wchar_t* administrators_pipe_name = L"update_service_management_vazuva";
inline constexpr const wchar_t* users_pipe_name = L"update_service_management_for_users_vazuva";

// Both servers, administrators' first; each starts serving once created. The service stops the
// users' server first, then the administrators'.
struct pipe_servers {
    std::shared_ptr<rpc_light::pipe_server> administrators;
    std::shared_ptr<rpc_light::pipe_server> users;

    // Asks both to stop (users' first); safe on empty holders.
    void request_stop();
    // Releases users', then administrators' (their destructors join their threads).
    void release();
    // True once both sockets accept connections; false when `timeout_ms` passed first or a server
    // could not start serving.
    bool wait_until_serving(std::uint32_t timeout_ms);
    // Why a server's loop ended (the administrators' first), empty when neither failed.
    std::string loop_failure();
};
// Both servers in the runtime directory open as `runtime_directory` (named `path`), which each
// keeps a duplicate of: the sockets go where the start's lock and status file are.
pipe_servers initialize_pipe_servers(int runtime_directory, const std::wstring& path);

// Who made the RPC request the calling thread serves (the service's own identity outside one):
// the attribution of configuration changes.
management::updates::caller_identity_provider caller_identity_of_rpc_request();

}  // namespace ulvo
