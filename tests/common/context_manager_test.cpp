/*
 * Tests two pieces of shared state. The first is context_manager's per-thread contexts, keyed by
 * the logger's thread id. A lookup with no registration gives back the caller's default, and a
 * duplicate set or a repeated delete throws an application error with a code. The second is the
 * service instance holders: the default-constructible one builds a single shared instance under
 * concurrent get, and the other calls its handler when empty, builds only through
 * initialize_lifecycle, and empties on reset.
 */
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context_manager.h"
#include "common/service_instance_holder.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/message.h"
#include "support/error_code.h"

using common::app_error;

namespace {

using test_support::code_of;

// The logger's id for the calling thread, used as the key every context call here is made with.
std::uint32_t this_thread() { return cpplogger::details::current_thread_id(); }

TEST(context_manager_test, contexts_belong_to_their_threads) {
    const std::uint32_t me = this_thread();
    EXPECT_EQ(context_manager::current_or_default_context(77), 77u);
    context_manager::set_context(me, 1234);
    EXPECT_EQ(context_manager::current_or_default_context(77), 1234u);

    // A second registration fails and keeps the first context.
    EXPECT_EQ(code_of([&] { context_manager::set_context(me, 99); }), 5083);
    EXPECT_EQ(context_manager::current_or_default_context(77), 1234u);

    // Another thread sees only its own (absent) context.
    std::uint32_t seen_elsewhere = 0;
    // The new thread has its own id with nothing set under it, so it gets its own default of 5 and
    // not 1234.
    std::thread([&] { seen_elsewhere = context_manager::current_or_default_context(5); }).join();
    EXPECT_EQ(seen_elsewhere, 5u);

    context_manager::delete_context(me);
    EXPECT_EQ(context_manager::current_or_default_context(77), 77u);
    // With the entry gone, a second delete throws 5084 rather than passing silently.
    EXPECT_EQ(code_of([&] { context_manager::delete_context(me); }), 5084);
    context_manager::set_context(me, 4321);
    EXPECT_EQ(context_manager::current_or_default_context(0), 4321u);
    context_manager::delete_context(me);
}

TEST(context_manager_test, threads_register_and_look_up_at_once) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            const std::uint32_t id = this_thread();
            for (std::uint32_t round = 0; round < 200; ++round) {
                // Unique per thread and round, e.g. t = 3, round = 7 gives 3007, so reading
                // another thread's entry would count as wrong; the largest value, 31199, never
                // equals the 0xFFFFFFFF default.
                const std::uint32_t value = t * 1000 + round;
                context_manager::set_context(id, value);
                if (context_manager::current_or_default_context(0xFFFFFFFF) != value) ++wrong;
                context_manager::delete_context(id);
                if (context_manager::current_or_default_context(0xFFFFFFFF) != 0xFFFFFFFF) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

struct counted {
    counted() { ++made; }
    // Shared by every test in the process, so tests compare the change since they started, not the
    // raw count.
    static inline std::atomic<int> made{0};
};

TEST(service_instance_holder_test, default_constructible_holder_makes_one_instance) {
    const int made_before = counted::made.load();
    common::default_constructible_service_instance_holder<counted> holder;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<counted>> seen(8);
    // Eight threads race on the first get; one construction and identical pointers show that only
    // one instance was built.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = holder.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counted::made.load() - made_before, 1);
    for (const auto& p : seen) EXPECT_EQ(p, seen.front());
}

TEST(service_instance_holder_test, an_empty_holder_calls_its_handler_then_refuses) {
    struct service {};
    common::non_default_constructible_service_instance_holder<service> with_handler(
        [] { common::throw_application_error(app_error::update_service_not_initialized); });
    // The handler's own exception propagates out of get, carrying 5400.
    EXPECT_EQ(code_of([&] { with_handler.get(); }), 5400);

    bool handler_called = false;
    // A handler that returns normally does not stop get: get still throws a runtime_error with a
    // fixed message.
    common::non_default_constructible_service_instance_holder<service> quiet_handler([&] { handler_called = true; });
    try {
        quiet_handler.get();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Instance of the service is not initialized.");
    }
    EXPECT_TRUE(handler_called);
}

TEST(service_instance_holder_test, initialize_lifecycle_runs_once_retries_after_failure_and_resets) {
    struct service {
        int generation;
    };
    common::non_default_constructible_service_instance_holder<service> holder;
    int factory_runs = 0;
    // A factory that throws leaves the holder empty and the exception reaches the caller, so a
    // later call may try again.
    EXPECT_THROW(holder.initialize_lifecycle([&]() -> std::shared_ptr<service> {
        ++factory_runs;
        throw std::runtime_error("database unavailable");
    }),
                 std::runtime_error);
    EXPECT_THROW(holder.get(), std::runtime_error);

    holder.initialize_lifecycle([&] {
        ++factory_runs;
        // A call from inside the factory does nothing.
        holder.initialize_lifecycle([&] {
            ++factory_runs;
            return std::make_shared<service>(service{99});
        });
        return std::make_shared<service>(service{1});
    });
    holder.initialize_lifecycle([&] {
        ++factory_runs;
        return std::make_shared<service>(service{2});
    });
    // One failed and one successful run: the nested call and the third call never invoked their
    // factories.
    EXPECT_EQ(factory_runs, 2);
    std::shared_ptr<service> kept = holder.get();
    EXPECT_EQ(kept->generation, 1);

    // After a reset the holder is empty; a caller that kept a reference still has the instance.
    holder.reset();
    EXPECT_THROW(holder.get(), std::runtime_error);
    EXPECT_EQ(kept->generation, 1);
}

}  // namespace
