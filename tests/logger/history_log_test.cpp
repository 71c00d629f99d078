/*
 * Tests message_history, which keeps each thread's recent messages within a size limit and writes
 * them to dump files when an ERROR or FATAL message arrives. history_fixture builds each history
 * over a temporary log directory and gives it an environment of plain callbacks: the limit as an
 * atomic it reads, the dump destination, an archive hook that counts its runs, a fake clock and a
 * thread-liveness check. Tests push messages through the fixture, then read back each thread's
 * kept messages, the files in the directory and the archive count. A message's cost, 2 per UTF-16
 * unit plus 48, drives every limit check.
 */
#include "logger/backend/history_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"
#include "logger/log_test_dir.h"

namespace {

using cpplogger::message;
using cpplogger::details::dump_destination;
using cpplogger::details::message_history;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2017-03-01 14:05:09 UTC in 100-ns units since 1970.
constexpr std::int64_t base_time = 1488377109LL * 10'000'000;
// Shared by every fixture. Each constructor resets it to base_time, and tests move it forward to
// reach the prune interval or a new second.
std::atomic<std::int64_t> fake_now{base_time};
std::int64_t read_fake_now() noexcept { return fake_now.load(); }

// A thread counts as alive while /proc/self/task holds an entry for its id; the prune tests rely
// on this to tell ended threads from live ones.
bool real_thread_alive(std::uint32_t tid) noexcept { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

std::uint32_t this_thread() { return cpplogger::details::current_thread_id(); }

// A history over a temporary log directory, with the clock and the limit in the test's hands.
struct history_fixture {
    // Without a directory, the destination path is empty, and the history then writes nothing. The
    // archive callback reads on_archive at call time, so tests may set it after construction.
    explicit history_fixture(std::uint64_t limit = 1048576, bool with_directory = true) : limit_value(limit) {
        fake_now = base_time;
        history = std::make_unique<message_history>(message_history::environment{
            &limit_value,
            [this, with_directory] {
                return dump_destination{with_directory ? dir.wide() : std::wstring(), L"ulvo", {}};
            },
            [this](const dump_destination& d) {
                ++archive_runs;
                if (on_archive) on_archive(d);
            },
            &read_fake_now,
            &real_thread_alive,
        });
    }

    // Stamped with the fake clock, as a message made now would be.
    void push(int level, const std::wstring& text, std::int64_t time = -1) {
        // A negative time means the fake clock's current value; tests pass an explicit time to
        // stamp messages apart from the clock.
        history->push(message(level, 0, text, this_thread(), time < 0 ? fake_now.load() : time));
    }
    std::vector<std::wstring> texts(std::uint32_t tid) const {
        std::vector<std::wstring> result;
        for (const auto& m : history->messages_of(tid)) result.push_back(m.text);
        return result;
    }
    // A dump name is the prefix, base_time to the second, the process id, the dumping thread's id
    // and a suffix. The suffix is the level name for the dumper's own history, or the other
    // thread's id for each other history. It therefore matches only dumps taken while the fake
    // clock is in that second.
    std::string dump_name(std::uint32_t caller, const std::string& suffix) const {
        return "ulvo2017-03-01_14-05-09_" + std::to_string(::getpid()) + "_" + std::to_string(caller) + "_" + suffix +
               ".log";
    }

    logger_test::test_dir dir;
    // Atomic because the history reads it through its pointer, possibly from several threads at
    // once.
    std::atomic<std::uint64_t> limit_value;
    std::atomic<int> archive_runs{0};
    std::function<void(const dump_destination&)> on_archive;
    // Declared last, so it is destroyed first, before the directory, limit and hook that its
    // environment points to.
    std::unique_ptr<message_history> history;
};

// A message costs twice its UTF-16 length plus 48, and a push drops messages from the oldest end
// until the new one fits the limit.
TEST(message_history, limit_drops_oldest_and_replaces_oversized_messages) {
    history_fixture f(300);
    f.push(2, std::wstring(50, L'a'));  // cost 148
    f.push(2, std::wstring(20, L'b'));  // cost 88, total 236
    f.push(2, std::wstring(10, L'c'));  // cost 68: 304 > 300, the oldest goes
    EXPECT_THAT(f.texts(this_thread()), ElementsAre(std::wstring(20, L'b'), std::wstring(10, L'c')));

    // Too big for any history: kept as the placeholder (cost 86) with its own fields; 156 + 86 fits,
    // so nothing older is dropped for it.
    f.history->push(message(3, 2, std::wstring(200, L'x'), 777, base_time + 5));
    // The oversized message carries thread id 777 yet is listed under the pushing thread, so a
    // message is filed under its caller, not its thread_id. "Message was skipped" is 19 units
    // long, hence the placeholder's cost of 86.
    auto kept = f.history->messages_of(this_thread());
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].text, L"Message was skipped");
    EXPECT_EQ(kept[2].level, 3);
    EXPECT_EQ(kept[2].depth, 2);
    EXPECT_EQ(kept[2].thread_id, 777u);
    EXPECT_EQ(kept[2].time, base_time + 5);

