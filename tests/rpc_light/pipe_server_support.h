// What the RPC server's tests share: the call of one function over a real socket as the
// service's client makes it.
#pragma once

#include <string>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "rpc_light/client_channel.h"
#include "pipe_channel_fixture.h"

namespace server_test_support {

template <class Result, class... Args>
Result call(const std::wstring& pipe, const std::string& function, const Args&... arguments) {
    pipe_channel::client_channel channel(pipe, {}, channel_test::fast_client());
    return rpc_light::details::invoke_remote<Result>(channel, function, arguments...,
                                                     &rpc_light::application_exceptions_thrower,
                                                     &rpc_light::application_category_resolver);
}

}  // namespace server_test_support
