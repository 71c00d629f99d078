// In-memory RPC for tests: a channel that hands each request to a dispatcher's process_request.
#pragma once

#include <string>

#include "common/rpc_light.h"
#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"

namespace test_support {

// What the service's dispatchers hold beyond the standard types.
inline rpc_light::function_call_dispatcher service_dispatcher() {
    // Registers the two service exception types under wire names, so either one thrown inside a
    // handler can be rebuilt by type on the client.
    rpc_light::function_call_dispatcher dispatcher;
    dispatcher.register_exception<common::application_exception>("common::application_exception");
    dispatcher.register_exception<win32::exception>("win32::exception");
    return dispatcher;
}

// Runs one request through process_request the way a service would, with the handler forwarding
// the name, argument count and both streams to dispatch. The whole reply stream is returned.
inline serialization::binary_stream serve(const rpc_light::function_call_dispatcher& dispatcher,
                                          serialization::binary_stream request) {
    serialization::binary_stream reply;
    rpc_light::details::process_request(
        request, dispatcher, reply,
        [&](std::string name, std::uint32_t count, serialization::binary_stream& in, serialization::binary_stream& out) {
            dispatcher.dispatch(name, count, in, out);
        });
    return reply;
}

// The dispatcher is held by reference and must outlive the channel. Reply bytes are appended to
// response rather than assigned, so the caller's stream should start empty.
struct loopback_channel {
    const rpc_light::function_call_dispatcher& dispatcher;

    template <class It>
    void send(It begin, It end, serialization::binary_stream& response) {
        serialization::binary_stream request;
        request.append(begin, end);
        const auto reply = serve(dispatcher, std::move(request));
        response.append(reply.begin(), reply.end());
    }
};

// A channel whose reply is fixed.
struct canned_channel {
    serialization::binary_stream reply;

    template <class It>
    void send(It, It, serialization::binary_stream& response) {
        response.append(reply.begin(), reply.end());
    }
};

}  // namespace test_support
