// The caller identity between real accounts: a client running as the fixture's throw-away account
// is seen by the function it calls with its own SID, process, program and session, also when it
// has gone before the function asks. Runs as root with that account; skips otherwise.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/context_manager.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "rpc_light/caller_identity.h"
#include "rpc_light/pipe_server.h"
#include "rpc_light/rpc_test_support.h"
#include "support/test_account.h"
#include "pipe_channel_fixture.h"

namespace {

using namespace channel_test;
using rpc_light::details::call_adapter;
using test_support::account;

std::wstring text_of(const rpc_light::caller_identity& identity) {
    const auto& [sid, pid, name, session] = identity;
    return sid + L"|" + std::to_wstring(pid) + L"|" + name + L"|" + std::to_wstring(session);
}

class caller_identity_privileged : public channel_fixture {
protected:
    void SetUp() override {
        user = test_support::test_account();
        if (!user) GTEST_SKIP() << "needs root and the test account";
        // The worker account (the default, "ulvo-fetch") is another account: the caller is an
        // ordinary user.
        channel_fixture::SetUp();
    }

    std::optional<account> user;
};

TEST_F(caller_identity_privileged, a_client_of_another_account_is_seen_as_itself_also_once_gone) {
    std::promise<void> entered;
    std::promise<void> client_gone;
    std::shared_future<void> gone = client_gone.get_future().share();
    rpc_light::caller_identity late_identity;
    auto dispatcher = test_support::service_dispatcher();
    dispatcher.register_function("who", call_adapter<std::wstring()>([] {
                                     return text_of(rpc_light::get_caller_sid_pid_process_name_session_id_strings());
                                 }));
    dispatcher.register_function("who_later", call_adapter<std::wstring()>([&] {
                                     entered.set_value();
                                     gone.wait();
                                     late_identity = rpc_light::get_caller_sid_pid_process_name_session_id_strings();
                                     return std::wstring();
                                 }));
    rpc_light::pipe_server server(L"who", channel_test::settings_directory(), std::move(dispatcher), 16,
                                  security::process_sec_attributes_for_users_pipe,
                                  context_manager::set_context, context_manager::delete_context);
    pipe_channel::details::wait_for_named_pipe(L"who", {}, fast_client());
    const std::wstring sid = L"S-1-22-1-" + std::to_wstring(user->uid);
    const std::wstring session = std::to_wstring(::getsid(0));

    // The function's view comes back as the reply; the pid is the one forked.
    pid_t pid = -1;
    const std::string reply = test_support::output_as(*user, {ULVO_RPC_IDENTITY_PEER, "who", "who"}, &pid);
    EXPECT_EQ(string_conversion::utf8_to_wide_lenient(reply),
              sid + L"|" + std::to_wstring(pid) + L"|rpc_identity_peer|" + session);

    // A client that has gone (and been reaped) before the function asks.
    const pid_t leaving = test_support::start_as(*user, {ULVO_RPC_IDENTITY_PEER, "who", "who_later"});
    const bool called = entered.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(leaving, SIGKILL);
    int status = 0;
    ::waitpid(leaving, &status, 0);
    client_gone.set_value();
    ASSERT_TRUE(called);
    server.request_server_stop();  // returns once the call has finished
    EXPECT_EQ(text_of(late_identity), sid + L"|" + std::to_wstring(leaving) + L"|n/a|" + session);
}

}  // namespace
