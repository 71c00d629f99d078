// What the RPC server's tests share: the call of one function over a real socket as the
// service's client makes it, and the service's two servers over the fakes of service_fakes.h.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/context_manager.h"
#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "common/security.h"
#include "rpc_light/client_channel.h"
#include "rpc_light/pipe_server.h"
#include "pipe_channel_fixture.h"
#include "service_fakes.h"

namespace server_test_support {

template <class Result, class... Args>
Result call(const std::wstring& pipe, const std::string& function, const Args&... arguments) {
    pipe_channel::client_channel channel(pipe, {}, channel_test::fast_client());
    return rpc_light::details::invoke_remote<Result>(channel, function, arguments...,
                                                     &rpc_light::application_exceptions_thrower,
                                                     &rpc_light::application_category_resolver);
}

inline const std::wstring admin_pipe = L"update_service_management_vazuva";
inline const std::wstring users_pipe = L"update_service_management_for_users_vazuva";

// The two servers as the service creates them; serving once constructed. `calls` counts the calls
// that reached a fake.
struct service_servers {
    std::atomic<int> calls{0};
    std::shared_ptr<rpc_light::pipe_server> admin;
    std::shared_ptr<rpc_light::pipe_server> users;

    explicit service_servers(const pipe_channel::details::server_settings& settings = {}) {
        admin = std::make_shared<rpc_light::pipe_server>(admin_pipe, channel_test::settings_directory(),
                                                         service_fakes::admin_dispatcher(calls), 16,
                                                         security::process_sec_attributes_for_internal_pipe,
                                                         context_manager::set_context, context_manager::delete_context,
                                                         settings);
        users = std::make_shared<rpc_light::pipe_server>(users_pipe, channel_test::settings_directory(),
                                                         service_fakes::users_dispatcher(calls), 16,
                                                         security::process_sec_attributes_for_users_pipe,
                                                         context_manager::set_context, context_manager::delete_context,
                                                         settings);
        pipe_channel::details::wait_for_named_pipe(admin_pipe, {}, channel_test::fast_client());
        pipe_channel::details::wait_for_named_pipe(users_pipe, {}, channel_test::fast_client());
    }
    // In the service's order.
    void stop() {
        users->request_server_stop();
        admin->request_server_stop();
    }
};

}  // namespace server_test_support
