/*
 * Tests how handle_holder owns a value: its deleter runs once for a real value however the
 * holder's life ends, and never for 0 or invalid_handle_value. Move assignment releases the
 * target's old value through the target's own deleter, and detach hands the value back without
 * releasing it. Real descriptors on /dev/null check the default deleter, and a death test checks
 * that close_handle on a descriptor that is not open logs and terminates.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "common/handle_holder.h"
#include "diag_core/string_conversion.h"
#include "support/log_capture.h"

namespace {

// Writes into counters owned by the test, so the deleter's effect can still be read after the
// holder is gone; both pointers must outlive every holder that carries this deleter.
struct counting_deleter {
    int* calls;
    handle_t* last;
    void operator()(handle_t value) const {
        ++*calls;
        *last = value;
    }
};

enum class ending { destroy, move_construct, move_assign, reset };

TEST(handle_holder, deleter_runs_once_and_only_for_a_real_value) {
    // Twelve cases: 0 and invalid_handle_value are the two values the holder treats as empty, and
    // 1234 stands for a real one.
    for (const handle_t value : {handle_t{0}, invalid_handle_value, handle_t{1234}}) {
        for (const ending how : {ending::destroy, ending::move_construct, ending::move_assign, ending::reset}) {
            SCOPED_TRACE(testing::Message() << "value " << value << " ending " << static_cast<int>(how));
            int calls = 0;
            handle_t last = 0;
            {
                // The inner scope ends the destroy case and destroys every holder, so calls is
                // read only after source and target are both gone.
                handle_holder source(value, counting_deleter{&calls, &last});
                if (how == ending::move_construct) {
                    handle_holder target(std::move(source));
                    // A moved-from holder reads 0, so its own destruction at the end of the scope
                    // must not call the deleter a second time.
                    EXPECT_EQ(source.get(), 0);
                    EXPECT_EQ(target.get(), value);
                } else if (how == ending::move_assign) {
                    handle_holder target;
                    target = std::move(source);
                    EXPECT_EQ(source.get(), 0);
                    EXPECT_EQ(target.get(), value);
                } else if (how == ending::reset) {
                    source.reset();
                    EXPECT_EQ(source.get(), 0);
                }
            }
            // For reset the call happens inside reset, and the later destruction of the emptied
            // holder adds none.
            EXPECT_EQ(calls, value == 1234 ? 1 : 0);
            if (calls == 1) {
                EXPECT_EQ(last, 1234);
            }
        }
    }
}

TEST(handle_holder, move_assignment_releases_the_old_value_with_the_old_deleter) {
    int old_calls = 0, new_calls = 0;
    handle_t old_last = 0, new_last = 0;
    // Separate counters for each holder show which deleter ran.
    handle_holder target(11, counting_deleter{&old_calls, &old_last});
    handle_holder source(22, counting_deleter{&new_calls, &new_last});
    target = std::move(source);
    // Value 11 was released during the assignment by target's original deleter; the source's
    // deleter was not used for it.
    EXPECT_EQ(old_calls, 1);
    EXPECT_EQ(old_last, 11);
    EXPECT_EQ(new_calls, 0);
    EXPECT_FALSE(source.is_valid());
    EXPECT_EQ(target.get(), 22);
    // The deleter moved with the value, so reset on target now counts in the former source's
    // counters.
    target.reset();
    EXPECT_EQ(new_calls, 1);
}

TEST(generic_handle_holder, pointer_instance_with_a_single_invalid_value) {
    int calls = 0;
    int object = 0;
    {
        // With both template values 0, nullptr is the only invalid value, so only real_holder's
        // deleter runs and writes 7 through its pointer.
        generic_handle_holder<int*, 0, 0> null_holder(nullptr, [&](int*) { ++calls; });
        generic_handle_holder<int*, 0, 0> real_holder(&object, [&](int* p) { ++calls, *p = 7; });
        EXPECT_FALSE(null_holder.is_valid());
        EXPECT_TRUE(real_holder.is_valid());
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(object, 7);
}

TEST(handle_holder, default_deleter_closes_the_descriptor) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Above 2 means the descriptor is not one of the standard streams, which the holder would
    // otherwise close for the whole test process.
    ASSERT_GT(fd, 2);
    { handle_holder holder(fd); }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(handle_holder, detach_gives_the_value_up_without_closing) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    handle_holder holder(fd);
    EXPECT_EQ(holder.detach(), fd);
    EXPECT_FALSE(holder.is_valid());
    // Still open after detach, so the test closes it itself.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}

// The FATAL line goes to the thread's log; the child prints what it captured from the terminate
// handler, where the process ends.
test_support::log_capture* dying_capture = nullptr;

TEST(handle_holder_death, closing_a_descriptor_that_is_not_open_logs_fatal_and_terminates) {
    // EXPECT_DEATH runs the block in a child and matches this pattern against the child's stderr,
    // which only holds the log text because the terminate handler printed it; 1000 appears as the
    // eight hex digits 000003E8.
    EXPECT_DEATH(
        {
            test_support::log_capture capture;
            dying_capture = &capture;
            std::set_terminate([] {
                // log_capture keeps wide strings, so each is converted to UTF-8 before it is
                // printed.
                for (const auto& text : dying_capture->texts()) {
                    std::fprintf(stderr, "%s\n", string_conversion::wide_to_utf8(text).c_str());
                }
                // Aborting after printing makes the child die by signal, which EXPECT_DEATH counts
                // as a death.
                std::abort();
            });
            close_handle(1000);
        },
        "Failed to close handle. Handle 000003E8. Terminating.");
}

}  // namespace
