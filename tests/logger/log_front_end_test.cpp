/*
 * Checks the logger's front end inside one process: the fixed form of a message line, time and
 * elapsed texts, level names, the streaming statement, scope tracing, exception descriptions, and
 * how lines are routed to the history and developer-log hooks. Most cases read back what reached a
 * log_capture. The routing cases install their own hooks instead, which write into vectors through
 * file-level pointers set just before the calls, and they clear the hooks again before those
 * vectors go out of scope. The hook sinks keep only lines from the calling thread, because other
 * threads may log at the same time.
 */
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/date_helpers.h"
#include "error_lib/application_exception.h"
#include "logger/backend_hooks.h"
#include "logger/cpplogger.h"
#include "logger/message.h"
#include "support/log_capture.h"

using common::app_error;

namespace {

using test_support::log_capture;
using testing::ElementsAre;
using testing::StartsWith;

// Times are counted in 100 ns ticks, so one day is 86400 × 10,000,000 ticks. Adding 9,999,999
// ticks, just under a second, still prints 00:00:00, which shows that the fraction is cut off.
TEST(message_format, line_form_table) {
    // TZ is pinned to UTC by the test main; 86400 s after the epoch.
    const std::int64_t day = 86400LL * 10'000'000;
    // Each depth step indents the text by four spaces after the level name, so depth 2 gives one
    // space plus eight. Levels outside the named range, here 7 and -1, print as UNKNOWN, and
    // show_tid false drops the thread id.
    struct row {
        int level;
        int depth;
        bool show_tid;
        std::wstring text;
        std::wstring expected;
    };
    const row rows[] = {
        {2, 0, true, L"hello", L"1970/01/02 00:00:00 4212 INFO hello"},
        {2, 1, true, L"hello", L"1970/01/02 00:00:00 4212 INFO     hello"},
        {3, 2, false, L"x", L"1970/01/02 00:00:00 WARN         x"},
        {7, 0, false, L"x", L"1970/01/02 00:00:00 UNKNOWN x"},
        {-1, 0, false, L"x", L"1970/01/02 00:00:00 UNKNOWN x"},
        {0, 0, false, L"x", L"1970/01/02 00:00:00 TRACE x"},
        {5, 0, false, L"x", L"1970/01/02 00:00:00 FATAL x"},
    };
    for (const auto& r : rows) {
        const cpplogger::message m(r.level, r.depth, r.text, 4212, day + 9'999'999);
        EXPECT_EQ(m.format(r.show_tid, true), r.expected);
    }
}

TEST(message_format, continuation_lines) {
    // With the second argument true, each line after a newline is indented by the width of the
    // prefix (27 characters here), including the empty line after a trailing newline. With false,
    // the text is left as written.
    const cpplogger::message m(2, 0, L"a\nb\n", 7, 0);
    const std::wstring prefix = L"1970/01/01 00:00:00 7 INFO ";
    EXPECT_EQ(m.format(true, true), prefix + L"a\n" + std::wstring(prefix.size(), L' ') + L"b\n" +
                                        std::wstring(prefix.size(), L' '));
    EXPECT_EQ(m.format(true, false), prefix + L"a\nb\n");
}

TEST(date_helpers, time_outside_local_time_gives_empty_text) {
    // LLONG_MAX ticks lie beyond what local time can hold, so the expected result is empty text
    // rather than an exception.
    EXPECT_EQ(date_helpers::format_time(LLONG_MAX, "%Y"), "");
}

TEST(date_helpers, format_time) {
    EXPECT_EQ(date_helpers::format_time(0, "%Y/%m/%d %H:%M:%S"), "1970/01/01 00:00:00");
    EXPECT_EQ(date_helpers::format_time(0, ""), "");
    // The capture is opened before the throw because the exception also writes one line starting
    // with EXCEPTION, which is counted below.
    log_capture capture;
    try {
        date_helpers::format_time(0, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code(), common::make_error_code(app_error::null_format_string));
    }
    EXPECT_EQ(capture.texts_starting_with(L"EXCEPTION").size(), 1u);
}

TEST(levels, names_both_ways) {
    EXPECT_EQ(cpplogger::level_name(4), L"ERROR");
    EXPECT_EQ(cpplogger::level_name(6), L"UNKNOWN");
    EXPECT_EQ(cpplogger::level_value(L"DEBUG"), 1);
    EXPECT_EQ(cpplogger::level_value(L"UNKNOWN"), -1);
    // Name lookup is case-sensitive: lowercase text gives no value, while the literal name UNKNOWN
    // maps back to -1.
    EXPECT_EQ(cpplogger::level_value(L"debug"), std::nullopt);
}

TEST(elapsed_text, boundaries) {
    // Inputs are 100 ns ticks, so 999 × 10 is 999 µs. Units are cut off, not rounded: 19,990 ticks
    // is 1.999 ms and shows as 1 ms, and 599,000,000 ticks is 59.9 s and shows as 59 sec. Minutes
    // are never folded into hours, so 3725 s is 62 min, 5 sec, and -50 ticks keeps its sign as -5
    // microsec.
    const std::pair<std::int64_t, std::wstring> rows[] = {
        {999 * 10, L"999 microsec"},
        {1000 * 10, L"1 ms"},
        {1999 * 10, L"1 ms"},
        {999'999 * 10, L"999 ms"},
        {10'000'000, L"1 sec"},
        {599'000'000, L"59 sec"},
        {600'000'000, L"1 min, 0 sec"},
        {3725LL * 10'000'000, L"62 min, 5 sec"},
        {-50, L"-5 microsec"},
    };
    for (const auto& [elapsed, expected] : rows) {
        EXPECT_EQ(cpplogger::details::format_elapsed(elapsed), expected) << elapsed;
        // A history that keeps a trace's parts makes the same text, and counts its length alike.
        const cpplogger::details::trace_parts exit{"ns::f", "", elapsed, true, false};
        std::string line;
        cpplogger::details::append_trace_line(exit, line);
        EXPECT_EQ(line, "<--- ns::f, elapsed: " + std::string(expected.begin(), expected.end()));
        EXPECT_EQ(cpplogger::details::trace_line_length(exit), line.size()) << elapsed;
    }
    // Source lines of one, two, five and ten digits check that the counted length matches the
    // digits actually written. The set last flag gives the exc> form in place of an entry arrow.
    for (const int source_line : {0, 9, 10, 12345, INT_MAX}) {
        const cpplogger::details::trace_parts entry{"ns::f", "src/x.cpp", source_line, false, true};
        std::string line;
        cpplogger::details::append_trace_line(entry, line);
        EXPECT_EQ(line, "exc> ns::f, file: src/x.cpp, line: " + std::to_string(source_line));
        EXPECT_EQ(cpplogger::details::trace_line_length(entry), line.size()) << source_line;
    }
}

TEST(log_record, statements) {
    log_capture capture;
    { cpplogger::log_record record(2); }
    // Narrow text is read as UTF-8, std::string pieces are accepted too, and a manipulator such as
    // std::hex applies within its own statement.
    ULVO_LOG(warn) << L"wide " << 42 << ' ' << "narrow \xd0\x96" << std::string(" std") << std::hex << 255;
    ULVO_LOG(info) << 1.5;  // formatting state does not leak from the statement before
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].level, 3);
    EXPECT_EQ(messages[0].text, L"wide 42 narrow \u0416 stdff");
    EXPECT_EQ(messages[1].text, L"1.5");
}

