// The RPC server of a pipe over real sockets, and the caller identity it makes known to the called
// function.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/context_manager.h"
#include "common/security.h"
#include "rpc_light/caller_identity.h"
#include "rpc_light/details/pipe_server_impl.h"
#include "rpc_light/pipe_server.h"
#include "rpc_light/rpc_test_support.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "pipe_channel_fixture.h"
#include "pipe_server_support.h"

namespace {

using namespace channel_test;
using rpc_light::details::call_adapter;
using server_test_support::call;
using test_support::code_of;

// The context callbacks the service passes, with a record of what each call did.
struct recorded_contexts {
    // Guards both records, because the callbacks run on the server's own threads while the test
    // reads the records on its own thread.
    std::mutex mutex;
    // One entry per set callback, in call order, so that entry i can be matched with entry i of
    // deleted.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> set;  // (thread, pid)
    std::vector<std::uint32_t> deleted;

    // The real context_manager::set_context runs first, so the called function can already see its
    // context; the record is only taken afterwards.
    rpc_light::set_context_callback set_callback() {
        return [this](std::uint32_t thread_id, std::uint32_t pid) {
            context_manager::set_context(thread_id, pid);
            const std::lock_guard lock(mutex);
            set.emplace_back(thread_id, pid);
        };
    }
    // The store entry is removed before the id is recorded, so a recorded id is one that is
    // already gone from the store.
    rpc_light::delete_context_callback delete_callback() {
        return [this](std::uint32_t thread_id) {
            context_manager::delete_context(thread_id);
            const std::lock_guard lock(mutex);
            deleted.push_back(thread_id);
        };
    }
};

class pipe_server_test : public channel_fixture {};

// Three calls are made: one that returns, one that throws and one to an unregistered name. Each
// must produce exactly one set and one matching delete.
TEST_F(pipe_server_test, a_call_sees_its_client_as_context_which_goes_when_it_returns_or_throws) {
    recorded_contexts contexts;
    auto dispatcher = test_support::service_dispatcher();
    // Returns the pid set for the running thread, or 0 if there is none, so a 0 would show that
    // the set callback never ran.
    dispatcher.register_function("context", call_adapter<std::uint32_t()>([] {
                                     return context_manager::current_or_default_context(0);
                                 }));
    dispatcher.register_function("throws", call_adapter<void()>([] { throw std::runtime_error("failed inside"); }));
    rpc_light::pipe_server server(L"ctx", settings_directory(), std::move(dispatcher), 16,
                                  security::process_sec_attributes_for_users_pipe,
                                  contexts.set_callback(), contexts.delete_callback());
    pipe_channel::details::wait_for_named_pipe(L"ctx", {}, fast_client());

    // Client and server share this process, so the pid given for the caller is the test's own pid.
    EXPECT_EQ(call<std::uint32_t>(L"ctx", "context"), static_cast<std::uint32_t>(::getpid()));
    try {
        call<void>(L"ctx", "throws");
        ADD_FAILURE() << "the failure did not travel";
    } catch (const std::exception& e) {
        // Only the message survives the trip: the client gets an exception whose what() is the
        // text thrown inside the function.
        EXPECT_STREQ(e.what(), "failed inside");
    }
    // The function a name does not reach is still answered, and its thread cleaned up as well.
    EXPECT_EQ(test_support::code_of([] { call<void>(L"ctx", "not registered"); }), 7);

    // Every call has returned by now; the lock only keeps the reads consistent with the callback
    // threads.
    const std::lock_guard lock(contexts.mutex);
    ASSERT_EQ(contexts.set.size(), 3u);
    ASSERT_EQ(contexts.deleted.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(contexts.set[i].second, static_cast<std::uint32_t>(::getpid()));
        // Pairs the two records by position: each call's context is deleted for the same thread id
        // that it was set on.
        EXPECT_EQ(contexts.deleted[i], contexts.set[i].first);
        // Gone from the store: the thread can be registered again.
        EXPECT_NO_THROW(context_manager::set_context(contexts.set[i].first, 1));
        // Undoes the probe registration, so the store is left as the server left it.
        context_manager::delete_context(contexts.set[i].first);
    }
}

TEST_F(pipe_server_test, without_context_callbacks_calls_are_served_with_none) {
    auto dispatcher = test_support::service_dispatcher();
    dispatcher.register_function("context", call_adapter<std::uint32_t()>([] {
                                     return context_manager::current_or_default_context(77);
                                 }));
    // The three empty arguments mean no security attributes provider, no set callback and no
    // delete callback.
    rpc_light::pipe_server server(L"nocontext", settings_directory(), std::move(dispatcher), 16, {}, {}, {});
    pipe_channel::details::wait_for_named_pipe(L"nocontext", {}, fast_client());
    // Without a set callback no context exists during the call, so the fallback of 77 comes back.
    EXPECT_EQ(call<std::uint32_t>(L"nocontext", "context"), 77u);
    // Without a provider only this process's user (and root) may connect: a private file mode.
    struct stat st {};
    ASSERT_EQ(::stat(socket_path("nocontext").c_str(), &st), 0);
    // Only the permission bits are compared: 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(pipe_server_test, one_context_callback_alone_is_5121_before_any_thread_starts) {
    recorded_contexts contexts;
    // This baseline is taken before both attempts, so a thread leaked by either attempt shows up
    // in the check below.
    const int threads = test_support::thread_count();
    // Attempt 0 passes only the set callback and attempt 1 passes only the delete callback.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        auto dispatcher = test_support::service_dispatcher();
        dispatcher.register_function("f", call_adapter<void()>([] {}));
        // The constructor itself throws with code 5121, so the server object never exists and
        // there is nothing to destroy.
        EXPECT_EQ(code_of([&] {
                      rpc_light::pipe_server server(L"half", settings_directory(), std::move(dispatcher), 16, {},
                                                    which == 0 ? contexts.set_callback() : nullptr,
                                                    which == 1 ? contexts.delete_callback() : nullptr);
                  }),
                  5121);
        // Nothing was started and no socket file was left behind.
        EXPECT_EQ(test_support::thread_count(), threads);
        EXPECT_FALSE(test_support::exists(socket_path("half")));
    }
}

