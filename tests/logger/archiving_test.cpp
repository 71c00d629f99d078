/*
 * Tests archive_stale_logs and its helpers: dated dump files of a log name are packed into one zip
 * named by the time and then removed, colliding names get numbered suffixes, and the oldest .zip
 * files are deleted while their total exceeds a size limit. A fixed clock set through
 * set_clock_for_tests makes archive names predictable, and read_back checks each archive with
 * outside zip readers. Further cases cover entries that are not regular files, a linked log
 * directory, a failing write, and unset or missing directories, each checked by listing the
 * directory afterwards.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_test_support.h"
#include "common/date_helpers.h"
#include "logger/backend/archiving.h"
#include "support/log_capture.h"

namespace {

namespace archiving = cpplogger::details::archiving;
using archive_test::exists;
using archive_test::read_back;
using archive_test::temp_dir;
using archive_test::wide;
using test_support::write_bytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// Every archive name in these tests is derived from this instant through stamp().
constexpr std::time_t fixed_now = 1781013909;  // 2026-06-09 14:05:09 UTC; TZ is UTC in tests

std::time_t fixed_clock() { return fixed_now; }

std::string stamp() { return date_helpers::format_time(fixed_now, "%Y-%m-%d_%H-%M-%S"); }

// Names the archives by a fixed clock while alive.
struct fixed_clock_scope {
    // The destructor passes nullptr so later tests get the real clock back.
    fixed_clock_scope() { archiving::set_clock_for_tests(&fixed_clock); }
    ~fixed_clock_scope() { archiving::set_clock_for_tests(nullptr); }
};

// Sorted so listings compare in a fixed order with ElementsAre; the directory must exist, as a
// null DIR is not checked.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> names_in(const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& e : read_back(archive)) names.push_back(e.name);
    return names;
}

TEST(archiving, packs_and_deletes_only_the_dated_dump_files_of_the_log_name) {
    const fixed_clock_scope clock;
    const temp_dir dir;
    const temp_dir outside;
    // All three dumps begin with 'ulvo' and a date, including one whose log name merely starts
    // with 'ulvo', so matching is by prefix.
    const std::string error_dump = "ulvo2026-06-09_14-05-01_1820_4212_ERROR.log";
    const std::string thread_dump = "ulvo2026-06-09_14-05-01_1820_4212_5000.log";
    const std::string client_dump = "ulvo_cli2026-06-09_14-05-01_77_78_ERROR.log";
    write_bytes(dir / error_dump, archive_test::log_text(50000));
    write_bytes(dir / thread_dump, "thread 5000\r\n");
    write_bytes(dir / client_dump, "the client's log name begins with the service's\r\n");
    // Never archived: the log and its backups, an undated name, another log name, and entries
    // that are not regular files even though their names look like dumps.
    const std::vector<std::string> kept = {"ulvo.log", "ulvo.log.1", "ulvo_crash.log", "other2026-06-09.log"};
    for (const auto& name : kept) write_bytes(dir / name, name);
    // The link's target sits outside the log directory; its content is checked at the end, so
    // packing or deleting through the link would show.
    write_bytes(outside / "secret", "root only");
    ::chmod((outside / "secret").c_str(), 0600);
    ::symlink((outside / "secret").c_str(), (dir / "ulvo2026-06-09_link.log").c_str());
    ::mkdir((dir / "ulvo2026-06-09_dir.log").c_str(), 0700);
    ::mkfifo((dir / "ulvo2026-06-09_fifo.log").c_str(), 0600);

    // 1048576 is the size limit for archives, large enough that no trimming happens here.
    archiving::archive_stale_logs(wide(dir.path()), L"ulvo", 1048576);

    const std::string archive = "ulvo" + stamp() + ".zip";
    const auto entries = read_back(dir / archive);
    // Only the three regular dump files are packed.
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) {
        // Only the large dump's data is compared byte for byte.
        if (e.name == error_dump) {
            EXPECT_EQ(e.data, archive_test::log_text(50000));
        }
    }
    EXPECT_THAT(names_in(dir / archive), UnorderedElementsAre(error_dump, thread_dump, client_dump));
    // The packed dumps are gone; every kept file and every non-regular entry remains.
    EXPECT_THAT(entries_of(dir.path()),
                UnorderedElementsAre(archive, "ulvo.log", "ulvo.log.1", "ulvo_crash.log", "other2026-06-09.log",
                                     "ulvo2026-06-09_link.log", "ulvo2026-06-09_dir.log", "ulvo2026-06-09_fifo.log"));
    EXPECT_EQ(archive_test::read_file(outside / "secret"), "root only");
}

TEST(archiving, archivings_in_the_same_second_get_numbered_names) {
    const fixed_clock_scope clock;
    const temp_dir dir;
    // Each run adds one dump and archives it within the same fixed second, so the names collide
    // and become _(1) and _(2).
    for (int run = 0; run < 3; ++run) {
        write_bytes(dir / ("ulvo2026-06-09_14-05-0" + std::to_string(run) + "_1_2_ERROR.log"), "x");
        archiving::archive_stale_logs(wide(dir.path()), L"ulvo", 1048576);
    }
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("ulvo" + stamp() + ".zip", "ulvo" + stamp() + "_(1).zip",
                                                    "ulvo" + stamp() + "_(2).zip"));
    // The third archive holds only the third dump, which shows earlier dumps were removed after
    // packing.
    EXPECT_THAT(names_in(dir / ("ulvo" + stamp() + "_(2).zip")), ElementsAre("ulvo2026-06-09_14-05-02_1_2_ERROR.log"));
    // A link takes a name, even a dangling one; a directory of the name counts as free.
    const temp_dir other;
    ::symlink("/nonexistent", (other / ("ulvo" + stamp() + ".zip")).c_str());
    ::mkdir((other / ("ulvo" + stamp() + "_(1).zip")).c_str(), 0700);
    EXPECT_EQ(archiving::make_archive_name(wide(other.path()), L"ulvo"), wide("ulvo" + stamp() + "_(1).zip"));
}

TEST(archiving, the_oldest_archives_go_while_their_total_exceeds_the_limit) {
    const fixed_clock_scope clock;
    // Run once with a dump to pack and once without, so trimming must happen even when nothing new
    // is archived.
    for (const bool with_dumps : {true, false}) {
        const temp_dir dir;
        // Written at different times; the names sort the other way round on purpose.
        const char* names[] = {"c.zip", "b.zip", "a.zip"};
        for (int i = 0; i < 3; ++i) {
            // Three 300000-byte archives total 900000 against a limit of 524288: removing c.zip
            // (oldest) leaves 600000, still over, then b.zip leaves 300000, so only a.zip stays.
            write_bytes(dir / names[i], std::string(300000, 'z'));
            archive_test::set_mtime(dir / names[i], 1700000000 + i * 60);
        }
        if (with_dumps) write_bytes(dir / "ulvo2026-06-09_14-05-09_1_2_ERROR.log", "x");
        archiving::archive_stale_logs(wide(dir.path()), L"ulvo", 524288);
        if (with_dumps) {
            // The new archive is counted from the next run on.
            EXPECT_THAT(entries_of(dir.path()), ElementsAre("a.zip", "ulvo" + stamp() + ".zip"));
        } else {
            EXPECT_THAT(entries_of(dir.path()), ElementsAre("a.zip"));
        }
    }
}

TEST(archiving, only_regular_files_named_dot_zip_count_as_archives) {
    const fixed_clock_scope clock;
    const temp_dir base;
    // ".zip" in the directory's path and inside names must not make logs into archives.
    const std::string dir = base / "logs.zip.d";
    ::mkdir(dir.c_str(), 0700);
    // Each of these files alone exceeds the 524288 limit, so counting any as an archive would
    // cause a deletion.
    write_bytes(dir + "/ulvo.log", std::string(600000, 'l'));
    write_bytes(dir + "/notes.zip.txt", std::string(600000, 'n'));
    ::mkdir((dir + "/old.zip").c_str(), 0700);
    write_bytes(dir + "/old.zip/inside", "kept");
    write_bytes(base / "target.zip", std::string(600000, 't'));
    ::symlink((base / "target.zip").c_str(), (dir + "/link.zip").c_str());
    archiving::archive_stale_logs(wide(dir), L"ulvo", 524288);
    // There are no dated dumps, so no archive is made, and nothing is trimmed.
    EXPECT_THAT(entries_of(dir), ElementsAre("link.zip", "notes.zip.txt", "old.zip", "ulvo.log"));
    EXPECT_TRUE(exists(dir + "/old.zip/inside"));
    EXPECT_TRUE(exists(base / "target.zip"));
}

// The log directory configured as a link to the real one: dumps are packed and old archives
// trimmed through it, while a link inside it still counts for nothing.
TEST(archiving, a_linked_log_directory_archives_like_a_plain_one) {
    const fixed_clock_scope clock;
    const temp_dir base;
    const std::string real = base / "real";
    ::mkdir(real.c_str(), 0700);
    // ASSERT, since every later check depends on reaching real through the link.
    ASSERT_EQ(::symlink(real.c_str(), (base / "logs").c_str()), 0);
    // old.zip (600000) plus new.zip (300000) exceed 524288; removing the older leaves 300000,
    // under the limit.
    write_bytes(real + "/old.zip", std::string(600000, 'z'));
    archive_test::set_mtime(real + "/old.zip", 1700000000);
    write_bytes(real + "/new.zip", std::string(300000, 'z'));
    archive_test::set_mtime(real + "/new.zip", 1700000060);
    write_bytes(real + "/ulvo2026-06-09_14-05-01_1_2_ERROR.log", "dump");
    write_bytes(base / "elsewhere.zip", std::string(600000, 'e'));
    ::symlink((base / "elsewhere.zip").c_str(), (real + "/link.zip").c_str());
    // No debug output is expected, so working through the linked directory must report no error.
    const test_support::debug_output_capture debug;

    archiving::archive_stale_logs(wide(base / "logs"), L"ulvo", 524288);

    EXPECT_THAT(debug.lines(), testing::IsEmpty());
    EXPECT_THAT(entries_of(real), ElementsAre("link.zip", "new.zip", "ulvo" + stamp() + ".zip"));
    EXPECT_THAT(names_in(real + "/ulvo" + stamp() + ".zip"), ElementsAre("ulvo2026-06-09_14-05-01_1_2_ERROR.log"));
    EXPECT_TRUE(exists(base / "elsewhere.zip"));
}

TEST(archiving, the_prefix_is_the_log_name_cut_before_the_process_id) {
    const fixed_clock_scope clock;
    const std::string pid = std::to_string(::getpid());
    // The prefix ends before '_<pid>' of this process, whatever follows it, whether '_worker' or
    // another digit.
    EXPECT_EQ(archiving::archive_prefix(wide("ulvo_" + pid + "_worker")), L"ulvo");
    EXPECT_EQ(archiving::archive_prefix(wide("ulvo_" + pid + "0")), wide("ulvo"));
    // 'ulvo_1' is cut only when this process's id is 1; otherwise the digits are kept.
    EXPECT_EQ(archiving::archive_prefix(L"ulvo_1"), pid == "1" ? L"ulvo" : L"ulvo_1");

    const temp_dir dir;
    write_bytes(dir / "ulvo2026-06-09_14-05-09_1_2_ERROR.log", "x");
    // Given the long log name, the archive is still named by the cut prefix.
    archiving::archive_stale_logs(wide(dir.path()), wide("ulvo_" + pid + "_worker"), 1048576);
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("ulvo" + stamp() + ".zip"));

    // contains_date looks for four ASCII digits, a dash, two digits, a dash and two digits
    // anywhere in the name, without checking the values.
    for (const char* name : {"2026-06-09", "x1234-56-78y", "ulvo0000-00-00"}) EXPECT_TRUE(archiving::contains_date(wide(name))) << name;
    for (const char* name : {"", "2026-6-09", "2026_06_09", "202６-06-09", "2026-06-0"}) {
        EXPECT_FALSE(archiving::contains_date(wide(name))) << name;
    }
}

TEST(archiving, a_failing_zip_writer_leaves_no_archive_and_every_dump_file) {
    const fixed_clock_scope clock;
    const temp_dir dir;
    // random_bytes barely compresses, so the two 200000-byte files cannot fit in an archive under
    // the 250000-byte cap.
    write_bytes(dir / "ulvo2026-06-09_a.log", archive_test::random_bytes(200000, 1));
    write_bytes(dir / "ulvo2026-06-09_b.log", archive_test::random_bytes(200000, 2));
    const test_support::debug_output_capture debug;
    {
        // Scoped so the limit is lifted before the listing and checks below.
        const archive_test::file_size_limit limit(250000);
        archiving::archive_stale_logs(wide(dir.path()), L"ulvo", 1048576);
    }

    // The write failed, so no partial archive remains and both dumps are kept.
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("ulvo2026-06-09_a.log", "ulvo2026-06-09_b.log"));
    ASSERT_EQ(debug.lines().size(), 1u);
    EXPECT_THAT(debug.lines()[0], HasSubstr("Could not write the archive " + dir / ("ulvo" + stamp() + ".zip")));
}

TEST(archiving, an_unset_log_directory_or_name_touches_nothing) {
    const fixed_clock_scope clock;
    const temp_dir dir;
    write_bytes(dir / "ulvo2026-06-09_a.log", "a");
    write_bytes(dir / "2026-06-09_b.log", "b");
    write_bytes(dir / "big.zip", std::string(1000, 'z'));
    // Were the directory taken as the current one, or the name as matching everything, these
    // files would be packed or trimmed.
    char previous[4096];
    // The current directory is saved and restored so an empty directory argument can be shown not
    // to fall back to it.
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // A limit of 10 bytes would trim big.zip if trimming ran.
    archiving::archive_stale_logs(L"", L"ulvo", 10);
    ASSERT_EQ(::chdir(previous), 0);
    archiving::archive_stale_logs(wide(dir.path()), L"", 10);
    // A name made only of '_<pid>' cuts to an empty prefix, which must be treated as unset too.
    archiving::archive_stale_logs(wide(dir.path()), wide("_" + std::to_string(::getpid())), 10);
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("2026-06-09_b.log", "big.zip", "ulvo2026-06-09_a.log"));
}

TEST(archiving, a_missing_log_directory_is_reported_and_skipped) {
    const temp_dir dir;
    const test_support::debug_output_capture debug;
    archiving::archive_stale_logs(wide(dir / "missing"), L"ulvo", 10);
    // The failure is reported as this single debug line, and the call returns without throwing.
    EXPECT_THAT(debug.lines(), ElementsAre("FindFirstFile failed with error: 0x3\n"));
}

}  // namespace
