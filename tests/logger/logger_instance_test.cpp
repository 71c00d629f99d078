/*
 * Tests the backend Logger object directly, and the process-wide logger through cpplogger. It
 * covers reading and checking the settings file, writing to the log file by level, reloading and
 * watching the settings, reporting switches of the developer log, and behaviour at exit. Settings
 * files are built by settings_xml and given fixed, growing write times so that each change is
 * seen. Cases that touch the process's single logger instance run in forked or re-executed
 * children, because that instance can be initialized only once per process. The switch callback
 * records into a mutex-guarded vector because the watcher thread may call it.
 */
#include "logger/backend/logger_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "logger/cpplogger.h"
#include "logger/backend/details/logger.h"
#include "logger/log_test_dir.h"
#include "support/log_capture.h"

namespace {

using cpplogger::details::Logger;
using cpplogger::details::logger_settings;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reaches the process's history before main runs.
const bool logged_before_main = [] {
    // This runs during static initialization, before main and before any initialize call, so the
    // line can only be held in the history; a process test later looks for it in the dump.
    ULVO_LOG(info) << L"logged by a static constructor";
    return true;
}();

std::string settings_xml(bool use, const std::string& level, const std::string& file_size = "1048576",
                         const std::string& buffer_size = "1048576") {
    // Only the developer-log switch, the level, the maximum file size and the history buffer size
    // vary; max_backup_index stays 4.
    return std::string("<log_settings><developer_log use_developer_log=\"") + (use ? "true" : "false") + "\" level=\"" +
           level + "\" max_backup_index=\"4\" max_file_size=\"" + file_size +
           "\"/><history_log max_buffer_size=\"" + buffer_size + "\"/></log_settings>";
}

// Rewrites the settings file and moves its write time on, so a watcher cannot miss the change.
void rewrite(const logger_test::test_dir& dir, const std::string& content, int seconds_later) {
    dir.write("ulvo.xml", content);
    // Write times start at a fixed base and grow by seconds_later, so each rewrite is strictly
    // newer than the one before it.
    archive_test::set_mtime(dir / "ulvo.xml", 1'000'000'000 + seconds_later);
}

// Switches of the developer log as the callback heard them (from the watcher thread too).
std::mutex switches_mutex;
std::vector<bool> switches_seen;
void record_switch(bool on) {
    std::lock_guard lock(switches_mutex);
    switches_seen.push_back(on);
}
std::vector<bool> switches() {
    std::lock_guard lock(switches_mutex);
    return switches_seen;
}
void clear_switches() {
    std::lock_guard lock(switches_mutex);
    switches_seen.clear();
}

TEST(Logger, initialize_checks_the_settings_and_writes_only_at_or_above_the_level) {
    logger_test::test_dir configs;
    logger_test::test_dir logs;
    // A max_file_size of 100 is below what initialize accepts, so it is replaced by 524288, with
    // one debug line naming the file, the new value and the old one.
    configs.write("ulvo.xml", settings_xml(true, "INFO", "100"));
    test_support::debug_output_capture debug;
    Logger logger;
    // With the fifth argument false, the initialize flag is expected to stay false; the watcher
    // test passes true and expects the flag set.
    logger.initialize(configs.wide(), L"ulvo.xml", logs.wide(), L"ulvo", false, {});
    EXPECT_THAT(debug.lines(), ElementsAre("Replace current 'max_file_size' for file: " + (configs / "ulvo.xml").string() +
                                           " with value = 524288. Original value was = 100.\n"));
    EXPECT_EQ(logger.get_settings().max_file_size, 524288u);
    EXPECT_TRUE(logger.get_settings().use_developer_log);
    EXPECT_EQ(logger.get_config_file_path(), (configs / "ulvo.xml").wstring());
    EXPECT_EQ(logger.get_logs_path(), logs.wide());
    EXPECT_EQ(logger.get_log_name(), L"ulvo");
    EXPECT_FALSE(logger.get_initialize_flag());

    // Level 1 is below INFO and is dropped, while the line with level -1 is still expected in the
    // file, named UNKNOWN.
    logger.write(cpplogger::message(1, 0, L"below the level", 7, 0));
    logger.write(cpplogger::message(2, 0, L"at the level", 7, 0));
    logger.write(cpplogger::message(-1, 0, L"no level name", 7, 0));
    EXPECT_EQ(logs.read("ulvo.log"), "1970/01/01 00:00:00 7 INFO at the level\n1970/01/01 00:00:00 7 UNKNOWN no level name\n");
}

TEST(Logger, unreadable_settings_at_initialization_give_the_defaults) {
    logger_test::test_dir configs;
    // An unknown level name makes the whole file unreadable at initialization, so every setting
    // falls back to its default.
    configs.write("ulvo.xml", settings_xml(true, "verbose"));
    test_support::debug_output_capture debug;
    Logger logger;
    logger.initialize(configs.wide(), L"ulvo.xml", L"", L"ulvo", false, {});
    EXPECT_EQ(logger.get_settings(), logger_settings{});
    EXPECT_THAT(debug.lines(), ElementsAre("Could not read logger settings. Error: Incorrect log level config value.\n"));
}

TEST(Logger, reload_applies_changes_and_reports_switches_of_the_developer_log) {
    logger_test::test_dir configs;
    configs.write("ulvo.xml", settings_xml(false, "TRACE"));
    clear_switches();
    Logger logger;
    // No watcher runs here, so each change is applied only by calling reload_settings.
    logger.initialize(configs.wide(), L"ulvo.xml", L"", L"ulvo", false, &record_switch);
    test_support::debug_output_capture debug;

    // Only a change of use_developer_log reaches the callback: switching it on here is reported,
    // while the level and size change below is not.
    configs.write("ulvo.xml", settings_xml(true, "TRACE"));
    logger.reload_settings();
    EXPECT_THAT(switches(), ElementsAre(true));

    configs.write("ulvo.xml", settings_xml(true, "WARN", "2000000"));
    logger.reload_settings();
    EXPECT_EQ(logger.get_settings().level, 3);
    EXPECT_EQ(logger.get_settings().max_file_size, 2000000u);
    EXPECT_THAT(switches(), ElementsAre(true));

    // Reloading an unchanged file applies nothing and writes one debug line.
    logger.reload_settings();
    EXPECT_THAT(debug.lines(),
                ElementsAre("Settings read from configuration file does not differ from the current settings.\n"));

    // An empty level is an error on reload, yet unlike at initialization the current settings are
    // kept, so no switch-off is reported.
    configs.write("ulvo.xml", settings_xml(false, ""));
    logger.reload_settings();
    EXPECT_EQ(logger.get_settings().level, 3);  // a bad level keeps what is there
    EXPECT_THAT(debug.lines(), Contains("Could not read logger settings. Error: Empty log level config value.\n"));

    // A truncated document gives the defaults, which turn the developer log off and report false.
    configs.write("ulvo.xml", "<log_settings>");
    logger.reload_settings();
    EXPECT_EQ(logger.get_settings(), logger_settings{});  // a broken file gives the defaults
    EXPECT_THAT(switches(), ElementsAre(true, false));
}

template <class Predicate>
bool eventually(Predicate done) {
    // Checks every 5 ms for up to 20 s and returns false on timeout, so a missed change fails the
    // test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Logger, watcher_sees_a_rewritten_a_replaced_and_a_recreated_file) {
    logger_test::test_dir configs;
    rewrite(configs, settings_xml(false, "TRACE"), 0);
    clear_switches();
    Logger logger(std::chrono::milliseconds(10));
    logger.initialize(configs.wide(), L"ulvo.xml", L"", L"ulvo", true, &record_switch);
    EXPECT_TRUE(logger.get_initialize_flag());

    rewrite(configs, settings_xml(false, "DEBUG"), 1);
    EXPECT_TRUE(eventually([&] { return logger.get_settings().level == 1; }));

    // Replaced by renaming another file over it.
    configs.write("next.xml", settings_xml(true, "INFO"));
    // The replacing file gets a newer write time before the rename, so the change is seen even
    // though the path stays the same.
    archive_test::set_mtime(configs / "next.xml", 1'000'000'002);
    std::filesystem::rename(configs / "next.xml", configs / "ulvo.xml");
    EXPECT_TRUE(eventually([&] { return logger.get_settings().level == 2; }));
    EXPECT_TRUE(eventually([&] { return switches().size() == 1; }));

    // Deleting the file changes nothing; a new one is read again.
    std::filesystem::remove(configs / "ulvo.xml");
    // Gives the watcher time to notice the deletion; the level must still be INFO afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(logger.get_settings().level, 2);
    rewrite(configs, settings_xml(true, "ERROR"), 3);
    EXPECT_TRUE(eventually([&] { return logger.get_settings().level == 4; }));
    // The developer log stayed on through every change after the first, so only one switch was
    // reported.
    EXPECT_THAT(switches(), ElementsAre(true));
}

TEST(Logger, failed_initialization_ends_the_watcher_it_started) {
    logger_test::test_dir configs;
    configs.write("ulvo.xml", settings_xml(true, "TRACE"));
    Logger logger(std::chrono::milliseconds(10));
    // The exception from the switch callback propagates out of initialize, even though a watcher
    // had already been started.
    EXPECT_THROW(logger.initialize(configs.wide(), L"ulvo.xml", L"", L"ulvo", true,
                                   [](bool) { throw std::runtime_error("callback failed"); }),
                 std::runtime_error);
    // Destroying the logger joins the watcher, which never received its logger.
}

// What the dumps in `logs` hold, whether still loose or packed into archives by now.
std::string dumped_text(const logger_test::test_dir& logs) {
    std::string text;
    for (const auto& name : logs.names()) {
        // Archives are read entry by entry and loose files other than the main log are read whole,
        // so the text is the same whether or not the dumps have been packed yet.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
            for (const auto& entry : archive_test::read_back(logs / name)) text += entry.data;
        } else if (name != "ulvo.log") {
            text += logs.read(name);
        }
    }
    return text;
}

// Exit-time code: a handler registered before any static object was made runs after the logger
// holder's destructor, like the destructor of a static object made early.
std::atomic<bool> log_at_exit{false};
void log_after_the_exit_step() {
    // The flag is set only inside the exit test's child, so any other process that runs this
    // handler at exit logs nothing.
    if (!log_at_exit) return;
    ULVO_LOG(error) << L"logged after the exit step";
    ULVO_TRACE_SCOPE("exit_time::handler");
}
[[gnu::constructor(102)]] void register_exit_time_logging() { std::atexit(&log_after_the_exit_step); }

TEST(exit_step, statements_after_the_holder_is_gone_leave_no_trace) {
    logger_test::test_dir configs;
    logger_test::test_dir logs;
    configs.write("ulvo.xml", settings_xml(true, "TRACE"));
    // Runs in a forked child, so the process-wide logger is initialized there and its exit steps
    // run without touching the test process.
    const int code = logger_test::run_in_child([&] {
        if (!cpplogger::initialize(configs.wide(), L"ulvo.xml", logs.wide(), L"ulvo", true, {})) return 2;
        ULVO_LOG(info) << L"logged before exit";
        log_at_exit = true;
        return 0;
    });
    EXPECT_EQ(code, 0);
    const std::string file = logs.read("ulvo.log");
    EXPECT_THAT(file, HasSubstr("INFO logged before exit"));
    EXPECT_THAT(file, ::testing::Not(HasSubstr("after the exit step")));
    // The error logged by the exit handler produces neither a line nor a dump, so the directory
    // holds only the main log.
    EXPECT_THAT(logs.names(), ElementsAre("ulvo.log"));  // no dump either
}

// The process's instance is made once per process: each case runs in a child of its own.
class process_logger : public ::testing::Test {
protected:
    // The threadsafe style runs each death-test body in a freshly started process, so the single
    // logger instance and the static constructor above start over in every case.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Counts a failed condition into a local variable named failures, which each child body must
// declare, and prints it to stderr, since the child reports back only through its exit code.
#define CHILD_EXPECT(condition)                                                  \
    do {                                                                         \
        if (!(condition)) {                                                      \
            std::fprintf(stderr, "failed: %s (line %d)\n", #condition, __LINE__); \
            failures++;                                                          \
        }                                                                        \
    } while (false)

TEST_F(process_logger, initializes_once_and_feeds_the_log_file_and_the_dumps) {
    // Before initialize, the getters are expected to read empty with the developer log off, and a
    // statement reaches the history only. A second initialize returns false and changes nothing.
    // The file takes only lines at or above INFO. The dump, read after the ERROR line, is expected
    // to also hold the static-constructor line, the pre-initialize line and the DEBUG line.
    EXPECT_EXIT(
        {
            int failures = 0;
            {  // the directories are removed before the child exits
                logger_test::test_dir configs;
                logger_test::test_dir logs;
                configs.write("ulvo.xml", settings_xml(true, "INFO"));
                CHILD_EXPECT(logged_before_main);
                CHILD_EXPECT(cpplogger::get_logs_directory().empty());
                CHILD_EXPECT(cpplogger::get_log_name().empty());
                CHILD_EXPECT(!cpplogger::get_settings().use_developer_log);
                ULVO_LOG(info) << L"before initialize";  // history only

                clear_switches();
                CHILD_EXPECT(cpplogger::initialize(configs.wide(), L"ulvo.xml", logs.wide(), L"ulvo", false, &record_switch));
                CHILD_EXPECT(!cpplogger::initialize(L"/nonexistent", L"other.xml", L"/nonexistent", L"other", true, {}));
                CHILD_EXPECT(cpplogger::get_logs_directory() == logs.wide());
                CHILD_EXPECT(cpplogger::get_log_name() == L"ulvo");
                CHILD_EXPECT(switches() == std::vector<bool>{true});

                ULVO_LOG(debug) << L"below the level";
                ULVO_LOG(info) << L"to the file";
                ULVO_LOG(error) << L"failure";
                const std::string file = logs.read("ulvo.log");
                CHILD_EXPECT(file.find("below the level") == std::string::npos);
                CHILD_EXPECT(file.find("INFO to the file") != std::string::npos);
                CHILD_EXPECT(file.find("ERROR failure") != std::string::npos);

                const std::string dump = dumped_text(logs);
                CHILD_EXPECT(dump.find("INFO logged by a static constructor") != std::string::npos);
                CHILD_EXPECT(dump.find("INFO before initialize") != std::string::npos);
                CHILD_EXPECT(dump.find("DEBUG below the level") != std::string::npos);
                CHILD_EXPECT(dump.find("ERROR failure") != std::string::npos);
            }
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(process_logger, history_limit_follows_the_settings) {
    // The history buffer size is 524288 here. Counting newline characters checks that the dump
    // holds exactly 2048 lines, so the older messages must have been dropped.
    EXPECT_EXIT(
        {
            int failures = 0;
            {  // the directories are removed before the child exits
                logger_test::test_dir configs;
                logger_test::test_dir logs;
                configs.write("ulvo.xml", settings_xml(false, "INFO", "1048576", "524288"));
                CHILD_EXPECT(cpplogger::initialize(configs.wide(), L"ulvo.xml", logs.wide(), L"ulvo", false, {}));
                // 524288 bytes hold 2048 messages of 104 units (256 bytes each); 3000 are logged.
                for (int i = 0; i < 3000; ++i) ULVO_LOG(info) << std::wstring(100, L'x') << (1000 + i);
                ULVO_LOG(error) << L"failure";
                const std::string dump = dumped_text(logs);
                CHILD_EXPECT(std::count(dump.begin(), dump.end(), '\n') == 2048);
            }
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