TEST(log_record, invalid_utf8_throws_at_the_statement_and_writes_nothing) {
    log_capture capture;
    // The bad bytes raise std::range_error while the statement is still being built, so even the
    // wide part streamed before them is never written.
    EXPECT_THROW(ULVO_LOG(info) << L"before " << "\xc3\x28", std::range_error);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(log_record, nested_statements_keep_their_own_text) {
    log_capture capture;
    const auto inner = [] {
        ULVO_LOG(debug) << L"inner";
        return 7;
    };
    // inner() runs while the outer statement is still being built, yet its line is written first
    // and none of the outer text gets mixed into it.
    ULVO_LOG(info) << L"outer " << inner();
    EXPECT_THAT(capture.texts(), ElementsAre(L"inner", L"outer 7"));
}

void traced_leaf() { ULVO_TRACE_SCOPE("ns::leaf"); }

void traced_outer() {
    ULVO_TRACE_SCOPE("ns::outer");
    ULVO_LOG(info) << L"body";
    traced_leaf();
}

TEST(scope_tracer, entry_exit_and_depths) {
    log_capture capture;
    // Depths are checked against the value read here, not against zero.
    const int depth = cpplogger::details::call_depth();
    traced_outer();
    EXPECT_EQ(cpplogger::details::call_depth(), depth);
    const auto messages = capture.messages();
    // Five lines are expected: an entry and an exit for each of the two scopes, plus the body
    // line. Trace lines are written at level 1 and at the depth outside their own scope, while the
    // body sits one level deeper.
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_THAT(messages[0].text, StartsWith(L"---> ns::outer, file: tests/logger/log_front_end_test.cpp, line: "));
    EXPECT_THAT(messages[1].text, L"body");
    EXPECT_THAT(messages[2].text, StartsWith(L"---> ns::leaf, file: "));
    EXPECT_THAT(messages[3].text, StartsWith(L"<--- ns::leaf, elapsed: "));
    EXPECT_THAT(messages[4].text, StartsWith(L"<--- ns::outer, elapsed: "));
    const int depths[] = {depth, depth + 1, depth + 1, depth + 1, depth};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].depth, depths[i]) << i;
        EXPECT_EQ(messages[i].level, i == 1 ? 2 : 1) << i;
    }
}