TEST_F(pipe_server_test, stops_before_destruction_and_a_stopped_server_goes_at_once) {
    auto dispatcher = test_support::service_dispatcher();
    dispatcher.register_function("one", call_adapter<std::int64_t()>([] { return std::int64_t{1}; }));
    auto server = std::make_shared<rpc_light::pipe_server>(L"stop", settings_directory(), std::move(dispatcher), 16,
                                                           security::process_sec_attributes_for_internal_pipe,
                                                           context_manager::set_context, context_manager::delete_context);
    pipe_channel::details::wait_for_named_pipe(L"stop", {}, fast_client());
    EXPECT_EQ(call<std::int64_t>(L"stop", "one"), 1);

    server->request_server_stop();
    // A second stop request must be accepted with no error and no hang.
    server->request_server_stop();
    // The socket file is already gone after the stop, before the object is destroyed.
    EXPECT_FALSE(test_support::exists(socket_path("stop")));
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    // Destroying a stopped server has nothing left to wait for, so 2 s is ample.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(pipe_server_test, the_message_pointers_and_the_implementation_are_checked) {
    // A null implementation pointer is refused with 5124.
    EXPECT_EQ(code_of([] { rpc_light::details::pipe_server_impl::check_impl(nullptr); }), 5124);
    rpc_light::details::pipe_server_impl impl(L"impl", settings_directory(), test_support::service_dispatcher(), {}, {},
                                              {}, 4, {});
    const std::uint8_t byte = 0;
    // A null at either end of the message range is refused with 5123.
    EXPECT_EQ(code_of([&] { impl.process_management_message(nullptr, &byte); }), 5123);
    EXPECT_EQ(code_of([&] { impl.process_management_message(&byte, nullptr); }), 5123);
    // An empty request is a reply with a status all the same.
    const std::vector<std::uint8_t> reply = impl.process_management_message(&byte, &byte);
    ASSERT_GE(reply.size(), 2u);
    // 0x01 is the status tag that also opens every socket reply after its header; the status value
    // that follows is 3 here.
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[1], 3);
}

