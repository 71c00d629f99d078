/*
 * Tests the audit log end to end: events and alerts go first to a fake event library loaded by
 * path, then to a system log socket read by a datagram listener, and last to the developer log and
 * optionally standard error. The fixture supplies the fake library's record of calls through
 * calls(), the socket path, a scratch directory and the audit level written by write_registry.
 * Each test initializes the log, writes items, then uninitializes it before checking anything,
 * because the items are written on a separate thread and uninitialization is what drains them.
 */
#include "audit_log/audit_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <set>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit_log/audit_arguments.h"
#include "audit_log/details/logging_strategy.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "localization/message_catalogue.h"
#include "logger/message.h"
#include "persistence_lib/critical_error.h"
#include "support/datagram_listener.h"
#include "support/error_code.h"
#include "audit_fixture.h"

namespace {

using audit_log::details::raise_alert;
using audit_log::details::reposition_arguments;
using audit_log::details::write_event_message;
using audit_test::joined;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The event source name; the fake library records it as the second field of each "register" line.
const std::wstring source = L"Basewellsvc";

class audit_log_test : public audit_test::audit_fixture {
protected:
    // Runs after the fixture's own setup so that every test starts with the fake library and the
    // test message catalogue in place.
    void SetUp() override {
        audit_fixture::SetUp();
        audit_log::details::set_event_library_name_for_tests(ULVO_FAKE_EVENT_LIBRARY);
        localization::set_catalogue_path_provider([] { return std::string(ULVO_MESSAGE_CATALOGUE); });
    }

    // When a test fails, the captured developer-log messages are printed to help diagnose it. The
    // catalogue provider is reset only after the fixture has torn down.
    void TearDown() override {
        if (HasFailure()) {
            for (const audit_test::logged& m : log.messages()) std::cerr << string_conversion::wide_to_utf8(m.text) << "\n";
        }
        audit_fixture::TearDown();
        localization::set_catalogue_path_provider(nullptr);
    }

    // The developer log's lines for audit items (the last hope).
    std::vector<std::wstring> last_hope_lines() const {
        // The developer log appends "\nAccount: " to each audit item it takes, so that marker
        // picks out those items from other trace messages.
        std::vector<std::wstring> found;
        for (const audit_test::logged& m : log.messages()) {
            if (m.text.find(L"\nAccount: ") != std::wstring::npos) found.push_back(m.text);
        }
        return found;
    }

    // Points the audit log at a library that does not exist.
    void without_library() const { audit_log::details::set_event_library_name_for_tests(dir / "missing.so"); }

