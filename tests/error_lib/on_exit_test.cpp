/*
 * Tests that a common::on_exit guard runs its handler once, whether through run() or at scope end,
 * that a move passes it to the new guard, and that dismiss() and a null handler run nothing. The
 * death tests send each logged message's level and text to stderr, so EXPECT_DEATH can match them.
 */
#include <iostream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "diag_core/on_exit.h"
#include "diag_core/string_conversion.h"
#include "logger/backend_hooks.h"
#include "logger/message.h"
#include "support/log_capture.h"

namespace {

TEST(on_exit, runs_its_handler_once) {
    int calls = 0;
    {
        common::on_exit guard([&] { ++calls; });
        EXPECT_TRUE(guard.run());
        // The handler already ran, so this returns false and the destructor adds no call.
        EXPECT_FALSE(guard.run());
    }
    EXPECT_EQ(calls, 1);

    {
        common::on_exit guard([&] { ++calls; });
        // calls rises by one only, so the moved-from guard runs nothing.
        common::on_exit moved(std::move(guard));
    }
    EXPECT_EQ(calls, 2);

    {
        common::on_exit guard([&] { ++calls; });
        guard.dismiss();
    }
    EXPECT_EQ(calls, 2);
}

TEST(on_exit, empty_handler_runs_nothing_and_logs_nothing) {
    test_support::log_capture capture;
    common::on_exit guard(nullptr);
    EXPECT_FALSE(guard.run());
    EXPECT_TRUE(capture.messages().empty());
}

void print_to_stderr(const cpplogger::message& m) {
    std::cerr << m.level << " " << string_conversion::wide_to_utf8(m.text) << std::endl;
}

TEST(on_exit_death, throwing_handler_is_logged_at_fatal_and_ends_the_process) {
    // The guard ends without run(), and the message includes the exception's what() text.
    EXPECT_DEATH(
        {
            cpplogger::details::set_observer_for_tests(&print_to_stderr);
            common::on_exit guard([] { throw std::runtime_error("boom"); });
        },
        "5 Fatal error in on_exit handler: boom");
    // A thrown value that is not a std::exception gets the unknown-error message.
    EXPECT_DEATH(
        {
            cpplogger::details::set_observer_for_tests(&print_to_stderr);
            common::on_exit guard([] { throw 42; });
            guard.run();
        },
        "5 Unknown error in on_exit handler. Terminating...");
}

}  // namespace
