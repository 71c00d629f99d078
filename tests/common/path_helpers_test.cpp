/*
 * Pins down the string rules of path_helpers with tables of inputs and expected results: how paths
 * are joined, trimmed and split, when a path counts as directly in a directory, and the prefix and
 * case-insensitive comparisons. Failures of split_path and get_directory_path must raise
 * application error 5277 and leave an EXCEPTION line and the detail in the log. get_long_path_name
 * is tried on a real temporary file and must raise win32::exception with code 2 for a missing one.
 */
#include <string>
#include <system_error>
#include <tuple>

#include <gtest/gtest.h>

#include "common/path_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace path_helpers;

TEST(path_helpers, concatenate_paths) {
    struct row {
        std::wstring a, b, joined;
    } rows[] = {
        {L"/dir/", L"/x", L"/dir/x"},  {L"/dir", L"x", L"/dir/x"},    {L"", L"x", L"/x"},
        {L"/dir//", L"/x", L"/dir//x"}, {L"dir/", L"x", L"dir/x"},    {L"dir", L"/x", L"dir/x"},
        {L"", L"", L"/"},              {L"a\\", L"x", L"a\\/x"},      {L"/", L"", L"/"},
    };
    // One "/" joins the parts: b's leading slash is dropped when a already ends in one, while a's
    // own double slash stays. An empty a still gives a leading "/", and backslash is not a
    // separator, so "a\\" gets a slash added.
    for (const auto& r : rows) EXPECT_EQ(concatenate_paths(r.a, r.b), r.joined) << r.a << L" + " << r.b;
}

TEST(path_helpers, trim_last_slash) {
    struct row {
        std::wstring in, out;
    } rows[] = {{L"//", L"//"}, {L"/", L"/"}, {L"", L""}, {L"/dir///", L"/dir"}, {L"a\\", L"a\\"}, {L"a", L"a"}};
    // Every trailing forward slash is removed, but a path made only of slashes is returned as it
    // is, and backslashes are left alone.
    for (const auto& r : rows) EXPECT_EQ(trim_last_slash(r.in), r.out) << r.in;
}

TEST(path_helpers, split_path) {
    using parts = std::tuple<std::wstring, std::wstring, std::wstring, std::wstring>;
    struct row {
        std::wstring path;
        parts expected;
    } rows[] = {
        {L"dir/file.tar.gz", {L"", L"dir/", L"file.tar", L".gz"}},
        {L"/abs/dir/f", {L"", L"/abs/dir/", L"f", L""}},
        {L".profile", {L"", L"", L"", L".profile"}},
        {L"a\\b.c", {L"", L"", L"a\\b", L".c"}},
        {L"dir.d/name", {L"", L"dir.d/", L"name", L""}},
        {L"C:\\x", {L"", L"", L"C:\\x", L""}},
    };
    // The parts are a first part that is empty in every row here, the directory with its slash,
    // the base name and the last extension. Only the last dot of the file name counts, a leading
    // dot makes the whole name the extension, and backslash and colon are ordinary characters.
    for (const auto& r : rows) EXPECT_EQ(split_path(r.path), r.expected) << r.path;

    EXPECT_EQ(get_base_name(L"/d/file.tar.gz"), L"file.tar");
    EXPECT_EQ(get_file_name(L"/d/file.tar.gz"), L"file.tar.gz");
    // A path ending in a slash has an empty file name rather than an error.
    EXPECT_EQ(get_file_name(L"dir/"), L"");
    EXPECT_EQ(get_directory_path(L"/d/e/f.txt"), L"/d/e/");
}