    // A character beyond U+FFFF counts two UTF-16 units: 48 + 2 * 2 * 30 = 168, so 242 + 168 > 300
    // drops "b" and "c" but keeps the placeholder (86 + 168 = 254).
    f.push(2, std::wstring(30, L'\U0001F600'));
    EXPECT_THAT(f.texts(this_thread()), ElementsAre(L"Message was skipped", std::wstring(30, L'\U0001F600')));
}

// Thousands of messages of every width (multi-byte, beyond U+FFFF, a lone surrogate, several
// lines, one longer than any storage block) against a plain model of the limit: the history keeps
// exactly the newest that fit, and its dump holds their line forms byte for byte.
TEST(message_history, long_histories_keep_the_newest_that_fit_and_dump_them_exactly) {
    constexpr std::uint64_t limit = 65536;
    history_fixture f(limit);
    const std::vector<std::wstring> shapes = {L"plain", L"Gr\u00fc\u00dfe \u20ac", std::wstring(3, L'\U0001F600'),
                                              L"first line\nzweite Zeile \u00e4\nthird",
                                              std::wstring(1, static_cast<wchar_t>(0xD800)) + L" lone",
                                              std::wstring(20000, L'x')};
    // The model uses the same cost rule but has no placeholder branch, so every shape must fit the
    // limit alone. The widest, 20000 x's plus its number, costs about 40060.
    const auto cost = [](const std::wstring& text) { return 2 * string_conversion::utf16_length(text) + 48; };
    std::deque<message> model;
    std::uint64_t total = 0;
    const auto keep = [&](message m) {
        while (!model.empty() && total + cost(m.text) > limit) {
            total -= cost(model.front().text);
            model.pop_front();
        }
        total += cost(m.text);
        model.push_back(std::move(m));
    };
    // Levels i % 4 stay below 4, so no dump interrupts the 3000 pushes.
    for (int i = 0; i < 3000; ++i) {
        message m(i % 4, i % 3, shapes[static_cast<std::size_t>(i) % shapes.size()] + L" #" + std::to_wstring(i),
                  this_thread(), base_time + i);
        f.history->push(message(m));
        keep(std::move(m));
    }
    const std::vector<message> kept = f.history->messages_of(this_thread());
    ASSERT_EQ(kept.size(), model.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        // Kept as UTF-8: a lone surrogate comes back as U+FFFD, as every log file shows it.
        EXPECT_EQ(string_conversion::wide_to_utf8(kept[i].text), string_conversion::wide_to_utf8(model[i].text));
        EXPECT_EQ(kept[i].level, model[i].level);
        EXPECT_EQ(kept[i].depth, model[i].depth);
        EXPECT_EQ(kept[i].time, model[i].time);
    }

    // The ERROR message is added to the model too, because a dump ends with the message that
    // caused it.
    message error(4, 1, L"stop", this_thread(), base_time + 5000);
    f.history->push(message(error));
    keep(std::move(error));
    std::string expected;
    for (const message& m : model) {
        std::wstring line;
        m.format_escaped_to(line, false);
        expected += string_conversion::wide_to_utf8(line + L"\n");
    }
    EXPECT_EQ(f.dir.read(f.dump_name(this_thread(), "ERROR")), expected);

    // The storage the error emptied serves the histories that come next.
    std::uint32_t newcomer = 0;
    // After the dump every history is empty. A new thread's history must keep both of its messages
    // whole, including the 9000 y's costing 18048.
    std::thread([&] {
        newcomer = this_thread();
        f.push(2, L"new \u00e9");
        f.push(2, std::wstring(9000, L'y'));
    }).join();
    EXPECT_THAT(f.texts(newcomer), ElementsAre(L"new \u00e9", std::wstring(9000, L'y')));
    f.push(2, L"mine again");
    EXPECT_THAT(f.texts(this_thread()), ElementsAre(L"mine again"));

    // So does the storage of a pruned history.
    fake_now = base_time + message_history::prune_interval;
    f.push(2, L"prunes");
    EXPECT_EQ(f.history->thread_count(), 1u);
    std::thread([&] {
        newcomer = this_thread();
        f.push(2, L"after the prune");
    }).join();
    EXPECT_THAT(f.texts(newcomer), ElementsAre(L"after the prune"));
    EXPECT_EQ(f.history->thread_count(), 2u);
}

