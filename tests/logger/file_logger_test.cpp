/*
 * Tests the file logger, which turns each pushed message into one formatted line appended to
 * "<name>.log" in a directory and rolls that file into numbered backups once it reaches the size
 * limit. Each test builds a logger on a temporary directory, pushes messages made by at() with
 * settings from with(), then checks the files left behind or the lines captured from the debug
 * output. The cases cover escaping of invisible characters, when and which files roll, failures (a
 * rename that fails, a directory that can't be listed, a missing directory, failed or cut-short
 * writes), planted links, file modes, parsing of backup numbers and concurrent pushes. The
 * write-fault hook in file_system is process-wide state, so a test that sets it clears it before
 * it ends.
 */
#include "logger/backend/details/file_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "logger/backend/details/file_system.h"
#include "logger/log_test_dir.h"
#include "support/log_capture.h"

namespace {

using cpplogger::message;
using cpplogger::details::file_logger;
using cpplogger::details::logger_settings;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The seconds are scaled by ten million, so the message time counts 100-nanosecond ticks; every
// expected line below shows it as the same timestamp.
constexpr std::int64_t base_time = 1488377109LL * 10'000'000;  // 2017/03/01 14:05:09 UTC

// Each message gets thread id 4212, which appears as the third field of every line; the expected
// output shows level 2 written as INFO, 3 as WARN and 4 as ERROR.
message at(int level, const std::wstring& text) { return message(level, 0, text, 4212, base_time); }

// Turns the developer log on, so every push below writes; the defaults are a 1 MiB size limit and
// four backups.
logger_settings with(int level, std::uint64_t max_file_size = 1048576, std::uint32_t max_backup_index = 4) {
    logger_settings s;
    s.level = level;
    s.use_developer_log = true;
    s.max_file_size = max_file_size;
    s.max_backup_index = max_backup_index;
    return s;
}

// A message is one line at every level, in its characters' order and with every character shown:
// its control characters, format characters (bidirectional, zero-width, tags, ...) and other
// default-ignorable characters (Hangul fillers, variation selectors, ...) are escaped, and a
// text escaped before (a backslash and a letter) reads as it was.
TEST(file_logger, lines_are_utf8_with_thread_id_and_every_control_character_escaped) {
    logger_test::test_dir dir;
    {
        file_logger files(dir.wide(), L"ulvo");
        files.push(at(2, L"two\nline feeds\nhere"), with(2));
        // The expected output shows this level-2 line written under settings level 1 too, and the
        // level-3 line below under level 0.
        files.push(at(2, L"two\nline feeds"), with(1));
        // The text carries a CR LF and a copy of a line prefix; because these are escaped, the
        // forged part stays inside a single line.
        files.push(at(2, L"host \"x\r\n2017/03/01 14:05:09 4212 ERROR forged\x1b[2J\u0085\u2028\""), with(2));
        files.push(at(2, L"escaped before: a\\nb\\x1B"), with(2));
        // Not every format-like character is escaped: the expected output keeps U+202F as its raw
        // UTF-8 bytes, while U+206A next to it becomes an escape.
        files.push(at(2, L"version \u202Egpj.exe \u061C\u200E\u200F\u202A\u202D\u2066\u2069 \u202F\u206A"), with(2));
        // Characters from outside the Basic Multilingual Plane are escaped with the eight-digit \U
        // form, and the final U+3163 and U+FE10 stay as raw UTF-8.
        files.push(at(2, L"2.0\u200B\uFEFF pass\u00ADword \u2060\u180E\u0600\uFFF9 flag\U000E0001\U000E0041 "
                         L"\U0001343F \u2065\U000E0080 2.0\u3164\uFE0F \U000E0100\u034F\uFFA0 \u3163\uFE10"),
                   with(2));
        files.push(at(3, L"caf\u00e9 \U0001F600"), with(0));
    }
    EXPECT_EQ(dir.read("ulvo.log"),
              "2017/03/01 14:05:09 4212 INFO two\\nline feeds\\nhere\n"
              "2017/03/01 14:05:09 4212 INFO two\\nline feeds\n"
              "2017/03/01 14:05:09 4212 INFO host \"x\\r\\n2017/03/01 14:05:09 4212 ERROR forged\\x1B[2J\\u0085\\u2028\"\n"
              "2017/03/01 14:05:09 4212 INFO escaped before: a\\nb\\x1B\n"
              "2017/03/01 14:05:09 4212 INFO version \\u202Egpj.exe \\u061C\\u200E\\u200F\\u202A\\u202D\\u2066\\u2069 "
              "\xE2\x80\xAF\\u206A\n"
              "2017/03/01 14:05:09 4212 INFO 2.0\\u200B\\uFEFF pass\\u00ADword \\u2060\\u180E\\u0600\\uFFF9 "
              "flag\\U000E0001\\U000E0041 \\U0001343F \\u2065\\U000E0080 2.0\\u3164\\uFE0F "
              "\\U000E0100\\u034F\\uFFA0 \xE3\x85\xA3\xEF\xB8\x90\n"
              "2017/03/01 14:05:09 4212 WARN caf\xc3\xa9 \xf0\x9f\x98\x80\n");
    // New lines go to the end of an existing file.
    file_logger again(dir.wide(), L"ulvo");
    // A second logger opened on the same directory appends to the existing file instead of
    // truncating it.
    again.push(at(4, L"appended"), with(0));
    EXPECT_THAT(dir.read("ulvo.log"), ::testing::EndsWith("WARN caf\xc3\xa9 \xf0\x9f\x98\x80\n"
                                                          "2017/03/01 14:05:09 4212 ERROR appended\n"));
}

TEST(file_logger, line_reaching_the_size_is_written_whole_then_the_file_rolls) {
    logger_test::test_dir dir;
    file_logger files(dir.wide(), L"ulvo");
    const std::string prefix = "2017/03/01 14:05:09 4212 INFO ";
    // Each line takes prefix + 70 + 1 bytes = 101; the limit 250 is crossed by the third.
    for (int i = 0; i < 4; ++i) files.push(at(2, std::wstring(70, static_cast<wchar_t>(L'a' + i))), with(2, 250));
    // The prefix is 30 bytes, so each line is 101: after two lines the file holds 202 bytes, which
    // is under 250; the third makes 303, is written whole, and then the file rolls, so "d" starts
    // a new ulvo.log.
    EXPECT_THAT(dir.names(), ElementsAre("ulvo.log", "ulvo.log.1"));
    EXPECT_EQ(dir.read("ulvo.log.1"), prefix + std::string(70, 'a') + "\n" + prefix + std::string(70, 'b') + "\n" +
                                          prefix + std::string(70, 'c') + "\n");
    EXPECT_EQ(dir.read("ulvo.log"), prefix + std::string(70, 'd') + "\n");
}

struct roll_case {
    const char* name;
    std::vector<std::string> before;
    std::uint32_t max_backup_index;
    // Each file's content starts with its own former name followed by '|', so the map shows where
    // each file came from after the roll.
    std::map<std::string, std::string> after;  // name -> content (the file's former name)
};

TEST(file_logger, rolling_moves_only_the_log_s_own_numbered_files) {
    // With limit 4, the old .4 is dropped and .1 to .3 shift up; numbers above the limit (.7, .9)
    // disappear; a missing .1 only shifts .2 to .3; names that are not exactly "ulvo.log.<n>"
    // without leading zeros, including ".0", are left in place.
    const std::vector<roll_case> cases = {
        {"full set", {"ulvo.log.1", "ulvo.log.2", "ulvo.log.3", "ulvo.log.4"}, 4,
         {{"ulvo.log.1", "ulvo.log"}, {"ulvo.log.2", "ulvo.log.1"}, {"ulvo.log.3", "ulvo.log.2"}, {"ulvo.log.4", "ulvo.log.3"}}},
        {"stale numbers beyond the limit", {"ulvo.log.1", "ulvo.log.7", "ulvo.log.9"}, 4,
         {{"ulvo.log.1", "ulvo.log"}, {"ulvo.log.2", "ulvo.log.1"}}},
        {"gap stays a gap", {"ulvo.log.2"}, 4, {{"ulvo.log.1", "ulvo.log"}, {"ulvo.log.3", "ulvo.log.2"}}},
        {"limit of one", {"ulvo.log.1"}, 1, {{"ulvo.log.1", "ulvo.log"}}},
        {"look-alikes untouched",
         {"info_file.ulvo.log", "ulvo.log.bak", "ulvo.log.log", "ulvo.log.", "ulvo.log.1x", "ulvo2.log", "xulvo.log.1",
          "ulvo.log.01", "ulvo.log.0"},
         4,
         {{"ulvo.log.1", "ulvo.log"}, {"info_file.ulvo.log", "info_file.ulvo.log"}, {"ulvo.log.bak", "ulvo.log.bak"},
          {"ulvo.log.01", "ulvo.log.01"}, {"ulvo.log.0", "ulvo.log.0"},
          {"ulvo.log.log", "ulvo.log.log"}, {"ulvo.log.", "ulvo.log."}, {"ulvo.log.1x", "ulvo.log.1x"},
          {"ulvo2.log", "ulvo2.log"}, {"xulvo.log.1", "xulvo.log.1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger_test::test_dir dir;
        for (const auto& name : c.before) dir.write(name, name + "|");
        dir.write("ulvo.log", "ulvo.log|");
        file_logger files(dir.wide(), L"ulvo");
        // The first line fills the (already large) file and rolls it.
        files.push(at(2, L"x"), with(2, 1, c.max_backup_index));
        std::map<std::string, std::string> after;
        for (const auto& name : dir.names()) {
            const std::string content = dir.read(name);
            // Keeps only the text before '|', so the line appended to the rolled file does not
            // change the recorded origin.
            after[name] = content.substr(0, content.find('|'));  // the marker, without the appended line
        }
        EXPECT_EQ(after, c.after);
    }
}

TEST(file_logger, failed_roll_is_reported_and_empties_the_current_file) {
    logger_test::test_dir dir;
    // A directory named ulvo.log.1 makes the rename of ulvo.log onto it fail.
    std::filesystem::create_directory(dir / "ulvo.log.1");
    dir.write("ulvo.log", "old content\n");
    test_support::debug_output_capture debug;
    file_logger files(dir.wide(), L"ulvo");
    files.push(at(2, L"x"), with(2, 1));
    EXPECT_THAT(debug.lines(), ElementsAre("Not rolling files: Can't rename log file from: " + (dir / "ulvo.log").string() +
                                           " to: " + (dir / "ulvo.log.1").string() + "\n"));
    // After the failed roll the file is emptied, so it does not keep growing past the limit.
    EXPECT_EQ(dir.read("ulvo.log"), "");
    // With the default size limit, the next line is simply written to the emptied file.
    files.push(at(2, L"next"), with(2));
    EXPECT_EQ(dir.read("ulvo.log"), "2017/03/01 14:05:09 4212 INFO next\n");
}

// The log directory configured as a link to the real one: lines go through it, and so does rolling.
TEST(file_logger, a_linked_log_directory_rolls_like_a_plain_one) {
    logger_test::test_dir base;
    std::filesystem::create_directory(base / "real");
    std::filesystem::create_directory_symlink(base / "real", base / "logs");
    test_support::debug_output_capture debug;
    file_logger files((base / "logs").wstring(), L"ulvo");
    // Each push rolls: "first" goes to .1, then "second" is written and rolls too, which moves
    // "first" to .2; an empty debug capture shows that no step failed through the link.
    files.push(at(2, L"first"), with(2, 1));
    files.push(at(2, L"second"), with(2, 1));
    EXPECT_THAT(debug.lines(), IsEmpty());
    EXPECT_EQ(test_support::read_bytes(base / "real/ulvo.log.2"), "2017/03/01 14:05:09 4212 INFO first\n");
    EXPECT_EQ(test_support::read_bytes(base / "real/ulvo.log.1"), "2017/03/01 14:05:09 4212 INFO second\n");
}

// A directory that can be written but not listed (mode 0300): the roll fails before the list of
// files is rebuilt, and the current file, not the newest backup, is the one emptied.
TEST(file_logger, a_roll_that_cannot_list_the_directory_empties_the_current_file) {
    logger_test::test_dir dir;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    }
    const int code = test_support::run_unprivileged([&] {
        file_logger files(dir.wide(), L"ulvo");
        // The first push rolls while the directory can still be listed, leaving "first" in
        // ulvo.log.1.
        files.push(at(2, L"first"), with(2, 1));  // rolls: ulvo.log becomes ulvo.log.1
        if (::chmod(dir.path().c_str(), 0300) != 0) return 2;
        // Mode 0300 lets files be created but not listed, so this roll fails and must empty
        // ulvo.log without touching ulvo.log.1; the return codes 2 to 5 tell which step failed.
        files.push(at(2, L"second"), with(2, 1));
        if (::chmod(dir.path().c_str(), 0700) != 0) return 3;
        if (dir.read("ulvo.log.1") != "2017/03/01 14:05:09 4212 INFO first\n") return 4;
        if (dir.read("ulvo.log") != "") return 5;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(file_logger, lines_wait_while_the_directory_is_missing_and_the_lost_are_counted) {
    logger_test::test_dir parent;
    const auto dir = parent / "logs";
    file_logger files(dir.wstring(), L"ulvo");
    {
        test_support::debug_output_capture debug;
        // 2001 lines (0 to 2000) are pushed while the directory is missing and the file can't be
        // opened.
        for (int i = 0; i <= 2000; ++i) files.push(at(2, L"line " + std::to_wstring(i)), with(2));
        EXPECT_EQ(debug.lines().front(), "Could not open log file.\n");
    }
    std::filesystem::create_directory(dir);
    files.push(at(2, L"back"), with(2));

    std::ifstream in(dir / "ulvo.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string stars(46, '*');
    ASSERT_EQ(lines.size(), 7u + 2000u + 1u);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 7),
                ElementsAre("", " " + stars, " *** Failures in logging", " *** Number irretrievably lost messages: 1",
                            " " + stars, "", ""));
    EXPECT_EQ(lines[7], "2017/03/01 14:05:09 4212 INFO line 1");
    EXPECT_EQ(lines[2006], "2017/03/01 14:05:09 4212 INFO line 2000");
    EXPECT_EQ(lines[2007], "2017/03/01 14:05:09 4212 INFO back");
}

std::atomic<int> failing_writes{0};
// A write fault hook: returning 0 lets the write go ahead, and each call while the counter is
// positive uses up one failure and reports ENOSPC; the size argument is ignored.
int fail_some_writes(std::size_t) {
    if (failing_writes.load() == 0) return 0;
    --failing_writes;
    return ENOSPC;
}

TEST(file_logger, a_failed_write_keeps_the_line_queued_in_order) {
    logger_test::test_dir dir;
    file_logger files(dir.wide(), L"ulvo");
    files.push(at(2, L"one"), with(2));
    // Set only after "one" is on disk, so exactly the write of "two" meets the fault.
    cpplogger::details::file_system::set_write_fault_for_tests(&fail_some_writes);
    failing_writes = 1;
    {
        test_support::debug_output_capture debug;
        files.push(at(2, L"two"), with(2));
        EXPECT_THAT(debug.lines(), ElementsAre("Could not write to the log file.\n"));
    }
    // "two" waited in the queue, so this push writes it ahead of "three", keeping the order.
    files.push(at(2, L"three"), with(2));
    // The hook is global and has to be cleared, or later writes in this process would keep asking
    // it.
    cpplogger::details::file_system::set_write_fault_for_tests(nullptr);
    EXPECT_EQ(dir.read("ulvo.log"),
              "2017/03/01 14:05:09 4212 INFO one\n2017/03/01 14:05:09 4212 INFO two\n2017/03/01 14:05:09 4212 INFO three\n");
}

// A real full disk: the file size limit stops a write part-way; the part that went out is taken back,
// so the file never holds half a line, and the line follows whole once there is room again.
TEST(file_logger, a_write_cut_short_by_the_file_size_limit_leaves_no_half_line) {
    logger_test::test_dir dir;
    const int code = logger_test::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        file_logger files(dir.wide(), L"ulvo");
        files.push(at(2, L"first"), with(2));
        const std::string first = "2017/03/01 14:05:09 4212 INFO first\n";
        // Allows ten bytes beyond the first line, so the second line can only go out in part.
        rlimit limit{first.size() + 10, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        files.push(at(2, L"a second line, longer than the room left"), with(2));
        // Return code 3 means bytes of the cut-short line were left in the file.
        if (dir.read("ulvo.log") != first) return 3;
        limit.rlim_cur = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
        files.push(at(2, L"third"), with(2));
        return 0;
    });
    // The parent reads the file only after the child has ended, so the "third" push has also
    // flushed the waiting second line.
    ASSERT_EQ(code, 0);
    EXPECT_EQ(dir.read("ulvo.log"),
              "2017/03/01 14:05:09 4212 INFO first\n"
              "2017/03/01 14:05:09 4212 INFO a second line, longer than the room left\n"
              "2017/03/01 14:05:09 4212 INFO third\n");
}

TEST(file_logger, never_writes_through_a_planted_link) {
    logger_test::test_dir dir;
    logger_test::test_dir elsewhere;
    elsewhere.write("target", "untouched");
    // ulvo.log is planted as a symlink to a file in another directory; the logger must refuse to
    // open it and report that, rather than append to the target.
    std::filesystem::create_symlink(elsewhere / "target", dir / "ulvo.log");
    test_support::debug_output_capture debug;
    file_logger files(dir.wide(), L"ulvo");
    files.push(at(2, L"x"), with(2));
    EXPECT_EQ(elsewhere.read("target"), "untouched");
    EXPECT_THAT(debug.lines(), ElementsAre("Could not open log file.\n"));
}

TEST(file_logger, new_files_are_not_world_readable) {
    logger_test::test_dir dir;
    // A zero umask means the 0640 mode checked below comes from the logger's own open mode, not
    // from the umask.
    const mode_t old_mask = ::umask(0);
    {
        file_logger files(dir.wide(), L"ulvo");
        files.push(at(2, L"x"), with(2));
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "ulvo.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(backup_index, names) {
    using cpplogger::details::get_backup_index;
    using cpplogger::details::log_file_index;
    // get_backup_index takes a full path and gives the numeric suffix, or 0 when the suffix is
    // missing or not a number.
    EXPECT_EQ(get_backup_index(L"/var/log/ulvo.log.12"), 12);
    EXPECT_EQ(get_backup_index(L"/var/log/ulvo.log"), 0);
    EXPECT_EQ(get_backup_index(L"/var/log/ulvo.log.bak"), 0);
    // log_file_index gives 0 for the current file and n for "<name>.log.n". It clamps a number too
    // large for int to INT_MAX, and gives nullopt for an empty suffix, a leading zero, a non-digit
    // or a different base name.
    EXPECT_EQ(log_file_index(L"ulvo.log", L"ulvo"), 0);
    EXPECT_EQ(log_file_index(L"ulvo.log.12", L"ulvo"), 12);
    EXPECT_EQ(log_file_index(L"ulvo.log.99999999999", L"ulvo"), INT_MAX);
    EXPECT_EQ(log_file_index(L"ulvo.log.bak", L"ulvo"), std::nullopt);
    EXPECT_EQ(log_file_index(L"ulvo.log.", L"ulvo"), std::nullopt);
    EXPECT_EQ(log_file_index(L"ulvo.log.01", L"ulvo"), std::nullopt);
    EXPECT_EQ(log_file_index(L"info_file.ulvo.log", L"ulvo"), std::nullopt);
}

// Many threads log at once with small files rolling all the time: every line arrives whole, once,
// and each thread's lines keep their order across the files.
TEST(file_logger, concurrent_lines_with_rolling_are_whole_and_complete) {
    logger_test::test_dir dir;
    constexpr int threads = 8;
    // Each line is about 36 bytes, so the 16000 lines make about 576 KB, roughly 35 files of 16384
    // bytes. That stays under the limit of 100 backups, so no file falls off and every line can be
    // counted.
    constexpr int per_thread = 2000;
    {
        file_logger files(dir.wide(), L"ulvo");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    // Thread t uses id 100 + t and the text "t<t> <i>", so each line names its
                    // thread and its place in that thread's sequence.
                    files.push(message(2, 0, L"t" + std::to_wstring(t) + L" " + std::to_wstring(i), 100 + t, base_time),
                               with(2, 16384, 100));
                }
            });
        }
        for (auto& w : workers) w.join();
    }
    // Oldest file first: the highest backup number, then down to the current file.
    std::vector<std::pair<int, std::string>> ordered;
    for (const auto& name : dir.names()) {
        const auto index = cpplogger::details::log_file_index(std::wstring(name.begin(), name.end()), L"ulvo");
        ASSERT_TRUE(index) << name;
        // The index is negated so that an ascending sort puts the highest backup, the oldest file,
        // first and the current file (index 0) last.
        ordered.emplace_back(-*index, name);
    }
    std::sort(ordered.begin(), ordered.end());
    // More than ten files shows that rolling really happened many times during the run.
    ASSERT_GT(ordered.size(), 10u);
    std::vector<int> next(threads, 0);
    for (const auto& [index, name] : ordered) {
        std::istringstream content(dir.read(name));
        for (std::string line; std::getline(content, line);) {
            std::istringstream parts(line);
            std::string date, time, tid, level, who;
            int seq = -1;
            parts >> date >> time >> tid >> level >> who >> seq;
            ASSERT_EQ(level, "INFO") << line;
            const int t = std::stoi(who.substr(1));
            ASSERT_EQ(tid, std::to_string(100 + t)) << line;
            // Each thread's sequence numbers must come in order 0, 1, 2, ..., across all files, so
            // any lost, repeated, reordered or torn line fails here.
            ASSERT_EQ(seq, next[static_cast<std::size_t>(t)]) << line;
            ++next[static_cast<std::size_t>(t)];
        }
    }
    EXPECT_THAT(next, ::testing::Each(per_thread));
}

}  // namespace
