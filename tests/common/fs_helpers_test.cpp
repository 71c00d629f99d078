/*
 * Tests fs_helpers, which lists, types and cleans directories and raises privileges, on a real
 * temporary tree. tree_fixture builds files, nested directories and symbolic links that lead into
 * a separate victim directory. The tests check the type given to each entry, that listing and
 * cleaning treat links as links and never reach the victim, and how skip lists, stop callbacks,
 * missing, empty and swapped paths are handled. Further tests cover a tree deeper than the
 * descriptor limit, files a plain user cannot delete, attribute and type texts, and
 * elevate_privileges, which changes thread capabilities around a functor and restores them.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/win32_error.h"
#include "platform/capabilities.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using fs_helpers::fs_object_type;
using test_support::code_of;
using test_support::exists;
using test_support::write_bytes;

// Throws on failure so that a broken setup stops the test instead of producing misleading results;
// the refused-listing test passes mode 0 to make a directory that cannot be read.
void make_dir(const std::string& path, mode_t mode = 0755) {
    if (::mkdir(path.c_str(), mode) != 0) throw std::runtime_error("mkdir " + path);
}

// symlink does not require its target to exist, and the "dangling" link relies on this.
void make_link(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink " + link);
}

// A tree with files, nested directories and every kind of link, beside a "victim" directory that
// the links lead into and that no walk may touch.
class tree_fixture : public testing::Test {
protected:
    // The victim is built first, so every link except "dangling" resolves when it is made;
    // sub/deeper/link_dir puts a link two levels down, so recursive walks meet one as well.
    void SetUp() override {
        make_dir(dir / "victim");
        write_bytes(dir / "victim/keep.txt", "keep");
        make_dir(dir / "victim/inner");
        write_bytes(dir / "victim/inner/x", "x");

        make_dir(tree());
        write_bytes(tree("f1"), "1");
        write_bytes(tree("a"), "a");
        write_bytes(tree("a:b"), "stream?");
        make_dir(tree("sub"));
        write_bytes(tree("sub/f2"), "2");
        make_dir(tree("sub/deeper"));
        write_bytes(tree("sub/deeper/f3"), "3");
        make_link(dir / "victim", tree("link_dir"));
        make_link(dir / "victim/keep.txt", tree("link_file"));
        make_link(dir / "nowhere", tree("dangling"));
        make_link(dir / "victim", tree("sub/deeper/link_dir"));
    }

    // With no name these return the tree root; otherwise they join the name under tree/. wtree
    // gives the wide form that fs_helpers reports, so paths from callbacks compare equal.
    std::string tree(const std::string& name = "") const { return name.empty() ? dir / "tree" : dir / ("tree/" + name); }
    std::wstring wtree(const std::string& name = "") const { return dir.wide(name.empty() ? "tree" : "tree/" + name); }

    void expect_victim_intact() const {
        EXPECT_TRUE(exists(dir / "victim/keep.txt"));
        EXPECT_TRUE(exists(dir / "victim/inner/x"));
    }

    test_support::temp_dir dir;
};

// The expected map holds no nested entries such as sub/f2, so for_each_fs_objects must list only
// the root's direct entries. Links are typed by the link itself: a link to a directory is
// reparse_point_directory, while a link to a file and a dangling link are both reparse_point_file.
TEST_F(tree_fixture, entries_are_typed_by_their_own_attributes) {
    std::map<std::wstring, fs_object_type> seen;
    fs_helpers::for_each_fs_objects(wtree(), [&](const std::wstring& path, fs_object_type type) { seen[path] = type; });
    const std::map<std::wstring, fs_object_type> expected = {
        {wtree("f1"), fs_object_type::file},
        {wtree("a"), fs_object_type::file},
        {wtree("a:b"), fs_object_type::file},  // no alternate data streams here
        {wtree("sub"), fs_object_type::directory},
        {wtree("link_dir"), fs_object_type::reparse_point_directory},
        {wtree("link_file"), fs_object_type::reparse_point_file},
        {wtree("dangling"), fs_object_type::reparse_point_file},
    };
    EXPECT_EQ(seen, expected);
    // get_fs_object_type on each path must agree with the type given by the listing.
    for (const auto& [path, type] : expected) EXPECT_EQ(fs_helpers::get_fs_object_type(path), type) << path;

    test_support::log_capture capture;
    // A missing path gives unknown plus one log line that carries the failing call and its code in
    // this exact wording.
    EXPECT_EQ(fs_helpers::get_fs_object_type(wtree("missing")), fs_object_type::unknown);
    EXPECT_TRUE(capture.contains(L"Determining type fs-object [type: unknown] [path: " + wtree("missing") +
                                    L"] [error: GetFileAttributes failed with code 0x2]"));
}

TEST_F(tree_fixture, cleaning_removes_the_tree_and_links_as_links) {
    std::vector<std::wstring> not_deleted;
    // Recursive cleaning with removal must succeed with nothing left over, delete the root itself,
    // and leave the victim untouched even though links lead into it.
    EXPECT_TRUE(fs_helpers::cleaning_directory_of_files(wtree(), true, true, &not_deleted));
    EXPECT_TRUE(not_deleted.empty());
    EXPECT_FALSE(exists(tree()));
    expect_victim_intact();
}

TEST_F(tree_fixture, cleaning_without_recursion_or_removal_keeps_directories) {
    // Non-recursive cleaning removes the root's files and links and keeps "sub" with everything in
    // it.
    EXPECT_TRUE(fs_helpers::cleaning_directory_of_files(wtree(), false, false, nullptr));
    EXPECT_EQ(test_support::entry_count(tree()), 1);  // "sub"
    EXPECT_TRUE(exists(tree("sub/deeper/f3")));
    // Recursive cleaning without removal empties every level but keeps the directories; sub/deeper
    // ends with 0 entries because its link is removed as a file.
    EXPECT_TRUE(fs_helpers::cleaning_directory_of_files(wtree(), true, false, nullptr));
    EXPECT_TRUE(exists(tree("sub/deeper")));
    EXPECT_EQ(test_support::entry_count(tree("sub/deeper")), 0);
    expect_victim_intact();
}

TEST_F(tree_fixture, a_link_in_place_of_the_directory_is_never_entered) {
    const int descriptors = test_support::open_descriptor_count();
    // A link passed as the root: cleaning returns false, both listing functions report nothing,
    // and the link itself remains.
    EXPECT_FALSE(fs_helpers::cleaning_directory_of_files(wtree("link_dir"), true, true, nullptr));
    std::vector<std::wstring> listed;
    fs_helpers::for_each_fs_objects(wtree("link_dir"), [&](const std::wstring& p, fs_object_type) { listed.push_back(p); });
    fs_helpers::for_all_fs_objects(wtree("link_dir"), {}, {}, [&](const std::wstring& p) { listed.push_back(p); });
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(exists(tree("link_dir")));
    expect_victim_intact();
    // Refused listings and failed removals leave no descriptor open.
    EXPECT_EQ(test_support::open_descriptor_count(), descriptors);
}

TEST_F(tree_fixture, a_directory_swapped_for_a_link_after_listing_is_refused) {
    // The root stays open across the swap, so later calls work on entries from a listing that is
    // now out of date; the callback returns true to keep listing.
    const fs_helpers::directory root = fs_helpers::directory::open(wtree());
    std::vector<fs_helpers::directory::entry> entries;
    root.for_each([&](const fs_helpers::directory::entry& e) {
        entries.push_back(e);
        return true;
    });
    const auto sub = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == L"sub"; });
    ASSERT_NE(sub, entries.end());
    ASSERT_EQ(sub->type, fs_object_type::directory);

    // The swap happens between the listing and the use of its entry.
    ASSERT_EQ(::rename(tree("sub").c_str(), (dir / "moved").c_str()), 0);
    make_link(dir / "victim", tree("sub"));

    // The entry recorded as a directory now names a link into the victim. Opening it as a
    // subdirectory must fail with this code, while delete_file removes only the link.
    EXPECT_EQ(code_of([&] { root.open_subdirectory(*sub); }), 3);  // ENOTDIR: not a directory itself
    EXPECT_NE(code_of([&] { root.remove_directory(*sub); }), -1);
    root.delete_file(*sub);  // the link itself goes
    EXPECT_FALSE(exists(tree("sub")));
    expect_victim_intact();
}

TEST_F(tree_fixture, for_all_fs_objects_skips_stops_and_refuses_an_empty_directory) {
    write_bytes(tree("A.TXT"), "");
    const auto list = [&](const std::vector<std::wstring>& skip, const std::function<bool()>& stop) {
        std::vector<std::wstring> seen;
        fs_helpers::for_all_fs_objects(wtree(), skip, stop, [&](const std::wstring& p) { seen.push_back(p); });
        return seen;
    };
    // Root entries: f1, a, a:b, sub, link_dir, link_file, dangling and A.TXT make 8, so this walk
    // does not descend into sub.
    const auto all = list({}, {});
    EXPECT_EQ(all.size(), 8u);
    std::vector<std::wstring> without_stop;
    fs_helpers::for_all_fs_objects(wtree(), {L"f1"}, [&](const std::wstring& p) { without_stop.push_back(p); });
    EXPECT_EQ(without_stop.size(), 7u);
    // Skipping {a.txt, f1, sub} drops only f1 and sub (8 − 2 = 6); A.TXT is still listed, so the
    // skip names must match case exactly.
    const auto skipped = list({L"a.txt", L"f1", L"sub"}, {});
    EXPECT_EQ(skipped.size(), 6u);
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), wtree("A.TXT")), skipped.end());
    EXPECT_EQ(std::find(skipped.begin(), skipped.end(), wtree("f1")), skipped.end());
    // A stop callback that returns true at once gives no entries; one that first returns true on
    // its second call gives exactly 1, so stop is asked before each entry.
    EXPECT_TRUE(list({}, [] { return true; }).empty());
    int asked = 0;
    EXPECT_EQ(list({}, [&] { return ++asked > 1; }).size(), 1u);

    std::vector<std::wstring> none;
    // A missing directory yields nothing without throwing, while an empty directory path or an
    // empty name each throw the listed code.
    fs_helpers::for_all_fs_objects(wtree("missing"), {}, {}, [&](const std::wstring& p) { none.push_back(p); });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(code_of([] { fs_helpers::for_all_fs_objects(L"", {}, {}, [](const std::wstring&) {}); }), 5158);
    EXPECT_EQ(code_of([] { fs_helpers::invoke_with_full_path(L"/d", L"", [](const std::wstring&) {}); }), 5157);
}

TEST_F(tree_fixture, missing_and_empty_directories_report_nothing) {
    make_dir(tree("empty"));
    // A missing directory, an empty directory and an empty path all give zero callbacks and no
    // exception.
    for (const std::wstring& path : {wtree("missing"), wtree("empty"), std::wstring()}) {
        int calls = 0;
        fs_helpers::for_each_fs_objects(path, [&](const std::wstring&, fs_object_type) { ++calls; });
        EXPECT_EQ(calls, 0) << path;
    }
    // An empty directory argument never reaches the root.
    EXPECT_FALSE(fs_helpers::cleaning_directory_of_files(L"", true, true, nullptr));
    // A null callback throws std::bad_function_call once there is an entry to report.
    EXPECT_THROW(fs_helpers::for_each_fs_objects(wtree(), nullptr), std::bad_function_call);
}

// A tree far deeper than the descriptors a process may hold: removed whole with a few
// descriptors, and logged as one directory, not one line per level.
TEST_F(tree_fixture, a_tree_deeper_than_the_descriptor_limit_is_removed) {
    // The 3000 levels are built with mkdirat/openat relative to the previous descriptor, with at
    // most two open at a time, so no long path string is ever formed.
    constexpr int depth = 3000;
    make_dir(tree("deep"));
    std::string path = tree("deep");
    {
        const int root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
        int current = root;
        for (int i = 0; i < depth; ++i) {
            ASSERT_EQ(::mkdirat(current, "d", 0755), 0) << i;
            const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(next, 0) << i;
            if (i == depth - 1) {
                ASSERT_EQ(::close(::openat(next, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
            }
            ::close(current);
            current = next;
        }
        ::close(current);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit narrow = saved;
    // The soft limit is set to 32 above the current count, so a walk that held a descriptor for
    // each level would run out long before the bottom.
    narrow.rlim_cur = static_cast<rlim_t>(test_support::open_descriptor_count() + 32);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
    test_support::log_capture log;
    std::vector<std::wstring> not_deleted;
    const bool cleaned = fs_helpers::cleaning_directory_of_files(wtree("deep"), true, true, &not_deleted);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(cleaned);
    EXPECT_TRUE(not_deleted.empty());
    EXPECT_FALSE(exists(tree("deep")));
    // The whole tree must produce exactly one "Cleaning dir: " line.
    EXPECT_EQ(log.texts_starting_with(L"Cleaning dir: ").size(), 1u);
    // Above TRACE (each entry's own line), a handful of lines, whatever the depth.
    std::size_t above_trace = 0;
    std::wstring sample;
    for (const auto& m : log.messages()) {
        // Level 0 counts as TRACE; other lines are counted, and the first eleven, cut to 100
        // characters, are printed if the limit is exceeded.
        if (m.level == 0) continue;
        ++above_trace;
        if (above_trace < 12) sample += m.text.substr(0, 100) + L"\n";
    }
    EXPECT_LT(above_trace, 20u) << string_conversion::wide_to_utf8(sample);
}

// As a plain user (file modes take effect): a directory whose files cannot be deleted.
TEST_F(tree_fixture, undeletable_files_are_listed_and_the_rest_is_cleaned) {
    // run_unprivileged runs the lambda as a plain user and returns its result. Each check sets its
    // own bit in failures, so a nonzero rc shows which check failed. With locked set to 0555, only
    // stuck cannot be removed.
    const int rc = test_support::run_unprivileged([] {
        test_support::temp_dir own;
        const auto w = [&](const std::string& n) { return own.wide(n); };
        make_dir(own / "t");
        write_bytes(own / "t/f", "");
        make_dir(own / "t/locked");
        write_bytes(own / "t/locked/stuck", "");
        make_dir(own / "t/open");
        write_bytes(own / "t/open/g", "");
        ::chmod((own / "t/locked").c_str(), 0555);

        std::vector<std::wstring> not_deleted;
        int failures = 0;
        // With removal the result must be false, stuck must be the only path listed, and f and
        // open must be gone while locked remains.
        if (fs_helpers::cleaning_directory_of_files(w("t"), true, true, &not_deleted)) failures |= 1;
        if (not_deleted != std::vector<std::wstring>{w("t/locked/stuck")}) failures |= 2;
        if (exists(own / "t/f") || exists(own / "t/open") || !exists(own / "t/locked")) failures |= 4;
        // Without removal a failure inside a subdirectory alone leaves the result true.
        not_deleted.clear();
        if (!fs_helpers::cleaning_directory_of_files(w("t"), true, false, &not_deleted)) failures |= 8;
        if (not_deleted.size() != 1) failures |= 16;
        ::chmod((own / "t/locked").c_str(), 0755);
        return failures;
    });
    EXPECT_EQ(rc, 0);
}

TEST(fs_helpers_texts, attribute_and_type_names) {
    // Zero gives empty text, named bits are joined with '|', and bits without a name appear in
    // hex; for example, 0x80020 gives archive plus 0x80000.
    struct {
        std::uint32_t attributes;
        const wchar_t* text;
    } rows[] = {
        {0, L""},
        {0x10, L"directory"},
        {0x21, L"archive|readonly"},
        {0x80020, L"archive|0x80000"},
        {0x400 | 0x10, L"directory|reparse_point"},
        {0x200 | 0x40000, L"eparse_file|ea"},
        {0x80000000, L"0x80000000"},
    };
    for (const auto& row : rows) EXPECT_EQ(fs_helpers::file_attributes_to_string(row.attributes), row.text);
    EXPECT_EQ(fs_helpers::fs_object_type_to_string(fs_object_type::reparse_point_file), L"reparse_point_file");
    // A value outside the enum gives "<unknown>".
    EXPECT_EQ(fs_helpers::fs_object_type_to_string(static_cast<fs_object_type>(7)), L"<unknown>");
}

// Returns the calling thread's effective capability set; a failed read is reported, but the test
// goes on.
platform::capability_mask effective_now() {
    platform::capability_sets sets;
    EXPECT_TRUE(platform::get_thread_capabilities(sets));
    return sets.effective;
}

TEST(elevate_privileges, an_unknown_name_throws_before_the_functor) {
    bool called = false;
    // An unknown name listed after a known one must still throw this code before the functor runs.
    EXPECT_EQ(code_of([&] {
                  fs_helpers::elevate_privileges({L"SeBackupPrivilege", L"SeNoSuchPrivilege"}, [&] { called = true; });
              }),
              1313);
    EXPECT_FALSE(called);
}

TEST(elevate_privileges, the_functors_exception_comes_back_after_the_restore) {
    // Capabilities belong to the thread, so the test changes them only on a thread of its own.
    std::thread([] {
        const platform::capability_mask dropped =
            platform::capability_bit(platform::capability_dac_read_search) |
            platform::capability_bit(platform::capability_dac_override);
        const bool privileged = ::geteuid() == 0;
        // As root the two capabilities are first removed from the effective set, so raising them
        // inside the functor can be seen.
        if (privileged) {
            ASSERT_TRUE(platform::set_thread_effective_capabilities(effective_now() & ~dropped));
        }
        const platform::capability_mask before = effective_now();
        platform::capability_mask inside = 0;
        try {
            fs_helpers::elevate_privileges({L"SeBackupPrivilege", L"SeRestorePrivilege"}, [&] {
                inside = effective_now();
                throw std::out_of_range("from the functor");
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "from the functor");
        }
        // The functor's own exception must pass through unchanged, and the effective set must be
        // back to what it was before.
        EXPECT_EQ(effective_now(), before);
        // Without the capabilities in the permitted set (a plain user) nothing is raised.
        if (privileged) {
            EXPECT_EQ(inside & dropped, dropped);
        } else {
            EXPECT_EQ(inside, before);
        }
    }).join();
}

TEST(elevate_privileges, a_refused_listing_is_retried_with_raised_privileges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs capabilities in the permitted set";
    test_support::temp_dir dir;
    // Mode 0, together with the dropped capabilities, makes the plain find handle fail, so
    // for_each_fs_objects must log a retry, raise privileges, list the one entry and restore the
    // effective set.
    make_dir(dir / "closed", 0);
    write_bytes(dir / "closed/inside", "");
    std::thread([&] {
        const platform::capability_mask dac = platform::capability_bit(platform::capability_dac_read_search) |
                                              platform::capability_bit(platform::capability_dac_override);
        ASSERT_TRUE(platform::set_thread_effective_capabilities(effective_now() & ~dac));
        const platform::capability_mask before = effective_now();
        test_support::log_capture capture;
        ASSERT_FALSE(fs_helpers::create_find_handle(dir.wide("closed")).is_valid());
        std::vector<std::wstring> seen;
        fs_helpers::for_each_fs_objects(dir.wide("closed"),
                                        [&](const std::wstring& p, fs_object_type) { seen.push_back(p); });
        EXPECT_EQ(seen, std::vector<std::wstring>{dir.wide("closed/inside")});
        EXPECT_TRUE(capture.contains(L"Attempt recreate find handle with elevated privileges [path: " +
                                        dir.wide("closed") + L"]"));
        EXPECT_EQ(effective_now(), before);
    }).join();
}

}  // namespace
