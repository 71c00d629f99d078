/*
 * Tests the reader of the logger's XML settings file. Each case writes the file into a temporary
 * directory, calls read_logger_settings on its wide path and compares the result with a
 * logger_settings value, while debug_output_capture collects the diagnostic lines the reader
 * prints. Accepted files must print nothing. A refused level name must throw
 * internal_logger_exception with an exact message. A missing, malformed or oversized file falls
 * back to default settings and reports why. check_settings_values and the two number parsers are
 * called directly.
 */
#include "logger/backend/logger_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "logger/log_test_dir.h"
#include "support/log_capture.h"

namespace {

using cpplogger::details::logger_settings;
using cpplogger::details::read_logger_settings;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a two-element settings document and pastes the given attribute text verbatim into
// developer_log and history_log, so each case varies only the attributes.
std::string settings_xml(const std::string& developer_attributes, const std::string& history_attributes) {
    return "<?xml version=\"1.0\"?>\n<log_settings>\n  <developer_log " + developer_attributes +
           "/>\n  <history_log " + history_attributes + "/>\n</log_settings>\n";
}

// The file form of logger_settings{}: the first table row expects reading it to equal the
// default-constructed value, and the size test pads this text to the exact file limit.
const std::string all_defaults =
    settings_xml("use_developer_log=\"false\" level=\"TRACE\" max_backup_index=\"4\" max_file_size=\"1048576\"",
                 "max_buffer_size=\"1048576\"");

// One table row: expected holds the settings the read must return; when it is empty, refusal holds
// the exact what() text. refusal is nullptr on accepted rows and is not read there.
struct read_case {
    const char* name;
    std::string xml;
    std::optional<logger_settings> expected;  // nullopt: the level is refused
    const char* refusal;
};

TEST(read_logger_settings, table_of_files) {
    const logger_settings defaults{};
    logger_settings custom = defaults;
    // Level 1 is the value DEBUG reads as (see the next test); the row that yields this also shows
    // that 0x10 reads as 16 and " 600000" with a leading blank reads as 600000.
    custom.level = 1;
    custom.use_developer_log = true;
    custom.max_backup_index = 16;
    custom.max_file_size = 100;
    custom.max_buffer_size = 600000;
    // A negative number wraps to the type's maximum and an oversized decimal saturates to it. The
    // read returns these unclamped and prints nothing, so no range check runs inside
    // read_logger_settings.
    logger_settings wrapped = defaults;
    wrapped.max_backup_index = 0xFFFFFFFFu;
    wrapped.max_file_size = 0xFFFFFFFFFFFFFFFFull;
    wrapped.max_buffer_size = 0xFFFFFFFFFFFFFFFFull;
    // "Yes" with a capital reads as true, while level names must be upper case, as the lower-case
    // row shows.
    logger_settings fatal = defaults;
    fatal.level = 5;
    fatal.use_developer_log = true;

    // A missing attribute, a missing history element or another root element each yields the whole
    // default value rather than a partial one. In this table only the level rows throw, and a
    // blank level has its own message.
    const std::vector<read_case> cases = {
        {"defaults written out", all_defaults, defaults, nullptr},
        {"values, blanks around the level, hexadecimal",
         settings_xml("use_developer_log=\"1\" level=\"  DEBUG \" max_backup_index=\"0x10\" max_file_size=\"100\"",
                      "max_buffer_size=\" 600000\""),
         custom, nullptr},
        {"negative and oversized numbers",
         settings_xml("use_developer_log=\"no\" level=\"TRACE\" max_backup_index=\"-1\" "
                      "max_file_size=\"99999999999999999999\"",
                      "max_buffer_size=\"-1\""),
         wrapped, nullptr},
        {"FATAL, yes", settings_xml("use_developer_log=\"Yes\" level=\"FATAL\" max_backup_index=\"4\" max_file_size=\"1048576\"",
                                    "max_buffer_size=\"1048576\""),
         fatal, nullptr},
        {"missing attribute", settings_xml("use_developer_log=\"true\" level=\"ERROR\" max_backup_index=\"4\"", "max_buffer_size=\"1\""),
         defaults, nullptr},
        {"missing history element",
         "<log_settings><developer_log use_developer_log=\"true\" level=\"INFO\" max_backup_index=\"4\" "
         "max_file_size=\"1\"/></log_settings>",
         defaults, nullptr},
        {"other root", "<settings/>", defaults, nullptr},
        {"lower-case level", settings_xml("use_developer_log=\"true\" level=\"debug\" max_backup_index=\"4\" max_file_size=\"1\"", "max_buffer_size=\"1\""),
         std::nullopt, "Incorrect log level config value."},
        {"UNKNOWN level", settings_xml("use_developer_log=\"true\" level=\"UNKNOWN\" max_backup_index=\"4\" max_file_size=\"1\"", "max_buffer_size=\"1\""),
         std::nullopt, "Incorrect log level config value."},
        {"level that is not UTF-8", settings_xml("use_developer_log=\"true\" level=\"DEBUG\xff\" max_backup_index=\"4\" max_file_size=\"1\"", "max_buffer_size=\"1\""),
         std::nullopt, "Incorrect log level config value."},
        {"blank level", settings_xml("use_developer_log=\"true\" level=\"  \" max_backup_index=\"4\" max_file_size=\"1\"", "max_buffer_size=\"1\""),
         std::nullopt, "Empty log level config value."},
    };
    // One directory serves every row, and each row overwrites the same file, so no row depends on
    // another's leftovers.
    logger_test::test_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("ulvo.xml", c.xml);
        // Created after the write, so only the lines from this row's read are counted.
        test_support::debug_output_capture debug;
        const std::wstring path = (dir / "ulvo.xml").wstring();
        if (c.expected) {
            EXPECT_EQ(read_logger_settings(path), *c.expected);
            EXPECT_THAT(debug.lines(), IsEmpty());
        } else {
            try {
                read_logger_settings(path);
                // Reached only if the read returned, which a refused level must not do.
                ADD_FAILURE() << "no exception";
            } catch (const cpplogger::details::internal_logger_exception& e) {
                EXPECT_STREQ(e.what(), c.refusal);
            }
        }
    }
}