    // Captures messages from every thread, which is needed because the queue's writer thread
    // produces most of them.
    audit_test::all_threads_log log;
};

// Converted to UTF-8 because the fake library records SIDs as UTF-8.
std::string process_sid() { return string_conversion::wide_to_utf8(security::get_current_process_sid()); }

// A write line holds type, category, id, SID, string count, data size, data marker and the
// strings. reposition_arguments spreads {a, b, Grüße} into the 8 slots id 0x0202012E uses: slots
// 1, 2 and 7, with empty strings elsewhere.
TEST_F(audit_log_test, the_library_receives_events_and_alerts_with_their_ids_types_and_strings) {
    test_support::datagram_listener syslog(socket_path());
    audit_log::initialize_audit_logging(source);
    write_event_message(0x0202012E, true, L"S-1-5-18", reposition_arguments({L"a", L"b", L"Grüße 😀"}, 0x0202012E));
    write_event_message(0xC2020131, true, L"S-1-5-32-544", reposition_arguments({L"failed"}, 0xC2020131));
    raise_alert(0xC1000083, 7, true, L"S-1-5-18", reposition_arguments({L"x", L"y", L"z"}, 0xC1000083));
    audit_log::raise_critical_error(3, L"S-1-5-18", L"File not found: /usr/lib/ulvo/ulvo_messages.xml");
    audit_log::uninitialize_audit_logging();

    // The order of calls is load and register at initialization, the items in the order they were
    // written, then deregister and unload at uninitialization.
    EXPECT_THAT(calls(),
                ElementsAre("load", "register\tAV\tBasewellsvc",
                            joined({"write", "8", "1", "0x0202012E", "S-1-5-18", "8", "0", "null", "", "a", "b", "",
                                    "", "", "", "Grüße 😀"}),
                            // An event's type follows the severity alone; the library sees an error.
                            joined({"write", "1", "1", "0xC2020131", "S-1-5-32-544", "6", "0", "null", "", "", "",
                                    "", "", "failed"}),
                            joined({"alert", "7", "S-1-5-18", "16", "1", "0xC1000083", "9", "0", "null", "", "x",
                                    "y", "", "", "", "", "", "z"}),
                            // The critical error goes without a session id.
                            joined({"alert", "-2", "S-1-5-18", "16", "1", "0xC1000093", "6", "0", "null", "", "", "",
                                    "", "", "File not found: /usr/lib/ulvo/ulvo_messages.xml"}),
                            "deregister", "unload"));
    // The library accepted every item, so neither the system log nor the developer log received
    // any of them.
    EXPECT_THAT(syslog.drain(), IsEmpty());
    EXPECT_THAT(last_hope_lines(), IsEmpty());
    // Each item is also traced once in the developer log, whichever sink takes it.
    EXPECT_THAT(log.starting_with(L"Write event message with id 0x0202012E, params:"), testing::SizeIs(1));
    EXPECT_THAT(log.starting_with(L"Raising alert for message with id 0xC1000093, params:"), testing::SizeIs(1));
}

// Only one write reaches the library, so the five calls are load, register, write, deregister and
// unload.
TEST_F(audit_log_test, an_empty_sid_stands_for_the_process_user_and_a_bad_one_falls_through) {
    test_support::datagram_listener syslog(socket_path());
    audit_log::initialize_audit_logging(source);
    write_event_message(0x4202012C, false, L"", {});
    write_event_message(0x4202012D, false, L"not a sid", {});
    audit_log::uninitialize_audit_logging();

    const std::vector<std::string> recorded = calls();
    ASSERT_EQ(recorded.size(), 5u);
    // The empty SID was replaced by the process's own SID before the call.
    EXPECT_EQ(recorded[2], joined({"write", "4", "1", "0x4202012C", process_sid(), "0", "0", "null"}));
    // The bad SID text is refused before the library is called; the system log takes the event.
    const std::optional<std::string> record = syslog.receive();
    ASSERT_TRUE(record);
    EXPECT_THAT(*record, testing::EndsWith(": The update service stopped. [0x4202012D]"));
    EXPECT_THAT(log.starting_with(L"An error occurred during executing logging strategy: "), testing::SizeIs(1));
}

// Without the library, the system log receives the catalogue's formatted sentence and the id in
// brackets instead of the raw strings.
TEST_F(audit_log_test, without_the_library_the_system_log_takes_the_same_ids_and_strings) {
    without_library();
    test_support::datagram_listener syslog(socket_path());
    audit_log::initialize_audit_logging(source);
    write_event_message(0xC2020135, true, L"S-1-5-18", reposition_arguments({L"-c:new_update_job", L"refused"}, 0xC2020135));
    write_event_message(0xC2020131, false, L"S-1-5-18", reposition_arguments({L"plain error"}, 0xC2020131));
    audit_log::raise_critical_error(3, L"S-1-5-18", L"File not found: x");
    audit_log::uninitialize_audit_logging();

    std::vector<std::string> bodies;
    // The reader sees the catalogue's sentence; the severity says audit failure, error, error
    // (an alert is written as a plain event).
    std::vector<std::string> priorities;
    // The priority is the text up to and including '>', and the body starts after the "]: " that
    // ends the tag. For example, "<11>...[12]: text" splits into "<11>" and "text". Priority 11 is
    // the user facility (1 × 8) plus severity 3, error.
    for (const std::string& record : syslog.drain()) {
        priorities.push_back(record.substr(0, record.find('>') + 1));
        bodies.push_back(record.substr(record.find("]: ") + 3));
    }
    EXPECT_THAT(priorities, ElementsAre("<11>", "<11>", "<11>"));
    EXPECT_THAT(bodies, ElementsAre("The command '-c:new_update_job' could not reach the update service: refused [0xC2020135]",
                                    "Critical error of the update service: plain error [0xC2020131]",
                                    "Critical error: File not found: x [0xC1000093]"));
    // The library was never loaded, so the fake recorded nothing at all.
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(log.starting_with(L"An error occurred during populating logging strategies: "), testing::SizeIs(1));
    EXPECT_THAT(last_hope_lines(), IsEmpty());
}

// With level 7 and the system log switched off, and no library, every item reaches the developer
// log. S-1-5-18 is shown as "root (uid 0)" and an empty SID as the process's own account.
TEST_F(audit_log_test, the_developer_log_is_the_last_hope) {
    without_library();
    write_registry(7, false);
    audit_log::initialize_audit_logging(source);
    write_event_message(0xC2020135, true, L"S-1-5-18", reposition_arguments({L"a", L"b"}, 0xC2020135));
    raise_alert(0x4202012C, 1, true, L"", {});
    // A string from outside cannot forge a record of its own.
    raise_alert(0xC2020131, 1, true, L"",
                reposition_arguments({L"alias\n[INFO] forged\r\u0085x\u2028\x7F\\n\"q\" Grüße"}, 0xC2020131));
    // An id the catalogue lacks still shows its strings, in their positions.
    write_event_message(0x4202FFFF, false, L"S-1-5-18", {L"", L"a\nb", L"c \"d\""});
    audit_log::uninitialize_audit_logging();

    // The account in this system's words; an empty SID is the process's own account.
    const std::wstring own = security::describe_account(L"");
    EXPECT_THAT(own, testing::Not(testing::StartsWith(L"SID ")));
    EXPECT_THAT(last_hope_lines(),
                ElementsAre(L"The command 'a' could not reach the update service: b [0xC2020135]\nAccount: root (uid 0)",
                            L"The update service started. [0x4202012C]\nAccount: " + own,
                            L"Critical error of the update service: alias\\n[INFO] forged\\r"
                            L"\\u0085x\\u2028\\x7F\\n\"q\" Grüße [0xC2020131]\nAccount: " + own,
                            L"\"\" \"a\\nb\" \"c \\\"d\\\"\" [0x4202FFFF]\nAccount: root (uid 0)"));
    // Two errors are logged: one because the library is missing and one because the system log is
    // switched off.
    EXPECT_THAT(log.starting_with(L"An error occurred during populating logging strategies: "), testing::SizeIs(2));
}

// The service's fallback: what no system log takes goes to standard error as well, one line per
// event, filtered by the audit level as the system log filters; what the system log takes does not.
TEST_F(audit_log_test, with_the_standard_error_fallback_only_what_the_system_log_misses_goes_there) {
    // Standard error is redirected to a file by duplicating the original descriptor and putting
    // the file in its place; the saved descriptor restores it after the second run.
    without_library();
    const std::string captured = dir / "stderr";
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    {
        test_support::datagram_listener syslog(socket_path());
        audit_log::initialize_audit_logging(source, audit_log::unsent_events::developer_log_and_standard_error);
        // In this first run the system log takes the event, so nothing goes to standard error.
        write_event_message(0x4202012C, false, L"", {});
        audit_log::uninitialize_audit_logging();
        EXPECT_EQ(syslog.drain().size(), 1u);
    }
    write_registry(1, false);  // errors only, and no system log
    audit_log::initialize_audit_logging(source, audit_log::unsent_events::developer_log_and_standard_error);
    // At level 1 this information event is kept out of standard error, while the developer log
    // still takes all three items, hence the count of 3 below.
    write_event_message(0x4202012C, false, L"", {});
    write_event_message(0xC2020135, true, L"", reposition_arguments({L"a", L"b"}, 0xC2020135));
    raise_alert(0xC2020131, 1, true, L"", reposition_arguments({L"x\ny"}, 0xC2020131));
    audit_log::uninitialize_audit_logging();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The line feed in "x\ny" is written as a backslash and n, so each event stays on one line.
    EXPECT_EQ(test_support::read_bytes(captured),
              "The command 'a' could not reach the update service: b [0xC2020135]\n"
              "Critical error of the update service: x\\ny [0xC2020131]\n");
    EXPECT_THAT(last_hope_lines(), testing::SizeIs(3));
}

// The listener is not read until the end, so the socket's queue fills up. Events the system log
// can no longer take go to the developer log, and together the two logs must account for all 300
// events.
TEST_F(audit_log_test, a_system_log_that_stops_reading_passes_its_events_on_without_blocking) {
    without_library();
    test_support::datagram_listener syslog(socket_path());  // read only at the end
    audit_log::initialize_audit_logging(source);
    constexpr std::size_t events = 300;  // far more than the socket's queue takes
    for (std::size_t i = 0; i < events; ++i) {
        write_event_message(0x4202012C, false, L"S-1-5-18", {std::wstring(2000, L'x')});
    }
    // Uninitialization runs on another thread so that a writer blocked on the socket shows up as a
    // timeout instead of hanging the test.
    auto done = std::async(std::launch::async, [] { audit_log::uninitialize_audit_logging(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the writer waits for a reader";
    std::size_t in_syslog = 0;
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) in_syslog += syslog.drain().size();
    in_syslog += syslog.drain().size();
    const std::size_t in_developer_log = last_hope_lines().size();
    EXPECT_GT(in_syslog, 0u);
    EXPECT_GT(in_developer_log, 0u);
    EXPECT_EQ(in_syslog + in_developer_log, events);
}

// The first item stalls the writer, and max + 4 more are pushed after it. Of the max + 5 items,
// the stalled one and max − 1 others run and 5 are dropped. The drop count is logged once, after
// the queue drains.
TEST_F(audit_log_test, a_full_queue_drops_items_and_counts_them_once_drained) {
    without_library();
    audit_log::initialize_audit_logging(source);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> ran{0};
    // The writer stalls on the first item, as on a sink that never answers.
    audit_log::details::push_item_to_logging_queue([released] { released.wait(); });
    for (std::size_t i = 0; i < audit_log::details::max_queued_audit_items + 4; ++i) {
        audit_log::details::push_item_to_logging_queue([&ran] { ++ran; });
    }
    release.set_value();
    audit_log::uninitialize_audit_logging();
    EXPECT_EQ(ran.load(), audit_log::details::max_queued_audit_items - 1);
    EXPECT_THAT(log.starting_with(L"The audit queue was full: "),
                ElementsAre(L"The audit queue was full: 5 items were dropped."));
}

// Both the library strategy and the system log refuse an empty source name with the same error,
// which gives the two lines below. Only the developer log is left.
TEST_F(audit_log_test, an_empty_source_name_leaves_only_the_last_hope) {
    test_support::datagram_listener syslog(socket_path());
    audit_log::initialize_audit_logging(L"");
    write_event_message(0x4202012C, false, L"", {});
    audit_log::uninitialize_audit_logging();

    EXPECT_THAT(log.starting_with(L"An error occurred during populating logging strategies: Event source name is empty."),
                testing::SizeIs(2));
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(syslog.drain(), IsEmpty());
    EXPECT_THAT(last_hope_lines(), testing::SizeIs(1));
}

// A library that cannot serve is unloaded again (or, failing one item, passes it on).
TEST_F(audit_log_test, a_library_that_fails_is_left_for_the_system_log) {
    struct row {
        const char* library;
        const char* mode;
        std::vector<std::string> calls;
        std::wstring debug_prefix;
        std::wstring debug_part;
    };
    const std::vector<row> rows = {
        {ULVO_FAKE_EVENT_LIBRARY_INCOMPLETE, "", {"load", "unload"},
         L"Failed to initialize TV event API:\nTvRegisterEventSourceEx: 0x", L"\nTvNotifyStateChanged: 0x0\n"},
        {ULVO_FAKE_EVENT_LIBRARY, "fail_register", {"load", "register\tAV\tBasewellsvc", "unload"},
         L"An error occurred during populating logging strategies: ", L"TvRegisterEventSourceEx"},
        {ULVO_FAKE_EVENT_LIBRARY, "fail_write",
         {"load", "register\tAV\tBasewellsvc", joined({"write", "4", "1", "0x4202012C", "S-1-5-18", "0", "0", "null"}),
          "deregister", "unload"},
         L"An error occurred during executing logging strategy: ", L"TvWriteEvent"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.library) + " " + r.mode);
        // The record file and the captured log are reset for each row, so calls() and the messages
        // reflect only that row.
        std::remove(record_path().c_str());
        log.clear();
        audit_log::details::set_event_library_name_for_tests(r.library);
        ::setenv("ULVO_FAKE_EVENT_MODE", r.mode, 1);
        test_support::datagram_listener syslog(socket_path());

        audit_log::initialize_audit_logging(source);
        const std::vector<std::string> after_initialization = calls();
        write_event_message(0x4202012C, false, L"S-1-5-18", {});
        audit_log::uninitialize_audit_logging();

        EXPECT_EQ(calls(), r.calls);
        // Rows with at most three calls end before any write, so the library must already have
        // been unloaded during initialization.
        if (r.calls.size() <= 3) {
            EXPECT_EQ(after_initialization, r.calls) << "not unloaded at once";
        }
        // With RTLD_NOLOAD, dlopen returns null when the library is not already loaded, so a null
        // result shows that it was unloaded.
        EXPECT_EQ(::dlopen(r.library, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
        const auto lines = log.starting_with(r.debug_prefix);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr(r.debug_part));
        const std::optional<std::string> record = syslog.receive();
        ASSERT_TRUE(record);
        EXPECT_THAT(*record, testing::EndsWith("]: The update service started. [0x4202012C]"));
    }
}

// At level 2 the library strategy filters out the information event and writes the audit success.
// The alert bypasses the library's filter, so the library sees six calls.
TEST_F(audit_log_test, an_event_filtered_by_the_audit_level_goes_nowhere) {
    write_registry(2);
    test_support::datagram_listener syslog(socket_path());
    audit_log::initialize_audit_logging(source);
    write_event_message(0x4202012C, false, L"S-1-5-18", {});     // information: filtered
    write_event_message(0x02020133, true, L"S-1-5-18", {});      // audit success: written
    audit_log::raise_critical_error(3, L"S-1-5-18", L"broken");  // alerts are never filtered by the library
    audit_log::uninitialize_audit_logging();

    const std::vector<std::string> recorded = calls();
    ASSERT_EQ(recorded.size(), 6u);
    EXPECT_THAT(recorded[2], StartsWith("write\t8\t1\t0x02020133\t"));
    EXPECT_THAT(recorded[3], StartsWith("alert\t-2\tS-1-5-18\t16\t1\t0xC1000093\t"));
    EXPECT_THAT(syslog.drain(), IsEmpty());
    EXPECT_THAT(last_hope_lines(), IsEmpty());
    // The skip message gives the level, the message id in decimal and the event type.
    EXPECT_THAT(log.starting_with(L"Writing to audit log will be skipped. Details: "),
                ElementsAre(L"Writing to audit log will be skipped. Details: _audit_level = 2, message_id = " +
                            std::to_wstring(0x4202012Cu) + L", event_type = 4"));

    // The system log filters alerts like events, by the level it read when it was set up.
    without_library();
    audit_log::initialize_audit_logging(source);
    write_registry(7);
    audit_log::raise_critical_error(3, L"S-1-5-18", L"broken");
    write_event_message(0x02020133, true, L"S-1-5-18", {});
    audit_log::uninitialize_audit_logging();
    const std::vector<std::string> records = syslog.drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], testing::AllOf(StartsWith("<13>"), testing::EndsWith(": The anti-virus bases are up to date. [0x02020133]")));
    EXPECT_THAT(last_hope_lines(), IsEmpty());
}

// Level 4 is written after initialization. The library strategy reads it again per event, so the
// audit success is filtered and the information event is written.
TEST_F(audit_log_test, the_library_reads_the_level_again_for_each_event) {
    audit_log::initialize_audit_logging(source);
    write_registry(4);
    write_event_message(0x02020133, true, L"S-1-5-18", {});
    write_event_message(0x4202012C, false, L"S-1-5-18", {});
    audit_log::uninitialize_audit_logging();
    const std::vector<std::string> recorded = calls();
    ASSERT_EQ(recorded.size(), 5u);
    EXPECT_THAT(recorded[2], StartsWith("write\t4\t1\t0x4202012C\t"));
}

TEST_F(audit_log_test, lifecycle_texts_and_items_outside_it) {
    // Writing and uninitializing before any initialization each log their own message and do
    // nothing else.
    write_event_message(0x4202012C, false, L"", {});
    EXPECT_THAT(log.starting_with(L"Audit log is not initialized."), testing::SizeIs(1));
    audit_log::uninitialize_audit_logging();
    EXPECT_THAT(log.starting_with(L"Audit logging is not initialized."), testing::SizeIs(1));

    audit_log::initialize_audit_logging(source);
    audit_log::initialize_audit_logging(source);
    EXPECT_THAT(log.starting_with(L"Audit logging has been initialized already."), testing::SizeIs(1));
    audit_log::uninitialize_audit_logging();
    // After uninitialization, writes are refused again, which brings the message count to two.
    write_event_message(0x4202012D, false, L"", {});
    EXPECT_THAT(log.starting_with(L"Audit log is not initialized."), testing::SizeIs(2));

    // A new initialization builds everything anew.
    audit_log::initialize_audit_logging(source);
    write_event_message(0x42020139, false, L"S-1-5-18", {});
    audit_log::uninitialize_audit_logging();
    EXPECT_THAT(calls(), ElementsAre("load", "register\tAV\tBasewellsvc", "deregister", "unload", "load",
                                     "register\tAV\tBasewellsvc", StartsWith("write\t4\t1\t0x42020139\t"),
                                     "deregister", "unload"));
    // test_support::code_of captures the code reported by raise_critical_error called with a list
    // of strings and an empty SID; 5120 is expected.
    EXPECT_EQ(test_support::code_of([] { audit_log::raise_critical_error(0, L"", std::vector<std::wstring>{L"a", L"b"}); }),
              5120);
}

// A library that takes its time never holds up a caller; the writer keeps the callers' order.
TEST_F(audit_log_test, callers_never_wait_for_a_slow_library_and_order_is_kept) {
    const std::string gate = dir / "gate";
    ::setenv("ULVO_FAKE_EVENT_GATE", gate.c_str(), 1);
    audit_log::initialize_audit_logging(source);
    constexpr int count = 300;
    for (int i = 0; i < count; ++i) write_event_message(0xC2020131, true, L"S-1-5-18", {std::to_wstring(i)});
    // Every call returned while the library still holds the first event.
    EXPECT_THAT(calls(), ElementsAre("load", "register\tAV\tBasewellsvc"));

    test_support::write_bytes(gate, "");
    audit_log::uninitialize_audit_logging();
    const std::vector<std::string> recorded = calls();
    ASSERT_EQ(recorded.size(), count + 4u);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(recorded[2 + i], joined({"write", "1", "1", "0xC2020131", "S-1-5-18", "1", "0", "null", std::to_string(i)}));
    }
}

