// The RPC server of one pipe: it owns the pipe's channel and its dispatcher, serves the channel's
// accept loop on a thread of its own from construction on, and answers every request frame by
// running it through the call envelope (process_request), so every readable request gets a reply
// with a valid status.
//
// While a request is handled, the pool thread serving it stands for the client (the channel's
// impersonation) and, when context callbacks are given, is registered with the client's process
// id under its own thread id; the registration goes when the call returns or throws. Code inside a
// called function finds its caller through get_caller_sid_pid_process_name_session_id_strings.
//
// A failure before the loop starts (the security attributes cannot be built, a second loop on the
// channel) is logged at ERROR and rethrown out of the server thread: the process ends. A loop that
// ends after a failure of its own is not restarted; the pipe stays unserved.
//
// Thread-safety: request_server_stop and the destructor belong to the owner's thread and block
// until the loop has ended; requests run concurrently on at most `max_threads` pool threads and
// only read the dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/rpc_light.h"
#include "rpc_light/server_channel.h"

namespace rpc_light {

// (thread id, client process id): context_manager::set_context.
using set_context_callback = std::function<void(std::uint32_t thread_id, std::uint32_t client_pid)>;
// (thread id): context_manager::delete_context.
using delete_context_callback = std::function<void(std::uint32_t thread_id)>;

namespace details {
class pipe_server_impl;
}

class pipe_server {
public:
    // Starts serving `pipe_name` in `directory` (see server_channel for the socket and the errors of
    // its name) with `dispatcher`, which is moved in and left empty. The provider (may be empty:
    // default security, only this process's user and root) wraps the loop; the two context
    // callbacks are both set or both empty (application error 5121 otherwise, and no thread is
    // started). The service passes 16 threads; tests shorten the channel's limits and times.
    pipe_server(const std::wstring& pipe_name, pipe_channel::socket_directory directory,
                function_call_dispatcher&& dispatcher, int max_threads,
                pipe_channel::security_attributes_provider provider, set_context_callback set_context,
                delete_context_callback delete_context, const pipe_channel::details::server_settings& settings = {});
    // Stops the loop if it still runs and joins the server thread.
    ~pipe_server();
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;

    // Ends the loop and returns when it has ended; no request is served afterwards. Any number of
    // times. Application error 5124 without an implementation.
    void request_server_stop();
    // True once the socket accepts connections; false when `timeout_ms` passed first or the loop
    // ended before it could serve (its failure is logged). 5124 without an implementation.
    bool wait_until_serving(std::uint32_t timeout_ms);
    // Why the loop ended (the failure's text, "Could not bind the socket ..."); empty while it
    // serves or has not failed. 5124 without an implementation.
    std::string loop_failure();

private:
    std::unique_ptr<details::pipe_server_impl> impl_;
};

}  // namespace rpc_light