// A text known to be ASCII enters without a wide copy, and a scope trace's line as its parts; each
// must leave the same record as its message would, through drops, placeholders, records of other
// kinds in between, and an ERROR's dump.
TEST(message_history, ascii_texts_and_trace_parts_keep_and_dump_what_their_messages_do) {
    using cpplogger::details::trace_parts;
    constexpr std::uint64_t limit = 8192;
    // Two histories are fed the same stream: by_message always through full wide messages, and
    // by_narrow through push_ascii and push_trace where they apply. Their kept records must match
    // field by field.
    history_fixture by_message(limit);
    history_fixture by_narrow(limit);
    static const std::string long_name(5000, 'n');
    const std::vector<std::string> shapes = {"plain", "first line\nsecond line", std::string(3000, 'x'),
                                             std::string(5000, 'y'), "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac"};
    const std::vector<trace_parts> traces = {
        {"ns::entry", "src/a.cpp", 42, false, false},
        {"ns::exit", "", 9'999, true, false},
        {"ns::unwinding", "src/b.cpp", 7, false, true},
        {"ns::exit_unwinding", "", 37'250'000'000, true, true},
        {"ns::clock_set_back", "", -20'000, true, false},
        {long_name, "", 10'000'000, true, false},  // longer than the limit: the placeholder
    };
    const std::uint32_t me = this_thread();
    for (int i = 0; i < 300; ++i) {
        // Every third step is a scope trace; for the by_message side, append_trace_line builds its
        // line in UTF-8.
        const cpplogger::details::message_stamp stamp{i % 4, i % 3, me, base_time + i};
        if (i % 3 == 2) {
            const trace_parts& trace = traces[static_cast<std::size_t>(i / 3) % traces.size()];
            std::string line;
            cpplogger::details::append_trace_line(trace, line);
            by_message.history->push(
                message(stamp.level, stamp.depth, string_conversion::utf8_to_wide(line), me, stamp.time));
            by_narrow.history->push_trace(stamp, trace);
            continue;
        }
        const std::string text = shapes[static_cast<std::size_t>(i) % shapes.size()] + " #" + std::to_string(i);
        const message m(stamp.level, stamp.depth, string_conversion::utf8_to_wide(text), me, stamp.time);
        by_message.history->push(message(m));
        // push_ascii is only given texts whose bytes are all below 0x80; the UTF-8 shape goes
        // through push on both sides.
        if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            by_narrow.history->push_ascii(stamp, text);
        } else {
            by_narrow.history->push(message(m));
        }
    }
    const std::vector<message> expected = by_message.history->messages_of(me);
    const std::vector<message> kept = by_narrow.history->messages_of(me);
    ASSERT_EQ(kept.size(), expected.size());
    EXPECT_THAT(by_narrow.texts(me), ::testing::Contains(L"Message was skipped"));
    // Elapsed times are in 100-ns units: 37'250'000'000 is 3725 seconds, rendered as 62 min, 5
    // sec.
    EXPECT_THAT(by_narrow.texts(me), ::testing::Contains(L"<exc ns::exit_unwinding, elapsed: 62 min, 5 sec"));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i].text, expected[i].text);
        EXPECT_EQ(kept[i].level, expected[i].level);
        EXPECT_EQ(kept[i].depth, expected[i].depth);
        EXPECT_EQ(kept[i].thread_id, expected[i].thread_id);
        EXPECT_EQ(kept[i].time, expected[i].time);
    }

    // At the limit's edge: a text costing exactly the limit is kept, one unit more is replaced.
    history_fixture edge(2 * 100 + 48);
    edge.history->push_ascii({2, 0, me, base_time}, std::string(100, 'e'));
    EXPECT_THAT(edge.texts(me), ElementsAre(std::wstring(100, L'e')));
    edge.history->push_ascii({2, 0, me, base_time}, std::string(101, 'f'));
    EXPECT_THAT(edge.texts(me), ElementsAre(L"Message was skipped"));
    // "<--- " + 81 + ", elapsed: " + "3 microsec" is 107 characters.
    static const std::string edge_name(81, 'g');
    history_fixture trace_edge(2 * 107 + 48);
    // Elapsed 30 units prints as 3 microsec, making exactly 107 characters. Elapsed 100 prints as
    // 10 microsec, one character more, so the second trace becomes the placeholder and the first
    // is dropped to make room.
    trace_edge.history->push_trace({1, 0, me, base_time}, {edge_name, "", 30, true, false});
    EXPECT_THAT(trace_edge.texts(me), ElementsAre(L"<--- " + std::wstring(81, L'g') + L", elapsed: 3 microsec"));
    trace_edge.history->push_trace({1, 0, me, base_time}, {edge_name, "", 100, true, false});
    EXPECT_THAT(trace_edge.texts(me), ElementsAre(L"Message was skipped"));

    // The same ERROR on both sides must give byte-identical dump files, empty by_narrow's history
    // and run the archive exactly once.
    by_message.history->push(message(4, 1, L"stop", me, base_time + 400));
    by_narrow.history->push_ascii({4, 1, me, base_time + 400}, "stop");
    const std::string dump = by_message.dir.read(by_message.dump_name(me, "ERROR"));
    EXPECT_THAT(dump, ::testing::EndsWith("ERROR     stop\n"));
    EXPECT_EQ(by_narrow.dir.read(by_narrow.dump_name(me, "ERROR")), dump);
    EXPECT_THAT(by_narrow.texts(me), IsEmpty());
    EXPECT_EQ(by_narrow.archive_runs, 1);
}