// Level names map to 0 through 5 in order from TRACE to FATAL; a mismatch prints the offending
// name.
TEST(read_logger_settings, every_level_name_reads_as_its_value) {
    logger_test::test_dir dir;
    const std::pair<const char*, int> levels[] = {{"TRACE", 0}, {"DEBUG", 1}, {"INFO", 2},
                                                  {"WARN", 3},  {"ERROR", 4}, {"FATAL", 5}};
    for (const auto& [name, value] : levels) {
        dir.write("ulvo.xml", settings_xml(std::string("use_developer_log=\"true\" level=\"") + name +
                                               "\" max_backup_index=\"4\" max_file_size=\"1048576\"",
                                           "max_buffer_size=\"1048576\""));
        EXPECT_EQ(read_logger_settings((dir / "ulvo.xml").wstring()).level, value) << name;
    }
}

// With no file yet, the read prints two lines: the failed attribute lookup with error 2, then the
// not-found status.
TEST(read_logger_settings, broken_missing_and_oversized_files_give_defaults_with_a_report) {
    logger_test::test_dir dir;
    const std::wstring path = (dir / "ulvo.xml").wstring();
    {
        test_support::debug_output_capture debug;
        EXPECT_EQ(read_logger_settings(path), logger_settings{});
        EXPECT_THAT(debug.lines(), ElementsAre("GetFileAttributesExW failed with error:2\n",
                                               "File was not found,status: 1,offset: 0, apply default logger settings.\n"));
    }
    {
        // An unclosed developer_log is reported with the parser's status and byte offset, and the
        // caller still gets defaults instead of an exception.
        dir.write("ulvo.xml", "<log_settings><developer_log></log_settings>");
        test_support::debug_output_capture debug;
        EXPECT_EQ(read_logger_settings(path), logger_settings{});
        EXPECT_THAT(debug.lines(),
                    ElementsAre("Start-end tags mismatch,status: 14,offset: 31, apply default logger settings.\n"));
    }
    // The limit is exact: a file of 1048576 bytes is read, one byte more is not.
    std::string padded = all_defaults;
    // Blanks inserted before the root element bring the file to exactly 1048576 bytes. Swapping
    // TRACE for DEBUG, both five letters, keeps that size and lets the level prove the file was
    // really parsed and not defaulted.
    padded.insert(padded.find("<log_settings>"), std::string(1048576 - all_defaults.size(), ' '));
    padded.replace(padded.find("TRACE"), 5, "DEBUG");
    ASSERT_EQ(padded.size(), 1048576u);
    dir.write("ulvo.xml", padded);
    EXPECT_EQ(read_logger_settings(path).level, 1);
    // One extra blank tips the file over the limit. It is then refused with a message holding the
    // narrow path, and defaults are applied.
    dir.write("ulvo.xml", padded + " ");
    test_support::debug_output_capture debug;
    EXPECT_EQ(read_logger_settings(path), logger_settings{});
    EXPECT_THAT(debug.lines(), ElementsAre("Very big config file: " + (dir / "ulvo.xml").string() +
                                           ", apply default logger settings.\n"));
}