// Uninitialization refuses new items at once but writes every item queued before it.
TEST_F(audit_log_test, uninitializing_with_a_full_queue_writes_it_and_refuses_what_comes_after) {
    const std::string gate = dir / "gate";
    ::setenv("ULVO_FAKE_EVENT_GATE", gate.c_str(), 1);
    audit_log::initialize_audit_logging(source);
    for (int i = 0; i < 100; ++i) write_event_message(0x4202012C, false, L"S-1-5-18", {std::to_wstring(i)});

    std::thread stopper([] { audit_log::uninitialize_audit_logging(); });
    // The queue's release (which waits for the library) begins only once new items are refused.
    const auto draining = [&] {
        return !log.starting_with(L"---> audit_log::details::async_items_processor::~async_items_processor").empty();
    };
    // The 60-second deadline makes a missing trace fail the test instead of hanging it. The gate
    // is opened in either case so that the stopper can finish.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!draining() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool began = draining();
    if (began) write_event_message(0x4202012C, false, L"S-1-5-18", {L"too late"});
    test_support::write_bytes(gate, "");
    // The thread is joined before the assertion, since a failed ASSERT returns from the test and
    // destroying a joinable std::thread calls std::terminate.
    stopper.join();
    ASSERT_TRUE(began);

    const std::vector<std::string> recorded = calls();
    ASSERT_EQ(recorded.size(), 104u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(recorded[2 + i], joined({"write", "4", "1", "0x4202012C", "S-1-5-18", "1", "0", "null", std::to_string(i)}));
    }
    EXPECT_EQ(recorded[102], "deregister");
    EXPECT_THAT(log.starting_with(L"Audit log is not initialized."), testing::SizeIs(1));
}

