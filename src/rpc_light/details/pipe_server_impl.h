// The state behind rpc_light::pipe_server, for its source and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "rpc_light/pipe_server.h"

namespace rpc_light::details {

class pipe_server_impl {
public:
    // Builds the channel, takes the dispatcher and callbacks, then starts the server thread.
    // 5121 when only one context callback is set (before any thread starts).
    pipe_server_impl(const std::wstring& pipe_name, pipe_channel::socket_directory directory,
                     function_call_dispatcher&& dispatcher,
                     pipe_channel::security_attributes_provider provider, set_context_callback set_context,
                     delete_context_callback delete_context, std::uint32_t max_threads,
                     const pipe_channel::details::server_settings& settings);
    ~pipe_server_impl();
    pipe_server_impl(const pipe_server_impl&) = delete;
    pipe_server_impl& operator=(const pipe_server_impl&) = delete;

    // 5124 for null.
    static void check_impl(const pipe_server_impl* impl);

    void request_server_stop();
    bool wait_until_serving(std::uint32_t timeout_ms) { return channel_.wait_until_listening(timeout_ms); }
    std::string loop_failure() { return channel_.loop_failure(); }

    // One request on the pool thread serving it: registers the thread's context, runs the request,
    // deletes the context (also when the request throws).
    std::vector<std::uint8_t> handle_request(const std::uint8_t* begin, const std::uint8_t* end,
                                             std::uint32_t client_pid);
    // Request bytes -> reply bytes through process_request. 5123 for a null pointer; only a failure
    // while an exception is being serialized leaves.
    std::vector<std::uint8_t> process_management_message(const std::uint8_t* begin, const std::uint8_t* end);

private:
    void run();

    pipe_channel::server_channel channel_;
    std::thread server_thread_;
    function_call_dispatcher dispatcher_;
    set_context_callback set_context_;
    delete_context_callback delete_context_;
    pipe_channel::security_attributes_provider provider_;
};

}  // namespace rpc_light::details
