// Both of the service's RPC servers under many clients at once, with dispatchers built like the
// service's: every reply right, the pools bounded, threads and descriptors given back, and a stop
// in the middle of it all that leaves no client hanging.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "pipe_channel_fixture.h"
#include "pipe_server_support.h"
#include "service_fakes.h"

namespace {

using namespace channel_test;
using namespace service_fakes;
using server_test_support::admin_pipe;
using server_test_support::service_servers;
using server_test_support::users_pipe;

template <class Result, class... Args>
Result call_on(pipe_channel::client_channel& channel, const std::string& function, const Args&... arguments) {
    return rpc_light::details::invoke_remote<Result>(channel, prefix + function, arguments...,
                                                     &rpc_light::application_exceptions_thrower,
                                                     &rpc_light::application_category_resolver);
}

// One call of kind `kind` on the administrators' or the users' pipe, checked against the fakes;
// false for a reply that is not the expected one.
bool checked_call(pipe_channel::client_channel& channel, bool users, int kind, int n) {
    const std::int64_t id = n;
    const std::wstring alias = L"alias-" + std::to_wstring(n);
    switch (kind) {
        case 0: return call_on<mu::task_info_t>(channel, "get_task_info", id) == task_of(id);
        case 1: return call_on<mu::update_source_parameters_t>(channel, "get_update_source_parameters", alias) ==
                       source_of(alias);
        case 2:
            // Refused on the users' pipe; a failure carried back on the administrators'. Failures of
            // the transport itself are the caller's to judge.
            try {
                call_on<void>(channel, "cancel_task", std::int64_t{-1});
                return false;
            } catch (const rpc_light::exception& e) {
                return users && e.code().value() == 7;
            } catch (const common::application_exception& e) {
                if (e.code().value() != 5400) throw;
                return !users && e.text() == "bad argument";
            }
        case 3: return call_on<mu::update_package_info_t>(channel, "get_current_update_info") == package_of(7);
        case 4: return call_on<std::vector<std::int64_t>>(channel, "list_tasks") == std::vector<std::int64_t>{1, 2, 3};
        case 5: return call_on<mu::schedule_item_t>(channel, "get_schedule_item", alias) == item_of(alias);
        default:
            return call_on<std::wstring>(channel, "get_update_destination_directory") == L"/var/lib/ulvo/bases";
    }
}
constexpr int call_kinds = 7;

class pipe_server_load : public channel_fixture {};

TEST_F(pipe_server_load, many_clients_on_both_pipes_get_right_replies_from_bounded_pools) {
    const int threads_before = test_support::thread_count();
    const int descriptors_before = test_support::open_descriptor_count();
    {
        pipe_channel::details::server_settings settings;
        settings.keep_alive_seconds = 1;
        service_servers servers(settings);
        const int idle_threads = test_support::thread_count();  // the two loop threads

        constexpr int clients = 64;
        // 200 calls each would be the service's worst morning, but take half a minute of CI time under
        // the sanitizers; 50 keep every pool thread busy all the same.
        constexpr int calls_per_client = 50;
        std::atomic<int> wrong{0};
        std::atomic<int> reaching_a_fake{0};
        std::atomic<int> done{0};
        std::atomic<int> most_threads{0};
        std::mutex first_failure_mutex;
        std::string first_failure;
        std::thread sampler([&] {
            while (done.load() < clients) {
                const int n = test_support::thread_count();
                if (n > most_threads.load()) most_threads = n;
                std::this_thread::sleep_for(2ms);
            }
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < clients; ++t) {
            workers.emplace_back([&, t] {
                const bool users = t % 2 == 1;
                pipe_channel::client_channel channel(users ? users_pipe : admin_pipe, {}, fast_client());
                for (int i = 0; i < calls_per_client; ++i) {
                    const int kind = (t + i) % call_kinds;
                    // Calls refused as unknown on the users' pipe never reach a fake.
                    if (!users || kind != 2) ++reaching_a_fake;
                    std::string failure;
                    try {
                        if (!checked_call(channel, users, kind, t * 1000 + i)) failure = "wrong reply";
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                    if (!failure.empty()) {
                        ++wrong;
                        const std::lock_guard lock(first_failure_mutex);
                        if (first_failure.empty()) first_failure = failure;
                    }
                }
                ++done;
            });
        }
        for (auto& worker : workers) worker.join();
        sampler.join();

        EXPECT_EQ(wrong.load(), 0) << first_failure;
        EXPECT_EQ(servers.calls.load(), reaching_a_fake.load());
        // Clients, the sampler and at most 16 pool threads per server.
        EXPECT_LE(most_threads.load(), idle_threads + clients + 1 + 2 * 16);
        EXPECT_GT(most_threads.load(), idle_threads + 2);  // the pools did grow

        // Idle pool threads leave after the keep-alive.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (test_support::thread_count() > idle_threads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(test_support::thread_count(), idle_threads);
    }
    EXPECT_EQ(test_support::thread_count(), threads_before);
    EXPECT_EQ(test_support::open_descriptor_count(), descriptors_before);
}

TEST_F(pipe_server_load, a_stop_under_load_leaves_every_client_with_a_reply_or_a_transport_error) {
    auto servers = std::make_unique<service_servers>();
    pipe_channel::details::client_settings settings = fast_client();
    settings.open_retry_limit_ms = 100;  // a call made after the stop fails soon

    constexpr int clients = 32;
    std::atomic<bool> stopped{false};
    std::atomic<int> answered{0};
    std::atomic<int> transport_errors{0};
    std::mutex unexpected_mutex;
    std::vector<std::string> unexpected;
    std::vector<std::thread> workers;
    for (int t = 0; t < clients; ++t) {
        workers.emplace_back([&, t] {
            const bool users = t % 2 == 1;
            pipe_channel::client_channel channel(users ? users_pipe : admin_pipe, {}, settings);
            for (int i = 0; !stopped.load(); ++i) {
                try {
                    if (checked_call(channel, users, (t + i) % call_kinds, i)) {
                        ++answered;
                        continue;
                    }
                    const std::lock_guard lock(unexpected_mutex);
                    unexpected.emplace_back("wrong reply");
                } catch (const std::system_error& e) {
                    const std::string category = e.code().category().name();
                    if (category == "win32" || category == "application") {
                        ++transport_errors;
                        continue;
                    }
                    const std::lock_guard lock(unexpected_mutex);
                    unexpected.emplace_back(category + ": " + e.what());
                } catch (const std::exception& e) {
                    const std::lock_guard lock(unexpected_mutex);
                    unexpected.emplace_back(e.what());
                }
            }
        });
    }
    while (answered.load() < 200) std::this_thread::sleep_for(5ms);

    const auto start = std::chrono::steady_clock::now();
    servers->stop();
    stopped = true;
    servers.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    for (auto& worker : workers) worker.join();

    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    EXPECT_GE(answered.load(), 200);
}

}  // namespace