// The allowed ranges are: backups 1..100, buffer 524288..2097152, file size 524288..104857600.
// Each value outside its range is clamped and adds one report line. The second row traces this:
// 0→1, 524287→524288 and 100→524288, giving 3 lines. The rows that sit exactly on the bounds stay
// silent.
TEST(check_settings_values, clamps_each_value_and_reports_it) {
    struct clamp_case {
        std::uint32_t backups;
        std::uint64_t buffer;
        std::uint64_t file;
        std::uint32_t backups_after;
        std::uint64_t buffer_after;
        std::uint64_t file_after;
        std::size_t reports;
    };
    const clamp_case cases[] = {
        {4, 1048576, 1048576, 4, 1048576, 1048576, 0},
        {0, 524287, 100, 1, 524288, 524288, 3},
        {101, 2097153, 104857601, 100, 2097152, 104857600, 3},
        {1, 524288, 524288, 1, 524288, 524288, 0},
        {100, 2097152, 104857600, 100, 2097152, 104857600, 0},
        {0xFFFFFFFFu, ~0ull, ~0ull, 100, 2097152, 104857600, 3},
    };
    for (const auto& c : cases) {
        logger_settings s;
        s.max_backup_index = c.backups;
        s.max_buffer_size = c.buffer;
        s.max_file_size = c.file;
        test_support::debug_output_capture debug;
        cpplogger::details::check_settings_values(s, L"/etc/ulvo/ulvo.xml");
        EXPECT_EQ(s.max_backup_index, c.backups_after);
        EXPECT_EQ(s.max_buffer_size, c.buffer_after);
        EXPECT_EQ(s.max_file_size, c.file_after);
        EXPECT_EQ(debug.lines().size(), c.reports);
    }
    // Default backup and buffer values are in range, so the one small file size yields exactly one
    // line, naming the path and both values.
    logger_settings s;
    s.max_file_size = 100;
    test_support::debug_output_capture debug;
    cpplogger::details::check_settings_values(s, L"/etc/ulvo/ulvo.xml");
    EXPECT_THAT(debug.lines(), ElementsAre("Replace current 'max_file_size' for file: /etc/ulvo/ulvo.xml with value = "
                                           "524288. Original value was = 100.\n"));
}

TEST(parse_settings_numbers, follow_the_unsigned_readers) {
    using cpplogger::details::parse_settings_uint32;
    using cpplogger::details::parse_settings_uint64;
    // Leading blanks are skipped and reading stops at the first character that is not a digit of
    // the base, so " \t12abc" gives 12 and "1e3" gives 1.
    EXPECT_EQ(parse_settings_uint32("12"), 12u);
    EXPECT_EQ(parse_settings_uint32(" \t12abc"), 12u);
    // A 0x or 0X prefix selects base 16 with either letter case; empty text and a bare "0x" both
    // give 0.
    EXPECT_EQ(parse_settings_uint32("0x10"), 16u);
    EXPECT_EQ(parse_settings_uint32("0XfF"), 255u);
    EXPECT_EQ(parse_settings_uint32("1e3"), 1u);
    EXPECT_EQ(parse_settings_uint32(""), 0u);
    EXPECT_EQ(parse_settings_uint32("0x"), 0u);
    // A leading minus wraps modulo the width, so -2 gives 0xFFFFFFFE.
    EXPECT_EQ(parse_settings_uint32("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_settings_uint32("-2"), 0xFFFFFFFEu);
    // A value past the width saturates to the maximum instead of wrapping, for 32 and 64 bits
    // alike.
    EXPECT_EQ(parse_settings_uint32("4294967296"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_settings_uint32("4294967295"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_settings_uint64("18446744073709551615"), ~0ull);
    EXPECT_EQ(parse_settings_uint64("18446744073709551616"), ~0ull);
    EXPECT_EQ(parse_settings_uint64("-1"), ~0ull);
    EXPECT_EQ(parse_settings_uint64("0x10000000000000000"), ~0ull);
}

}  // namespace