void traced_throwing() {
    ULVO_TRACE_SCOPE("ns::throwing");
    throw std::runtime_error("x");
}

struct traces_in_destructor {
    ~traces_in_destructor() { ULVO_TRACE_SCOPE("ns::cleanup"); }
};

TEST(scope_tracer, exception_markers) {
    log_capture capture;
    // A scope left by an exception ends with <exc instead of <---. A tracer created during
    // unwinding, here in a destructor run by throw 1, opens with exc> instead of --->.
    EXPECT_THROW(traced_throwing(), std::runtime_error);
    try {
        traces_in_destructor guard;
        throw 1;
    } catch (int) {
    }
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_THAT(texts[0], StartsWith(L"---> ns::throwing"));
    EXPECT_THAT(texts[1], StartsWith(L"<exc ns::throwing"));
    EXPECT_THAT(texts[2], StartsWith(L"exc> ns::cleanup"));
    EXPECT_THAT(texts[3], StartsWith(L"<exc ns::cleanup"));
}

TEST(log_exception, describes_each_kind) {
    log_capture capture;
    // A std::system_error is described by its message and its category name, other std::exception
    // types by what(), and anything else as <unknown>. Each line gets the level passed in.
    cpplogger::log_exception(std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))), 3,
                             L"pre");
    cpplogger::log_exception(std::make_exception_ptr(std::logic_error("bad")), 4, L"pre");
    cpplogger::log_exception(std::make_exception_ptr(42), 2, L"pre");
    try {
        throw std::out_of_range("range");
    } catch (...) {
        // log_current_exception reads the exception being handled, so it has to be called inside a
        // catch block.
        cpplogger::log_current_exception(2, L"caught");
    }
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].text, L"pre [error: " +
                                    std::wstring(L"Input/output error") + L"] [category: generic]");
    EXPECT_EQ(messages[0].level, 3);
    EXPECT_EQ(messages[1].text, L"pre [error: bad]");
    EXPECT_EQ(messages[2].text, L"pre [error: <unknown>]");
    EXPECT_EQ(messages[3].text, L"caught [error: range]");
}

// The hooks are plain function pointers, so they reach the test's vectors through these globals.
// The globals must be set before the hooks are installed.
std::vector<std::wstring>* history_sink = nullptr;
std::vector<std::wstring>* developer_sink = nullptr;
void to_history(cpplogger::message&& m) {
    // Lines from other threads are dropped, so a thread logging at the same time cannot add to
    // this test's vectors.
    if (m.thread_id == cpplogger::details::current_thread_id()) history_sink->push_back(m.text);
}
void to_developer_log(const cpplogger::message& m) {
    if (m.thread_id == cpplogger::details::current_thread_id()) developer_sink->push_back(m.text);
}

