/*
 * Tests the sync_helpers event layer, the reentrant critical section, the once flag and the
 * background-priority scope with gtest. Unnamed and named events go through create, set, reset,
 * wait and wait_any, and the error each call raises is read back through code_of. Named events are
 * FIFOs in an events directory under a per-test temporary runtime directory, which the
 * named_event_test fixture installs and removes. fifo_plan, names_for_seed and fifo_path let tests
 * set FIFO permissions, take names in advance and find an event's FIFO. Threads, a forked child
 * and death tests check wake-ups across threads and processes, and that deleting a held section
 * ends the process.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/critical_section.h"
#include "common/security.h"
#include "common/security_attributes.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/last_error.h"
#include "platform/thread_mode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/error_code.h"

namespace {

using test_support::code_of;

using namespace std::chrono_literals;

// Gives a FIFO a group and mode, as the security module's plans do.
class fifo_plan : public security::security_attributes {
public:
    // A group of -1 leaves the FIFO's group as it is, since fchown with -1 changes nothing; the
    // mode is then set with fchmod, and either failure makes apply_to return false.
    explicit fifo_plan(unsigned mode, gid_t group = static_cast<gid_t>(-1)) : mode_(mode), group_(group) {}
    bool apply_to(int fd) const override {
        return (group_ == static_cast<gid_t>(-1) || ::fchown(fd, static_cast<uid_t>(-1), group_) == 0) &&
               ::fchmod(fd, mode_) == 0;
    }

private:
    unsigned mode_;
    gid_t group_;
};

// The names the random sequence gives for a seed, computed independently of the code.
std::vector<std::string> names_for_seed(std::uint64_t x, int count) {
    // Each step shifts and xors the 64-bit state (12, 25, 27) and then multiplies it; the decimal
    // form of the product is one name. The product is also the next step's state, so name i
    // depends on every earlier step.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        x *= 0x2545F4914F6CDD1DULL;
        names.push_back(std::to_string(x));
    }
    return names;
}

// Drops the six-character "Local\" prefix and joins the digits to the events directory, so
// L"Local\\42" maps to that directory followed by "/42".
std::string fifo_path(const std::wstring& name) {
    return string_conversion::wide_to_utf8(sync_helpers::get_named_event_directory()) + "/" +
           string_conversion::wide_to_utf8(name.substr(6));
}

// A runtime directory of the test's own for named events.
class named_event_test : public testing::Test {
protected:
    // The directory path is captured by value, so each test's named events land under its own
    // temporary directory; TearDown passes nullptr so the provider does not outlive the fixture's
    // directory.
    void SetUp() override {
        const std::wstring runtime = dir.wide();
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
    }
    void TearDown() override { sync_helpers::set_runtime_directory_provider(nullptr); }

    test_support::temp_dir dir;
};

// With manual reset the second zero-time wait still succeeds. With auto reset the first wait
// consumes the signal and the second returns false, which is why that result is compared with
// manual.
TEST(sync_helpers_test, manual_reset_stays_signalled_and_auto_reset_releases_once) {
    for (const bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        handle_holder event = sync_helpers::create_basic_event_object(manual);
        EXPECT_FALSE(sync_helpers::wait(event.get(), 0));
        EXPECT_FALSE(sync_helpers::is_event_set(event));
        sync_helpers::set_event(event);
        sync_helpers::set_event(event);  // a second set before any wait adds nothing
        EXPECT_TRUE(sync_helpers::wait(event.get(), 0));
        EXPECT_EQ(sync_helpers::wait(event.get(), 0), manual);
        sync_helpers::set_event(event);
        sync_helpers::reset_event(event);
        EXPECT_FALSE(sync_helpers::wait(event.get(), 0));
    }
}

TEST(sync_helpers_test, argument_errors) {
    const handle_holder empty;
    const handle_holder event = sync_helpers::create_basic_manual_reset_event();
    // Sixty-five copies of one handle, one more than wait_any takes, as the 65 row and the 64
    // check below show.
    std::vector<handle_t> many(65, event.get());
    struct row {
        const char* what;
        std::function<void()> call;
        int code;
    } rows[] = {
        {"wait null", [] { sync_helpers::wait(0, 0); }, 5185},
        {"wait invalid", [] { sync_helpers::wait(invalid_handle_value, 0); }, 5186},
        {"set empty", [&] { sync_helpers::set_event(empty); }, 5185},
        {"reset empty", [&] { sync_helpers::reset_event(empty); }, 5185},
        {"wait_any null array", [] { sync_helpers::wait_any(nullptr, 1, 0); }, 5189},
        {"wait_any none", [&] { sync_helpers::wait_any(many.data(), 0, 0); }, 5189},
        {"wait_any 65", [&] { sync_helpers::wait_any(many.data(), 65, 0); }, 5189},
    };
    // Each row's call must raise the code in that row; the what text names the row that failed.
    for (const auto& r : rows) EXPECT_EQ(code_of(r.call), r.code) << r.what;
    // Sixty-four handles pass the argument checks, so this call raises no error and code_of yields
    // -1.
    EXPECT_EQ(code_of([&] { sync_helpers::wait_any(many.data(), 64, 0); }), -1);
}

TEST(sync_helpers_test, wait_failures_name_the_function) {
    // A descriptor that is not open: the wait fails as the system call would.
    const handle_t closed = 1000;
    // A try block is used because the message must be checked as well as the code: it has to name
    // WaitForSingleObject.
    try {
        sync_helpers::wait(closed, 0);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 6);
        EXPECT_NE(std::string(e.what()).find("WaitForSingleObject"), std::string::npos);
    }
    // wait_any reports invalid_handle_value with 6, not with the 5186 that wait gives for the same
    // value.
    const handle_t invalid[] = {invalid_handle_value};
    EXPECT_EQ(code_of([&] { sync_helpers::wait_any(invalid, 1, 0); }), 6);
}

TEST(sync_helpers_test, a_released_or_forged_event_handle_is_refused_with_6) {
    handle_holder released = sync_helpers::create_basic_manual_reset_event();
    const handle_t stale = released.get();
    released.reset();
    // The slot is reused by a new event: the stale handle must not reach it.
    handle_holder successor = sync_helpers::create_basic_manual_reset_event();
    // The successor is set, so a stale handle that reached it would make the waits below succeed
    // instead of failing with 6.
    sync_helpers::set_event(successor);
    // A token's handle is an object handle of another kind.
    const handle_holder other_kind = security::get_process_token();
    // The values are the stale handle, one that shares its low 32 bits but differs above them, a
    // token's handle and a negative number; every one must be refused by all four calls.
    for (const handle_t value : {stale, stale - (handle_t{7} << 32), other_kind.get(), handle_t{-12345}}) {
        // The no-op deleter keeps this holder from closing a value it does not own; set_event and
        // reset_event take a holder, not a raw handle.
        const handle_holder view(value, [](handle_t) {});
        EXPECT_EQ(code_of([&] { sync_helpers::wait(value, 0); }), 6) << value;
        EXPECT_EQ(code_of([&] { sync_helpers::wait_any(&value, 1, 0); }), 6) << value;
        EXPECT_EQ(code_of([&] { sync_helpers::set_event(view); }), 6) << value;
        EXPECT_EQ(code_of([&] { sync_helpers::reset_event(view); }), 6) << value;
    }
    // The successor is still set, so none of the refused calls reset it.
    EXPECT_TRUE(sync_helpers::wait(successor.get(), 0));
}

TEST(sync_helpers_test, wait_any_reports_the_lowest_signalled_index) {
    std::vector<handle_holder> events;
    std::vector<handle_t> handles;
    for (int i = 0; i < 64; ++i) {
        // Even indices are manual reset and odd ones auto reset, so 63 and 7 are consumed by the
        // waits that report them while 40 stays set.
        events.push_back(sync_helpers::create_basic_event_object(i % 2 == 0));
        handles.push_back(events.back().get());
    }
    sync_helpers::set_event(events[63]);
    // The pair is whether any handle was signalled and the lowest signalled index.
    EXPECT_EQ(sync_helpers::wait_any(handles.data(), 64, 0), std::make_pair(true, 63u));
    sync_helpers::set_event(events[40]);
    sync_helpers::set_event(events[7]);
    EXPECT_EQ(sync_helpers::wait_any(handles.data(), 64, 0), std::make_pair(true, 7u));
    // Index 7 is auto-reset: it was consumed, so the next wait finds 40.
    EXPECT_EQ(sync_helpers::wait_any(handles.data(), 64, 0), std::make_pair(true, 40u));

    // A plain descriptor is signalled while it has data to read.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const handle_holder read_end(pipe_fds[0]);
    const handle_holder write_end(pipe_fds[1]);
    const handle_holder unset = sync_helpers::create_basic_manual_reset_event();
    // Index 0 is an unset event and index 1 the pipe's read end: nothing is ready at first, and
    // after one byte is written the wait reports index 1.
    const handle_t mixed[] = {unset.get(), read_end.get()};
    EXPECT_FALSE(sync_helpers::wait_any(mixed, 2, 0).first);
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    EXPECT_EQ(sync_helpers::wait_any(mixed, 2, 0), std::make_pair(true, 1u));
}

TEST(sync_helpers_test, time_outs) {
    const handle_holder a = sync_helpers::create_basic_auto_reset_event();
    const handle_holder b = sync_helpers::create_basic_manual_reset_event();
    const handle_t handles[] = {a.get(), b.get()};
    test_support::log_capture capture;
    const auto start = std::chrono::steady_clock::now();
    // On time-out the result is false with index 0xFFFFFFFF; the 190ms bound below leaves slack
    // against the 200ms asked for.
    EXPECT_EQ(sync_helpers::wait_any(handles, 2, 200), std::make_pair(false, 0xFFFFFFFFu));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    // The capture collects the log written during the wait, and the time-out line must be among
    // it.
    EXPECT_TRUE(capture.contains(L"Waiting was finished due timeout."));
    EXPECT_FALSE(sync_helpers::wait(b.get(), 50));

    // A set from another thread ends an endless wait.
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        sync_helpers::set_event(b);
    });
    // Only b is set by the thread, so the endless wait ends with index 1 while a stays unset.
    EXPECT_EQ(sync_helpers::wait_any(handles, 2, sync_helpers::infinite), std::make_pair(true, 1u));
    setter.join();
}

// One set of a manual-reset event releases every thread that waits on it, a named one included.
TEST_F(named_event_test, manual_reset_releases_every_waiter) {
    std::wstring name;
    // The named event and an unnamed one go through the same four-waiter check.
    const handle_holder named = sync_helpers::create_random_name_event(name, nullptr);
    const handle_holder unnamed = sync_helpers::create_basic_manual_reset_event();
    for (const handle_holder* holder : {&named, &unnamed}) {
        const handle_t event = holder->get();
        std::atomic<int> released{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                // The threads capture event by reference, which stays valid because all of them
                // are joined before the loop moves on.
                if (sync_helpers::wait(event, sync_helpers::infinite)) ++released;
            });
        }
        std::this_thread::sleep_for(20ms);  // let them block; the set must wake them either way
        sync_helpers::set_event(*holder);
        for (auto& t : threads) t.join();
        EXPECT_EQ(released.load(), 4);
        // After releasing all four waiters a manual-reset event is still set.
        EXPECT_TRUE(sync_helpers::is_event_set(event));
    }
}

// Many threads wait on one auto-reset event: each set releases exactly one of them.
TEST(sync_helpers_test, auto_reset_releases_one_waiter_per_set) {
    constexpr int waiters = 8;
    constexpr int sets = 400;
    const handle_holder event = sync_helpers::create_basic_auto_reset_event();
    const handle_holder quit = sync_helpers::create_basic_manual_reset_event();
    std::atomic<int> released{0};
    std::atomic<bool> over_released{false};
    std::atomic<int> sets_done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
            const handle_t handles[] = {event.get(), quit.get()};
            // Index 0 is the auto-reset event and index 1 the quit event; a waiter keeps looping
            // while the event releases it and stops once quit is the signalled one.
            while (sync_helpers::wait_any(handles, 2, sync_helpers::infinite).second == 0) {
                // sets_done is raised before each set, so a waiter can only push released above it
                // by being released without a set of its own.
                if (++released > sets_done.load()) over_released = true;
            }
        });
    }
    for (int i = 0; i < sets; ++i) {
        // Wait for the previous signal to be taken, so no two sets merge into one.
        while (released.load() < i) std::this_thread::yield();
        ++sets_done;
        sync_helpers::set_event(event);
    }
    while (released.load() < sets) std::this_thread::yield();
    sync_helpers::set_event(quit);
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), sets);
    EXPECT_FALSE(over_released.load());
}

TEST_F(named_event_test, random_names_are_fresh_fifos_removed_on_release) {
    std::wstring first;
    handle_holder a = sync_helpers::create_random_name_event(first, nullptr);
    // This overload returns the holder and the chosen name together.
    auto [b, second] = sync_helpers::create_random_name_event(nullptr);
    EXPECT_NE(first, second);
    for (const auto& name : {first, second}) {
        // The prefix is six characters and the digits number 1 to 20, so a name has 7 to 26
        // characters.
        ASSERT_GT(name.size(), 6u);
        ASSERT_LE(name.size(), 26u);
        EXPECT_EQ(name.substr(0, 6), L"Local\\");
        EXPECT_EQ(name.find_first_not_of(L"0123456789", 6), std::wstring::npos) << string_conversion::wide_to_utf8(name);
        struct stat st {};
        ASSERT_EQ(::lstat(fifo_path(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        // With no attributes given, the FIFO is made with mode 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_FALSE(sync_helpers::is_event_set(a));

    // A process that opened the event keeps a working handle after the creator released it.
    handle_holder opened = sync_helpers::open_event_object(first);
    sync_helpers::set_event(a);
    EXPECT_TRUE(sync_helpers::is_event_set(opened));
    EXPECT_TRUE(sync_helpers::is_event_set(a));  // manual reset
    a.reset();
    // Releasing the creator's handle removes the FIFO, yet reset and the check below still work
    // through opened.
    EXPECT_FALSE(test_support::exists(fifo_path(first)));
    sync_helpers::reset_event(opened);
    EXPECT_FALSE(sync_helpers::is_event_set(opened));
}

TEST_F(named_event_test, taken_names_are_skipped_until_the_attempts_run_out) {
    const std::uint64_t seed = 0x1234;
    // Names 0 to 2 are occupied below by a FIFO, a regular file and a dangling link, so the seeded
    // creation must land on names[3].
    const auto names = names_for_seed(seed, 101);
    const std::string events = dir / "events";
    ASSERT_EQ(::mkdir(events.c_str(), 0700), 0);
    // Whatever holds a name takes it: a FIFO, a file, a dangling link.
    ASSERT_EQ(::mkfifo((events + "/" + names[0]).c_str(), 0600), 0);
    test_support::write_bytes(events + "/" + names[1], "");
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (events + "/" + names[2]).c_str()), 0);
    std::wstring name;
    handle_holder event = sync_helpers::_create_random_name_event(name, nullptr, seed);
    EXPECT_EQ(name, L"Local\\" + string_conversion::utf8_to_wide(names[3]));
    // The dangling link was not followed: its target was never created.
    EXPECT_FALSE(test_support::exists(dir / "nowhere"));
    event.reset();

    // With names 0 to 99 taken creation must fail; names[100] stays free, so the failure shows
    // that no more than 100 names are tried.
    for (int i = 3; i < 100; ++i) test_support::write_bytes(events + "/" + names[i], "");
    const int before = test_support::entry_count(events);
    EXPECT_EQ(code_of([&] { sync_helpers::_create_random_name_event(name, nullptr, seed); }), 5184);
    // The failed attempt leaves the events directory with the entry count it had before.
    EXPECT_EQ(test_support::entry_count(events), before);
    // A seed of 0 counts as 1.
    sync_helpers::_create_random_name_event(name, nullptr, 0);
    // The expected name is the first one in the sequence seeded with 1.
    EXPECT_EQ(name, L"Local\\" + string_conversion::utf8_to_wide(names_for_seed(1, 1)[0]));
}

TEST_F(named_event_test, attributes_are_applied_and_a_refusal_leaves_nothing) {
    // Mode 0660 with the process's own group, a group change the file's owner may make.
    const fifo_plan shared(0660, ::getgid());
    std::wstring name;
    handle_holder event = sync_helpers::create_random_name_event(name, &shared);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo_path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(::lstat((dir / "events").c_str(), &st), 0);
    // The events directory itself is created with mode 0711.
    EXPECT_EQ(st.st_mode & 07777, 0711u);

    class refusing : public security::security_attributes {
    public:
        bool apply_to(int) const override {
            errno = EPERM;
            // The creation must report the 5 set here as the last error and leave no entry behind.
            win32::set_last_error(5);
            return false;
        }
    } refuse;
    const int before = test_support::entry_count(dir / "events");
    EXPECT_EQ(code_of([&] { sync_helpers::create_random_name_event(name, &refuse); }), 5);
    EXPECT_EQ(test_support::entry_count(dir / "events"), before);
}

TEST_F(named_event_test, events_are_never_made_through_a_symbolic_link) {
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
    // events is a symbolic link to a real directory; creation must refuse it with 3 and put
    // nothing in the link's target.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "events").c_str()), 0);
    std::wstring name;
    EXPECT_EQ(code_of([&] { sync_helpers::create_random_name_event(name, nullptr); }), 3);
    EXPECT_EQ(test_support::entry_count(dir / "elsewhere"), 0);
}

TEST_F(named_event_test, stale_events_are_removed_and_nothing_else) {
    // With no events directory there is nothing to remove, so the count is 0.
    EXPECT_EQ(sync_helpers::remove_stale_named_events(), 0);  // no events directory yet
    std::wstring live_name;
    const handle_holder live = sync_helpers::create_random_name_event(live_name, nullptr);
    const std::string events = dir / "events";
    // The entries are a FIFO with a numeric name, a FIFO with a non-numeric name, a regular file,
    // and a link to a FIFO outside the directory.
    ASSERT_EQ(::mkfifo((events + "/123").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((events + "/notanumber").c_str(), 0600), 0);
    test_support::write_bytes(events + "/456", "");
    ASSERT_EQ(::mkfifo((dir / "outside").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (events + "/789").c_str()), 0);

    // The count of 2 is the numeric FIFO and the live event's FIFO; the non-numeric FIFO, the file
    // and the link stay, and the link's target is left in place.
    EXPECT_EQ(sync_helpers::remove_stale_named_events(), 2);  // "123" and the live event's FIFO
    EXPECT_FALSE(test_support::exists(events + "/123"));
    EXPECT_FALSE(test_support::exists(fifo_path(live_name)));
    for (const char* kept : {"/notanumber", "/456", "/789"}) EXPECT_TRUE(test_support::exists(events + kept)) << kept;
    EXPECT_TRUE(test_support::exists(dir / "outside"));
}

TEST_F(named_event_test, no_descriptor_is_left_behind) {
    class refusing : public security::security_attributes {
    public:
        bool apply_to(int) const override {
            errno = EPERM;
            return false;
        }
    } refuse;
    // The first round creates the events directory and anything created once per process.
    for (int round = 0; round < 2; ++round) {
        // Only round 1 compares the descriptor count before and after, so one-time allocations
        // made in round 0 do not count.
        const int before = test_support::open_descriptor_count();
        for (int i = 0; i < 200; ++i) {
            handle_holder unnamed = sync_helpers::create_basic_event_object(i % 2 == 0);
            std::wstring name;
            handle_holder named = sync_helpers::create_random_name_event(name, nullptr);
            handle_holder opened = sync_helpers::open_event_for_sync(name);
            const handle_t handles[] = {unnamed.get(), named.get(), opened.get()};
            sync_helpers::wait_any(handles, 3, 0);
            // The outcomes of these two calls are ignored: they run the failure paths so that any
            // descriptor those paths leave would show in the count.
            code_of([&] { sync_helpers::open_event_object(L"Local\1"); });
            code_of([&] { sync_helpers::create_random_name_event(name, &refuse); });
        }
        if (round == 1) {
            EXPECT_EQ(test_support::open_descriptor_count(), before);
        }
    }
    // Every named event was released, so no FIFO is left in the events directory.
    EXPECT_EQ(test_support::entry_count(dir / "events"), 0);
}

TEST_F(named_event_test, open_errors) {
    // A missing name: code 2 and the name at the end of the details.
    {
        test_support::log_capture capture;
        // The capture checks that the logged details end with the requested name.
        EXPECT_EQ(code_of([] { sync_helpers::open_event_object(L"Local\\42"); }), 2);
        EXPECT_TRUE(capture.contains(L"Could not get an event's handle. Name: Local\\42"));
    }
    // Only "Local\" with 1-20 digits is a name; nothing else reaches the file system.
    for (const wchar_t* bad : {L"Local\\1/../x", L"Global\\1", L"Local\\", L"Local\\123456789012345678901",
                               L"Local\\12a", L"local\\1"}) {
        // Each bad name breaks the rule in one way: a path separator, another prefix, no digits,
        // 21 digits, a letter, or a lower-case prefix.
        EXPECT_EQ(code_of([&] { sync_helpers::open_event_for_sync(bad); }), 123)
            << string_conversion::wide_to_utf8(bad);
    }
    // A name held by something that is not an event.
    ASSERT_EQ(::mkdir((dir / "events").c_str(), 0700), 0);
    test_support::write_bytes(dir / "events/7", "");
    ASSERT_EQ(::mkdir((dir / "events/8").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir / "target").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "events/9").c_str()), 0);
    for (const wchar_t* other : {L"Local\\7", L"Local\\8", L"Local\\9"}) {
        // A regular file, a directory and a link to a FIFO each hold a name without being an
        // event, and each is refused with 6.
        EXPECT_EQ(code_of([&] { sync_helpers::open_event_object(other); }), 6) << string_conversion::wide_to_utf8(other);
    }
}

TEST_F(named_event_test, a_wait_only_handle_cannot_set_or_reset) {
    std::wstring name;
    const handle_holder event = sync_helpers::create_random_name_event(name, nullptr);
    // open_event_for_sync gives a handle that can wait on the event but cannot change its state.
    const handle_holder sync_only = sync_helpers::open_event_for_sync(name);
    EXPECT_EQ(code_of([&] { sync_helpers::set_event(sync_only); }), 5);
    EXPECT_EQ(code_of([&] { sync_helpers::reset_event(sync_only); }), 5);
    EXPECT_FALSE(sync_helpers::wait(sync_only.get(), 0));
    sync_helpers::set_event(event);
    // A set made through the creator's handle is seen through the wait-only handle.
    EXPECT_TRUE(sync_helpers::wait(sync_only.get(), 0));
}

// The other side of a named event is another process: a child opens the name and waits until
// this process sets it.
TEST_F(named_event_test, another_process_sees_the_set) {
    std::wstring name;
    const handle_holder event = sync_helpers::create_random_name_event(name, nullptr);
    int ready[2];
    // The pipe holds back the parent's set until the child has opened the name and can wait on it.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit code 10 means opening threw and 11 that the 30-second wait timed out; _exit skips
        // atexit handlers and static destructors in the forked copy.
        int code = 10;
        try {
            const handle_holder opened = sync_helpers::open_event_for_sync(name);
            (void)!::write(ready[1], "r", 1);
            code = sync_helpers::wait(opened.get(), 30000) ? 0 : 11;
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent closed its write end first, so if the child dies before writing, read returns 0
    // and the assertion fails instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    sync_helpers::set_event(event);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 means the child's wait saw the set.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(critical_section_test, is_reentrant_and_blocks_other_threads) {
    sync_helpers::critical_section section;
    // The section counts nested entries: two enters need two leaves before another thread can take
    // it.
    section.enter();
    section.enter();
    EXPECT_TRUE(section.held_by_current_thread());
    bool other_got_it = true;
    // While this thread holds the section, try_enter from another thread must fail.
    std::thread([&] { other_got_it = section.try_enter(); }).join();
    EXPECT_FALSE(other_got_it);
    section.leave();
    section.leave();
    EXPECT_FALSE(section.held_by_current_thread());
    std::thread([&] {
        other_got_it = section.try_enter();
        if (other_got_it) section.leave();
    }).join();
    EXPECT_TRUE(other_got_it);
}

// The FATAL line goes to the thread's log; the dying child prints what it captured from the
// terminate handler.
test_support::log_capture* dying_capture = nullptr;

// EXPECT_DEATH matches against stderr, so the terminate handler writes the captured log lines
// there and then aborts.
void print_capture_and_abort() {
    for (const auto& text : dying_capture->texts()) {
        std::fprintf(stderr, "%s\n", string_conversion::wide_to_utf8(text).c_str());
    }
    std::abort();
}

TEST(critical_section_death_test, destroying_a_held_section_ends_the_process) {
    // Held by another thread, and (which a try-enter check would miss) by the destroying thread.
    EXPECT_DEATH(
        {
            test_support::log_capture capture;
            dying_capture = &capture;
            std::set_terminate(print_capture_and_abort);
            auto* section = new sync_helpers::critical_section;
            std::atomic<bool> held{false};
            std::thread holder([&] {
                // The holder enters and sleeps for an hour, so the section is held when it is
                // deleted; the thread is detached because the child process dies first.
                section->enter();
                held = true;
                std::this_thread::sleep_for(std::chrono::hours(1));
            });
            holder.detach();
            while (!held) std::this_thread::yield();
            delete section;
        },
        "Attempt to delete a critical section while it was busy.");
    // The second case holds the section on the deleting thread itself.
    EXPECT_DEATH(
        {
            test_support::log_capture capture;
            dying_capture = &capture;
            std::set_terminate(print_capture_and_abort);
            auto* section = new sync_helpers::critical_section;
            section->enter();
            delete section;
        },
        "Attempt to delete a critical section while it was busy.");
    // A free section goes quietly.
    delete new sync_helpers::critical_section;
}

// Static flags guard initialisers that other static objects may call first: they must be usable
// before dynamic initialisation, so they have to be constant-initialised.
constinit sync_helpers::once_flag static_flag;

// The flag is used without a constructor having to run, and the second call must not run its
// function.
TEST(once_flag_test, a_static_flag_is_constant_initialised) {
    int runs = 0;
    sync_helpers::call_once(static_flag, [&] { ++runs; });
    sync_helpers::call_once(static_flag, [&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST(once_flag_test, runs_once_skips_nested_calls_and_retries_after_a_throw) {
    sync_helpers::once_flag flag;
    int runs = 0;
    // A throwing call leaves the flag not done, so a later call runs its function again.
    EXPECT_THROW(flag.call([&] {
        ++runs;
        throw std::runtime_error("first try fails");
    }),
                 std::runtime_error);
    EXPECT_FALSE(flag.done());

    std::atomic<int> nested_runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            sync_helpers::call_once(flag, [&] {
                ++runs;
                // Called from the thread that is running the initializer, the nested call returns
                // without running its function.
                flag.call([&] { ++nested_runs; });  // same thread, inside the initializer: nothing
            });
        });
    }
    for (auto& t : threads) t.join();
    // The failed first try plus one of the eight threads make two runs.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(nested_runs.load(), 0);
    EXPECT_TRUE(flag.done());
}

TEST(background_priority_test, scope_lowers_and_restores_the_thread) {
    // A new thread is used so the lowered priority never stays on the test's own thread.
    std::thread([] {
        const platform::thread_mode before = platform::current_thread_mode();
        {
            sync_helpers::scoped_thread_background_priority background;
            const platform::thread_mode inside = platform::current_thread_mode();
            EXPECT_EQ(inside.policy, SCHED_IDLE);
            EXPECT_EQ(inside.io_priority >> 13, 3);  // the idle I/O class
        }
        const platform::thread_mode after = platform::current_thread_mode();
        // The I/O priority must return to the value it had before the scope.
        EXPECT_EQ(after.io_priority, before.io_priority);
        // Leaving the idle class needs privilege (or RLIMIT_NICE); without it the thread stays.
        if (::geteuid() == 0) {
            EXPECT_EQ(after.policy, before.policy);
        }
    }).join();
}

}  // namespace