// Callers on several threads while the audit log is set up and torn down again and again: nothing
// crashes, and every event is written whole and at most once.
TEST_F(audit_log_test, initialization_races_callers_safely) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([t, &stop] {
            for (int i = 0; !stop.load(); ++i) {
                write_event_message(0x4202012C, false, L"S-1-5-18", {std::to_wstring(t), std::to_wstring(i)});
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        audit_log::initialize_audit_logging(source);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        audit_log::uninitialize_audit_logging();
    }
    stop = true;
    for (std::thread& caller : callers) caller.join();

    std::set<std::string> events;
    for (const std::string& line : calls()) {
        // rfind with position 0 is a prefix test, which keeps only the "write" lines.
        if (line.rfind("write\t", 0) != 0) continue;
        EXPECT_THAT(line, testing::MatchesRegex("write\t4\t1\t0x4202012C\tS-1-5-18\t2\t0\tnull\t[0-3]\t[0-9]+"));
        EXPECT_TRUE(events.insert(line).second) << "written twice: " << line;
    }
    EXPECT_FALSE(events.empty());
}

// The store's critical error becomes the critical error alert, with session -2 and the process's
// SID.
TEST_F(audit_log_test, the_stores_critical_error_becomes_the_critical_error_alert) {
    audit_log::initialize_audit_logging(source);
    persistence::details::raise_critical_error(L"Release savepoint error: disk I/O error");
    audit_log::uninitialize_audit_logging();
    EXPECT_THAT(calls(), Contains(joined({"alert", "-2", process_sid(), "16", "1", "0xC1000093", "6", "0", "null", "", "",
                                          "", "", "", "Release savepoint error: disk I/O error"})));
}

TEST_F(audit_log_test, notifications_reach_the_library_and_the_developer_log_only) {
    {
        // The strategy is built directly, and its scope ends before the check so that deregister
        // and unload are recorded. The library takes a 32-bit code, so 0x100000005 is recorded as
        // 5.
        audit_log::details::normal_logging_strategy normal(source, ULVO_FAKE_EVENT_LIBRARY);
        normal.notify_state_changed(L"running");
        normal.notify_config_changed(L"Grüße");
        normal.notify_command_completed(L"key", 0x100000005ULL);
    }
    EXPECT_THAT(calls(), ElementsAre("load", "register\tAV\tBasewellsvc", "state\trunning", "config\tGrüße",
                                     "command\tkey\t5", "deregister", "unload"));

    test_support::datagram_listener syslog(socket_path());
    audit_log::details::degraded_logging_strategy degraded(source);
    // The system-log strategy rejects each kind of notification with its own code.
    EXPECT_EQ(test_support::code_of([&] { degraded.notify_state_changed(L"x"); }), 5114);
    EXPECT_EQ(test_support::code_of([&] { degraded.notify_config_changed(L"x"); }), 5115);
    EXPECT_EQ(test_support::code_of([&] { degraded.notify_command_completed(L"x", 1); }), 5481);

    // The developer log writes notifications as plain text, drops the ": " when the text is empty,
    // and shows the command code in full (4294967301).
    audit_log::details::last_hope_logging_strategy last_hope;
    last_hope.notify_state_changed(L"running");
    last_hope.notify_state_changed(L"");
    last_hope.notify_config_changed(L"changed");
    last_hope.notify_config_changed(L"");
    last_hope.notify_command_completed(L"key", 0x100000005ULL);
    const auto texts = log.messages();
    std::vector<std::wstring> info;
    for (const audit_test::logged& m : texts) {
        if (m.text.rfind(L"State changed", 0) == 0 || m.text.rfind(L"Config changed", 0) == 0 ||
            m.text.rfind(L"Command with key", 0) == 0) {
            info.push_back(m.text);
        }
    }
    EXPECT_THAT(info, ElementsAre(L"State changed notification: running", L"State changed notification",
                                  L"Config changed notification: changed", L"Config changed notification",
                                  L"Command with key key completed with code 4294967301"));
}

}  // namespace