// The history takes every line, the developer log takes lines only while it is enabled, and
// nothing is written after disable_writing_for_exit, trace lines included. Hooks and flags are
// reset before the checks, while the local vectors still exist.
TEST(write, history_always_developer_log_only_when_on_nothing_after_exit) {
    std::vector<std::wstring> history;
    std::vector<std::wstring> developer;
    history_sink = &history;
    developer_sink = &developer;
    cpplogger::details::set_history_hook(&to_history);
    cpplogger::details::set_developer_log_hook(&to_developer_log);

    ULVO_LOG(info) << L"one";
    cpplogger::details::set_developer_log_enabled(true);
    ULVO_LOG(info) << L"two";
    cpplogger::details::disable_writing_for_exit();
    ULVO_LOG(error) << L"three";
    { ULVO_TRACE_SCOPE("ns::after_exit"); }
    cpplogger::details::reenable_writing_for_tests();
    cpplogger::details::set_developer_log_enabled(false);
    cpplogger::details::set_history_hook(nullptr);
    cpplogger::details::set_developer_log_hook(nullptr);

    EXPECT_THAT(history, ElementsAre(L"one", L"two"));
    EXPECT_THAT(developer, ElementsAre(L"two"));
}

std::vector<cpplogger::message>* message_sink = nullptr;
std::vector<cpplogger::message>* ascii_sink = nullptr;
void keep_message(cpplogger::message&& m) {
    if (m.thread_id == cpplogger::details::current_thread_id()) message_sink->push_back(std::move(m));
}
void keep_developer_message(const cpplogger::message& m) {
    if (m.thread_id == cpplogger::details::current_thread_id()) message_sink->push_back(m);
}
void keep_ascii(const cpplogger::details::message_stamp& s, std::string_view text) {
    if (s.thread_id == cpplogger::details::current_thread_id()) {
        // Builds a message from the stamp and the raw bytes, widened one byte per character, so it
        // can be compared directly with a message delivered the usual way.
        ascii_sink->emplace_back(s.level, s.depth, std::wstring(text.begin(), text.end()), s.thread_id, s.time);
    }
}

std::vector<cpplogger::message>* trace_sink = nullptr;
void keep_trace(const cpplogger::details::message_stamp& s, const cpplogger::details::trace_parts& parts) {
    if (s.thread_id == cpplogger::details::current_thread_id()) {
        std::string line;
        cpplogger::details::append_trace_line(parts, line);
        // Every trace line that arrives here also checks that the precomputed length equals the
        // length actually appended.
        EXPECT_EQ(cpplogger::details::trace_line_length(parts), line.size());
        trace_sink->emplace_back(s.level, s.depth, std::wstring(line.begin(), line.end()), s.thread_id, s.time);
    }
}

void traced_ascii() {
    ULVO_TRACE_SCOPE("ns::ascii");
    cpplogger::write_ascii(cpplogger::log_level::info, "plain");
}