// A death test's child runs the test again from its start in a new process and never returns to
// clean up: it takes the parent's directory from the environment, and only the parent removes it.
TEST(pipe_server_death, a_failure_before_the_loop_starts_ends_the_process) {
    // Its presence tells a death test child that the parent has already made the directory and the
    // registry.
    const char* const inherited = "ULVO_TEST_PARENTS_DIR";
    std::optional<test_support::temp_dir> dir;
    // Only the parent takes this branch; the child reuses the paths it inherits through the
    // environment.
    if (std::getenv(inherited) == nullptr) {
        dir.emplace();
        const std::string registry_path = *dir / "registry.reg";
        test_support::write_bytes(registry_path, registry_text(*dir / "run"));
        ::setenv("ULVO_REGISTRY", registry_path.c_str(), 1);
        ::setenv(inherited, dir->path().c_str(), 1);
    }
    // The attributes provider throws, and the process must end with that message. The 30 s sleep
    // keeps the block from returning and destroying the server before the failure ends the child.
    EXPECT_DEATH(
        {
            rpc_light::pipe_server server(
                L"doomed", settings_directory(), test_support::service_dispatcher(), 16,
                [](const security::sec_attributes_callback&) { throw std::runtime_error("no attributes"); }, {}, {});
            std::this_thread::sleep_for(30s);
        },
        "no attributes");
    ::unsetenv(inherited);
    ::unsetenv("ULVO_REGISTRY");
}

// --- caller identity ---

TEST_F(pipe_server_test, a_called_function_learns_who_called_it) {
    auto dispatcher = test_support::service_dispatcher();
    rpc_light::caller_identity seen;
    // Starts as true, so the final check also fails if the function never ran.
    bool logged_no_token = true;
    dispatcher.register_function("who", call_adapter<void()>([&] {
                                     // The capture is scoped to the call, so only messages logged
                                     // during the identity lookup are seen.
                                     test_support::log_capture log;
                                     // This runs on a server thread while the call is in progress,
                                     // which is where the caller's identity is known.
                                     seen = rpc_light::get_caller_sid_pid_process_name_session_id_strings();
                                     logged_no_token = log.contains(L"Thread token is not available.");
                                 }));
    rpc_light::pipe_server server(L"who", settings_directory(), std::move(dispatcher), 16,
                                  security::process_sec_attributes_for_users_pipe,
                                  context_manager::set_context, context_manager::delete_context);
    pipe_channel::details::wait_for_named_pipe(L"who", {}, fast_client());
    call<void>(L"who", "who");

    const auto [sid, pid, name, session] = seen;
    EXPECT_EQ(sid, security::get_current_process_sid());
    EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
    // The name of this test's own executable, since the client runs in the test process.
    EXPECT_EQ(name, L"test_rpc_pipe_server");
    // getsid(0) is the session id of the calling process.
    EXPECT_EQ(session, static_cast<std::uint32_t>(::getsid(0)));
    // Inside a call the identity is found without logging the message about a missing thread
    // token.
    EXPECT_FALSE(logged_no_token);
}

// With no call in progress, the lookup falls back to this process's own identity and logs that it
// did so.
TEST_F(pipe_server_test, outside_a_call_the_identity_is_the_services_own) {
    test_support::log_capture log;
    const auto [sid, pid, name, session] = rpc_light::get_caller_sid_pid_process_name_session_id_strings();
    EXPECT_EQ(sid, security::get_current_process_sid());
    EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(name, L"test_rpc_pipe_server");
    EXPECT_EQ(session, static_cast<std::uint32_t>(::getsid(0)));
    EXPECT_TRUE(log.contains(L"Thread token is not available."));
    // The summary line must match this exact text, built from the same values that the lookup
    // returned.
    EXPECT_TRUE(log.contains(L"SID: " + sid + L", PID: " + std::to_wstring(pid) +
                             L", process name: test_rpc_pipe_server, session id: " + std::to_wstring(session)));
}

}  // namespace
