/*
 * Checks the logger backend's path helpers and file queries on real files in temporary
 * directories: splitting and joining wide paths, file sizes and modification times, comparing file
 * ages, and listing a directory. Each test creates its files and links with POSIX calls and the
 * archive test helpers, then compares results with the values those files must give. Failures are
 * checked by their exact exception text. A debug_output_capture records which failing calls also
 * write a line to the debug output and which stay silent.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_test_support.h"
#include "logger/backend/file_queries.h"
#include "support/log_capture.h"

namespace {

namespace details = cpplogger::details;
using archive_test::temp_dir;
using archive_test::wide;
using test_support::write_bytes;
using testing::ElementsAre;

// Expects `call` to throw std::runtime_error whose what() is exactly `text`.
template <class F>
void expect_runtime_error(F call, const std::string& text) {
    // Only std::runtime_error is caught, so any other exception escapes and gtest reports it. A
    // call that returns normally is recorded as a non-fatal failure, so the rest of the test still
    // runs.
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST(file_queries, split_path_table) {
    struct row {
        std::wstring path, directory, file_name, extension;
    };
    // Directories keep their trailing slash, and the extension starts at the last dot of the final
    // name. A leading dot with no other dot makes the whole name the extension, and a dot inside a
    // directory name is never an extension.
    const row rows[] = {
        {L"/a/b/c.txt", L"/a/b/", L"c", L".txt"},
        {L"c", L"", L"c", L""},
        {L"/a/b/", L"/a/b/", L"", L""},
        {L".hidden", L"", L"", L".hidden"},
        {L"a.b.c", L"", L"a.b", L".c"},
        {L"/dir.d/name", L"/dir.d/", L"name", L""},
        // The long-path prefix is ordinary text here: a backslash is no separator.
        {L"\\\\?\\C:\\x.log", L"", L"\\\\?\\C:\\x", L".log"},
        {L"журнал/дамп.log", L"журнал/", L"дамп", L".log"},
    };
    for (const auto& r : rows) {
        const auto parts = details::split_path(r.path);
        // None of these paths yields a drive, so drive is checked against empty for every row.
        EXPECT_EQ(parts.drive, L"");
        EXPECT_EQ(parts.directory, r.directory);
        EXPECT_EQ(parts.file_name, r.file_name);
        EXPECT_EQ(parts.extension, r.extension);
    }
    // Both inputs throw. The empty path's message ends in ";result is empty", while the
    // 32768-character path's message carries the whole path after the prefix.
    expect_runtime_error([] { details::split_path(L""); }, "Could not split path: ;result is empty");
    const std::wstring long_name(32768, L'n');
    expect_runtime_error([&] { details::split_path(long_name); },
                         "Could not split path: " + std::string(32768, 'n'));
}

// At the joint, a trailing separator of the first part and a leading one of the second collapse
// into one. Only one of each is removed, so "/logs//" plus "/a" keeps the double slash. Two empty
// parts still give a lone separator.
TEST(file_queries, concatenate_paths_puts_exactly_one_separator_between) {
    EXPECT_EQ(details::concatenate_paths(L"/logs", L"a.zip"), L"/logs/a.zip");
    EXPECT_EQ(details::concatenate_paths(L"/logs/", L"a.zip"), L"/logs/a.zip");
    EXPECT_EQ(details::concatenate_paths(L"/logs/", L"/a.zip"), L"/logs/a.zip");
    EXPECT_EQ(details::concatenate_paths(L"/logs//", L"/a"), L"/logs//a");
    EXPECT_EQ(details::concatenate_paths(L"", L""), L"/");
}

TEST(file_queries, sizes_and_times_of_files_and_their_failures) {
    const temp_dir dir;
    write_bytes(dir / "a", "12345");
    write_bytes(dir / "b", "");
    // The mtime is given in seconds since the Unix epoch, so every broken-down field checked below
    // is in UTC.
    archive_test::set_mtime(dir / "a", 1623767410);  // 2021-06-15 14:30:10 UTC, a Tuesday
    archive_test::set_mtime(dir / "b", 1623767411);
    ::symlink((dir / "a").c_str(), (dir / "link").c_str());

    EXPECT_EQ(cpplogger::get_file_size(wide(dir / "a")), 5u);
    EXPECT_EQ(details::file_size_or_zero(wide(dir / "a")), 5u);
    const auto t = cpplogger::get_file_system_datetime(wide(dir / "a"));
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second}),
              std::vector<int>({2021, 6, 2, 15, 14, 30, 10}));
    // is_older is strict: b is one second newer than a, and a file is never older than itself.
    EXPECT_TRUE(details::is_older(wide(dir / "a"), wide(dir / "b")));
    EXPECT_FALSE(details::is_older(wide(dir / "b"), wide(dir / "a")));
    EXPECT_FALSE(details::is_older(wide(dir / "a"), wide(dir / "a")));
    // The last write time is the mtime shifted by 11644473600 seconds and scaled by 10^7 into
    // 100-ns units: (1623767410 + 11644473600) * 10000000.
    EXPECT_EQ(details::get_file_last_write_time(wide(dir / "a")), (1623767410ULL + 11644473600ULL) * 10000000ULL);
    // The watcher's query follows a link to the settings file; the others describe the link.
    EXPECT_EQ(details::get_file_last_write_time(wide(dir / "link")), details::get_file_last_write_time(wide(dir / "a")));
    // On the link, get_file_size gives the link's own size, which is the length of the target path
    // stored in it, not a's 5 bytes.
    EXPECT_EQ(cpplogger::get_file_size(wide(dir / "link")), (dir / "a").size());

    const std::wstring missing = wide(dir / "missing");
    // Capture starts only here, so the lines checked below come only from the failing calls; the
    // public cpplogger queries throw without writing any.
    const test_support::debug_output_capture debug;
    expect_runtime_error([&] { cpplogger::get_file_size(missing); }, "GetFileAttributesExW failed in cpplogger::get_file_size");
    expect_runtime_error([&] { cpplogger::get_file_system_datetime(missing); },
                         "GetFileAttributesExW failed in cpplogger::get_file_system_datetime");
    EXPECT_TRUE(debug.lines().empty());
    // The details versions end their text with a period and each reports the error code to the
    // debug output. There are three lines in all: one here, one from file_size_or_zero, which
    // swallows the failure and returns 0, and one from is_older, which fails with the same
    // message.
    expect_runtime_error([&] { details::get_file_system_datetime(missing); },
                         "GetFileAttributesExW failed in cpplogger::get_file_system_datetime.");
    EXPECT_EQ(details::file_size_or_zero(missing), 0u);
    expect_runtime_error([&] { details::is_older(missing, wide(dir / "a")); },
                         "GetFileAttributesExW failed in cpplogger::get_file_system_datetime.");
    EXPECT_THAT(debug.lines(), ElementsAre("GetFileAttributesExW failed with error:2\n",
                                           "GetFileAttributesExW failed with error:2\n",
                                           "GetFileAttributesExW failed with error:2\n"));
    // An empty path gets an argument error of its own, while a missing file fails at CreateFileW
    // with the error code in the message.
    expect_runtime_error([] { details::get_file_last_write_time(L""); },
                         "Invalid argument path were passed to the get_file_last_write_time function.");
    expect_runtime_error([&] { details::get_file_last_write_time(missing); }, "CreateFileW failed with error: 2");
}

// Only the directory's direct entries are listed, as full paths: the inner file in sub is not
// reached, and the link to / is listed but not entered. The result is sorted before comparing, so
// listing order plays no part.
TEST(file_queries, for_each_file_lists_every_entry_without_following_anything) {
    const temp_dir dir;
    write_bytes(dir / "f", "");
    ::mkdir((dir / "sub").c_str(), 0700);
    write_bytes(dir / "sub/inner", "");
    ::symlink("/", (dir / "root_link").c_str());
    std::vector<std::wstring> seen;
    details::for_each_file(wide(dir.path()), [&](const std::wstring& path) { seen.push_back(path); });
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre(wide(dir / "f"), wide(dir / "root_link"), wide(dir / "sub")));

    const test_support::debug_output_capture debug;
    seen.clear();
    // None of the three calls lists anything, including the link to a directory, and only two
    // report. The reports are checked in order: the first's code is left open, and the second's
    // must be 0x3.
    details::for_each_file(L"", [&](const std::wstring& path) { seen.push_back(path); });
    details::for_each_file(wide(dir / "root_link"), [&](const std::wstring& path) { seen.push_back(path); });
    details::for_each_file(wide(dir / "missing"), [&](const std::wstring& path) { seen.push_back(path); });
    EXPECT_TRUE(seen.empty());
    EXPECT_THAT(debug.lines(), ElementsAre(testing::StartsWith("FindFirstFile failed with error: 0x"),
                                           "FindFirstFile failed with error: 0x3\n"));
}

}  // namespace