TEST(path_helpers, split_errors_are_5277) {
    // 0x8000 characters, one more than the 0x7FFF that still split at the end of this test; the
    // third row puts the overlong part in the directory.
    const std::wstring too_long(0x8000, L'n');
    struct row {
        std::wstring path;
        std::wstring details;
    } rows[] = {
        {L"", L"Could not split path. Path is empty."},
        {too_long, L"Could not split path: " + too_long},
        {L"/" + too_long + L"/", L"Could not split path: /" + too_long + L"/"},
    };
    for (const auto& r : rows) {
        // A new capture for each row, so the log checks see only that row's lines.
        test_support::log_capture capture;
        try {
            split_path(r.path);
            ADD_FAILURE() << "no error for a path of " << r.path.size();
        } catch (const common::application_exception& e) {
            EXPECT_EQ(e.code().value(), 5277);
        }
        EXPECT_FALSE(capture.texts_starting_with(L"EXCEPTION").empty());
        bool found = false;
        // The detail is looked for in every captured line, not only in the EXCEPTION one.
        for (const auto& text : capture.texts()) found |= text.find(r.details) != std::wstring::npos;
        // Only 40 characters are printed, since some details are over 32000 long.
        EXPECT_TRUE(found) << r.details.substr(0, 40);
    }
    // 32767 characters still fit.
    EXPECT_EQ(std::get<2>(split_path(std::wstring(0x7FFF, L'n'))).size(), 0x7FFFu);

    test_support::log_capture capture;
    try {
        // A bare file name has no directory part, and the empty result is raised as an error
        // rather than returned.
        get_directory_path(L"file.txt");
        ADD_FAILURE();
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code().value(), 5277);
    }
    bool found = false;
    for (const auto& text : capture.texts()) found |= text.find(L"file.txt; result is empty") != std::wstring::npos;
    EXPECT_TRUE(found);
}

TEST(path_helpers, long_path_name_is_an_existence_test) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "f", "x");
    // An existing file comes back with its path unchanged.
    EXPECT_EQ(get_long_path_name(dir.wide("f")), dir.wide("f"));
    // A relative path gets no long-path prefix.
    EXPECT_EQ(add_long_path_prefix(L"relative/x"), L"relative/x");
    try {
        get_long_path_name(dir.wide("missing"));
        ADD_FAILURE();
    } catch (const win32::exception& e) {
        // The error keeps code 2, and its message names GetLongPathNameW.
        EXPECT_EQ(e.code().value(), 2);
        EXPECT_NE(std::string(e.what()).find("GetLongPathNameW"), std::string::npos);
    }
}

TEST(path_helpers, is_directly_in_takes_the_directory_as_written) {
    struct row {
        std::wstring path, directory;
        bool inside;
    } rows[] = {
        {L"/d/f", L"/d", true},       {L"/d/f", L"/d/", true},  {L"/d//f", L"/d", true}, {L"/d/e/f", L"/d", false},
        {L"/d/../d/f", L"/d", false}, {L"/e/f", L"/d", false},  {L"d/f", L"d", false},   {L"/d/f/", L"/d", false},
        {L"/d/.", L"/d", false},      {L"/d/..", L"/d", false}, {L"/d/f", L"", false},   {L"", L"/d", false},
        {L"/f", L"/", true},
    };
    // The test is purely textual: a trailing slash on the directory and doubled slashes are
    // accepted, but "." and ".." are not resolved. Relative paths, an empty argument and a path
    // with a trailing slash all give false.
    for (const auto& r : rows)
        EXPECT_EQ(is_directly_in(r.path, r.directory), r.inside) << r.path << L" in " << r.directory;
}

TEST(path_helpers, starts_with_and_equals_ignore_case) {
    {
        test_support::log_capture capture;
        // An empty expected_start gives false instead of matching everything, and it logs exactly
        // one line.
        EXPECT_FALSE(starts_with(L"abc", L""));
        EXPECT_EQ(capture.texts_starting_with(L"expected_start is empty").size(), 1u);
    }
    EXPECT_TRUE(starts_with(L"abc", L"ab"));
    // Case counts here, unlike in equals_ignore_case below.
    EXPECT_FALSE(starts_with(L"abc", L"AB"));
    EXPECT_FALSE(starts_with(L"ab", L"abc"));
    EXPECT_TRUE(equals_ignore_case(L"ABC", L"abc"));
    EXPECT_FALSE(equals_ignore_case(L"abc", L"abcd"));
    EXPECT_FALSE(equals_ignore_case(L"abc", L"abd"));
}

}  // namespace