// ASCII lines skip the wide copy, and scope traces of literal ASCII names their text, only while the
// history is their one taker; otherwise, and for a name that is not ASCII, they take the message's
// way with the same text.
TEST(write, ascii_lines_reach_the_history_as_their_messages_would) {
    std::vector<cpplogger::message> messages;
    std::vector<cpplogger::message> ascii;
    std::vector<cpplogger::message> traces;
    message_sink = &messages;
    ascii_sink = &ascii;
    trace_sink = &traces;
    // All three history hooks are installed, so plain messages, ASCII lines and trace lines can be
    // told apart by the vector each lands in.
    cpplogger::details::set_history_hook(&keep_message, &keep_ascii, &keep_trace);
    cpplogger::details::set_developer_log_hook(&keep_developer_message);
    const int depth = cpplogger::details::call_depth();

    // While only the history listens, this call feeds traces and ascii: the entry, the plain line,
    // then the exit.
    traced_ascii();
    { ULVO_TRACE_SCOPE("ns::gr\xc3\xbc\xc3\x9f"); }
    cpplogger::details::set_developer_log_enabled(true);
    // With the developer log on, the same three lines arrive as messages, each delivered to both
    // takers, so entries 2 to 7 form equal pairs.
    traced_ascii();
    cpplogger::details::set_developer_log_enabled(false);
    cpplogger::details::set_history_hook(nullptr);
    cpplogger::details::set_developer_log_hook(nullptr);

    ASSERT_EQ(traces.size(), 2u);
    ASSERT_EQ(ascii.size(), 1u);
    EXPECT_THAT(traces[0].text, StartsWith(L"---> ns::ascii, file: tests/logger/log_front_end_test.cpp, line: "));
    EXPECT_EQ(ascii[0].text, L"plain");
    // The call is timed by its lines' own stamps.
    EXPECT_EQ(traces[1].text,
              L"<--- ns::ascii, elapsed: " + cpplogger::details::format_elapsed(traces[1].time - traces[0].time));
    EXPECT_EQ(ascii[0].level, 2);
    EXPECT_EQ(ascii[0].depth, depth + 1);
    for (const auto& trace : traces) {
        EXPECT_EQ(trace.level, 1);
        EXPECT_EQ(trace.depth, depth);
    }

    // The name that is not ASCII, a character per byte; then the developer log's run, which the
    // history and the developer log both get as messages.
    ASSERT_EQ(messages.size(), 8u);
    EXPECT_THAT(messages[0].text, StartsWith(L"---> ns::gr\u00c3\u00bc\u00c3\u009f, file: "));
    EXPECT_EQ(messages[1].text, L"<--- ns::gr\u00c3\u00bc\u00c3\u009f, elapsed: " +
                                    cpplogger::details::format_elapsed(messages[1].time - messages[0].time));
    for (std::size_t i = 2; i < messages.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].text, messages[i + 1].text);
        EXPECT_EQ(messages[i].time, messages[i + 1].time);
    }
    EXPECT_EQ(messages[2].text, traces[0].text);
    EXPECT_EQ(messages[4].text, ascii[0].text);
    EXPECT_EQ(messages[4].depth, depth + 1);
    EXPECT_EQ(messages[6].text,
              L"<--- ns::ascii, elapsed: " + cpplogger::details::format_elapsed(messages[6].time - messages[2].time));
}

// A masked text reaches no taker, whichever way its line goes: the ASCII line too, which would
// otherwise reach the history as it is. Unmasked again, lines take their usual ways.
TEST(write, masked_texts_reach_no_taker) {
    std::vector<cpplogger::message> messages;
    std::vector<cpplogger::message> ascii;
    message_sink = &messages;
    ascii_sink = &ascii;
    // No trace hook is given, so only messages and ASCII lines are routed here.
    cpplogger::details::set_history_hook(&keep_message, &keep_ascii, nullptr);

    // Each pair replaces every occurrence of its first text with its second, in narrow and wide
    // statements alike, including text assembled from several streamed pieces.
    cpplogger::mask_in_messages({{L"/s/0a1b", L"/s/******"}, {L"/t/2c", L"/t/******"}});
    cpplogger::write_ascii(cpplogger::log_level::info, "into /s/0a1b/utils and /s/0a1b");
    ULVO_LOG(info) << L"wide " << "/t/2c" << L"/x";
    // An empty list removes the masks, so the next ASCII line takes its ASCII path unchanged.
    cpplogger::mask_in_messages({});
    cpplogger::write_ascii(cpplogger::log_level::info, "/s/0a1b unmasked");
    cpplogger::details::set_history_hook(nullptr);

    std::vector<std::wstring> texts;
    for (const cpplogger::message& m : messages) texts.push_back(m.text);
    EXPECT_THAT(texts, ElementsAre(L"into /s/******/utils and /s/******", L"wide /t/******/x"));
    ASSERT_EQ(ascii.size(), 1u);
    EXPECT_EQ(ascii[0].text, L"/s/0a1b unmasked");
}

TEST(write, many_threads_each_see_their_own_depth_and_text) {
    constexpr int threads = 8;
    std::vector<std::thread> workers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < threads; ++t) {
        // Each thread opens a trace scope at depth 0, so inside it call_depth must read 1 whatever
        // the other threads do; any other value counts as a mismatch.
        workers.emplace_back([t, &mismatches] {
            for (int i = 0; i < 2000; ++i) {
                ULVO_TRACE_SCOPE("ns::worker");
                if (cpplogger::details::call_depth() != 1) ++mismatches;
                ULVO_LOG(trace) << L"thread " << t << L" line " << i;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