// Two threads log and end before the ERROR. The dump writes one file per non-empty history: the
// caller's is named after the level, and each other file after its thread's id.
TEST(message_history, error_dumps_every_thread_and_empties_all_histories) {
    history_fixture f;
    std::uint32_t other_ids[2] = {};
    for (int i = 0; i < 2; ++i) {
        std::thread([&, i] {
            other_ids[i] = this_thread();
            f.push(1, L"other " + std::to_wstring(i) + L" first", base_time + 10);
            f.push(0, L"other " + std::to_wstring(i) + L" second\nwith a second line", base_time + 20);
        }).join();
    }
    f.push(2, L"mine", base_time + 30);
    f.push(4, L"it failed", base_time + 40);

    const std::uint32_t me = this_thread();
    std::vector<std::string> expected = {f.dump_name(me, "ERROR"), f.dump_name(me, std::to_string(other_ids[0])),
                                         f.dump_name(me, std::to_string(other_ids[1]))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(f.dir.names(), expected);
    // Levels appear by name in dump lines: 0 TRACE, 1 DEBUG, 2 INFO, 4 ERROR, 5 FATAL. A newline
    // inside a text is written as a backslash and n.
    EXPECT_EQ(f.dir.read(f.dump_name(me, "ERROR")),
              "2017/03/01 14:05:09 INFO mine\n2017/03/01 14:05:09 ERROR it failed\n");
    EXPECT_EQ(f.dir.read(f.dump_name(me, std::to_string(other_ids[0]))),
              "2017/03/01 14:05:09 DEBUG other 0 first\n"
              "2017/03/01 14:05:09 TRACE other 0 second\\nwith a second line\n");
    EXPECT_THAT(f.texts(me), IsEmpty());
    EXPECT_THAT(f.texts(other_ids[0]), IsEmpty());
    EXPECT_EQ(f.archive_runs, 1);

    // The same second again: only what came since, appended to the caller's file; FATAL names its own.
    f.push(2, L"later");
    f.push(4, L"again");
    EXPECT_EQ(f.dir.read(f.dump_name(me, "ERROR")),
              "2017/03/01 14:05:09 INFO mine\n2017/03/01 14:05:09 ERROR it failed\n"
              "2017/03/01 14:05:09 INFO later\n2017/03/01 14:05:09 ERROR again\n");
    f.push(5, L"the end");
    EXPECT_EQ(f.dir.read(f.dump_name(me, "FATAL")), "2017/03/01 14:05:09 FATAL the end\n");
    // Four files in all, because the other threads had nothing new, so neither later dump added a
    // file for them. Each ERROR or FATAL ran the archive once, three runs in all.
    EXPECT_EQ(f.dir.names().size(), 4u);
    EXPECT_EQ(f.archive_runs, 3);
}

// With an empty destination path, no file is written and the archive hook is never called, yet the
// ERROR still empties the history.
TEST(message_history, without_a_log_directory_nothing_is_written_but_histories_empty) {
    history_fixture f(1048576, false);
    f.push(2, L"kept until the error");
    f.push(4, L"error");
    EXPECT_THAT(f.dir.names(), IsEmpty());
    EXPECT_THAT(f.texts(this_thread()), IsEmpty());
    EXPECT_EQ(f.archive_runs, 0);
}

// A symlink already at the dump's name must not lead the write to its target; the history is
// emptied all the same.
TEST(message_history, dump_never_follows_a_planted_link) {
    history_fixture f;
    logger_test::test_dir elsewhere;
    elsewhere.write("target", "untouched");
    std::filesystem::create_symlink(elsewhere / "target", f.dir / f.dump_name(this_thread(), "ERROR"));
    f.push(4, L"error");
    EXPECT_EQ(elsewhere.read("target"), "untouched");
    EXPECT_THAT(f.texts(this_thread()), IsEmpty());
}

// The archive hook runs on the dumping thread. Anything it logs, whether by direct push, ULVO_LOG
// or a trace scope, must neither block on the history nor land in it, and logging after the dump
// is kept again.
TEST(message_history, statements_of_the_dumping_thread_are_left_out_without_deadlock) {
    history_fixture f;
    f.on_archive = [&](const dump_destination&) {
        f.push(1, L"from the archiver");
        ULVO_LOG(info) << L"logged while archiving";
        { ULVO_TRACE_SCOPE("archiver::run"); }
    };
    f.push(4, L"error");
    EXPECT_EQ(f.archive_runs, 1);
    EXPECT_THAT(f.texts(this_thread()), IsEmpty());
    f.push(2, L"after the dump");
    EXPECT_THAT(f.texts(this_thread()), ElementsAre(L"after the dump"));
}

// The hook signals archiving and then blocks until finish is set, so the ERROR thread stays inside
// the dump while another thread pushes its first message; that push must complete within 60
// seconds. finish is set whatever the outcome, so failing can always be joined.
TEST(message_history, a_slow_archiving_holds_up_only_the_thread_that_dumped) {
    history_fixture f;
    std::promise<void> archiving;
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    f.on_archive = [&](const dump_destination&) {
        archiving.set_value();
        finished.wait();
    };
    std::thread failing([&] { f.push(4, L"error"); });
    archiving.get_future().wait();
    // A thread unknown to the history, and another ERROR, while the compression runs.
    auto newcomer = std::async(std::launch::async, [&] {
        f.push(2, L"first statement");
        return this_thread();
    });
    const bool done = newcomer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the first statement waited for the archiving";
    finish.set_value();
    failing.join();
    EXPECT_THAT(f.texts(newcomer.get()), ElementsAre(L"first statement"));
    EXPECT_EQ(f.archive_runs, 1);
}

// Four entries: three ended threads and this one. An ERROR empties histories without removing
// their entries, so the emptied thread and the one that logged afterwards still count.
TEST(message_history, histories_of_ended_threads_go_after_the_prune_interval) {
    history_fixture f;
    std::uint32_t ended_with_messages = 0;
    std::uint32_t ended_empty = 0;
    std::thread([&] {
        ended_with_messages = this_thread();
        f.push(2, L"gone soon");
    }).join();
    std::thread([&] {
        ended_empty = this_thread();
        f.push(2, L"emptied by the error below");
    }).join();
    f.push(4, L"error");  // empties every history, but the entries stay
    std::thread([&] { f.push(2, L"ended too"); }).join();
    EXPECT_EQ(f.history->thread_count(), 4u);

    // One unit before the interval nothing is pruned. At exactly the interval every entry of an
    // ended thread goes, and the live thread keeps its messages.
    fake_now = base_time + message_history::prune_interval - 1;
    f.push(2, L"too early");
    EXPECT_EQ(f.history->thread_count(), 4u);

    // The third thread logged at base_time as well; every ended thread goes, the live one stays.
    fake_now = base_time + message_history::prune_interval;
    f.push(2, L"prunes");
    EXPECT_EQ(f.history->thread_count(), 1u);
    EXPECT_THAT(f.texts(ended_with_messages), IsEmpty());
    EXPECT_THAT(f.texts(this_thread()), ElementsAre(L"too early", L"prunes"));
}

// clear empties the messages but keeps every thread's entry.
TEST(message_history, clear_empties_every_history) {
    history_fixture f;
    std::uint32_t other = 0;
    std::thread([&] {
        other = this_thread();
        f.push(2, L"other");
    }).join();
    f.push(2, L"mine");
    f.history->clear();
    EXPECT_THAT(f.texts(this_thread()), IsEmpty());
    EXPECT_THAT(f.texts(other), IsEmpty());
    EXPECT_EQ(f.history->thread_count(), 2u);
}

// Threads log numbered messages while others log errors: every message ends up exactly once,
// either in a dump file or in the history that remains.
TEST(message_history, concurrent_errors_lose_and_double_nothing) {
    // The limit 0xFFFFFFFF means size never drops a message, so only dumps can move messages out
    // of a history.
    history_fixture f(0xFFFFFFFF);
    constexpr int writers = 6;
    constexpr int per_writer = 3000;
    std::atomic<bool> writing{true};
    std::vector<std::uint32_t> writer_ids(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            writer_ids[w] = this_thread();
            for (int i = 0; i < per_writer; ++i) f.push(2, L"w" + std::to_wstring(w) + L" " + std::to_wstring(i));
        });
    }
    std::thread failing([&] {
        int n = 0;
        // The error thread pushes until every writer has joined, advancing the fake clock by
        // 10'000'000 units, one second, each round.
        while (writing) {
            // Distinct seconds keep every dump in its own files.
            f.push(4, L"error " + std::to_wstring(n++), base_time);
            fake_now += 10'000'000;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto& t : threads) t.join();
    writing = false;
    failing.join();

    std::map<std::string, std::vector<int>> seen;
    // Each line parses as date, time, level, writer tag and sequence number. Only INFO lines
    // count, so the ERROR lines in the dumps are ignored.
    const auto note = [&](const std::string& line) {
        std::istringstream in(line);
        std::string date, time, level, who;
        int seq = -1;
        in >> date >> time >> level >> who >> seq;
        if (level == "INFO") seen[who].push_back(seq);
    };
    for (const auto& name : f.dir.names()) {
        std::istringstream content(f.dir.read(name));
        for (std::string line; std::getline(content, line);) note(line);
    }
    for (const auto tid : writer_ids) {
        for (const auto& m : f.history->messages_of(tid)) {
            // Messages still in a history are given a dump line's shape with a fixed date so the
            // same parser counts them; the texts are ASCII, so copying each wchar_t into a char
            // keeps them intact.
            note("2017/03/01 00:00:00 INFO " + std::string(m.text.begin(), m.text.end()));
        }
    }
    // Every writer must show up, and its sorted numbers must be exactly 0 to per_writer - 1, which
    // fails on a lost message as well as on a doubled one.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(writers));
    for (auto& [who, seqs] : seen) {
        SCOPED_TRACE(who);
        std::sort(seqs.begin(), seqs.end());
        ASSERT_EQ(seqs.size(), static_cast<std::size_t>(per_writer));
        for (int i = 0; i < per_writer; ++i) ASSERT_EQ(seqs[static_cast<std::size_t>(i)], i);
    }
}

}  // namespace
