/*
 * Exercises the fs_utils file helpers against real files in a per-test temporary directory. It
 * covers argument checks, writes and positions by handle, rename, whole-file reads capped at 65536
 * bytes, refusal to write through symbolic links, attributes derived from file modes, directories,
 * unique temporary names, TMPDIR, last-write times and replace_file. Failures are compared by the
 * std::system_error value that code_of extracts, and logged text through log_capture and logged.
 * Cases that change limits, may block on open or need lost privileges run in a child process.
 * Tests that set the replace_file fault hook set it back to nullptr before later calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs_utils.h"
#include "common/security_attributes.h"
#include "error_lib/application_exception.h"
#include "error_lib/last_error.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::exists;
using test_support::read_bytes;
using test_support::write_bytes;

// The code of whatever std::system_error the call throws; -1 when it returns.
int code_of(const std::function<void()>& call) {
    // Exceptions other than std::system_error pass through, which is why the empty-path case of
    // get_file_last_write_time is caught on its own.
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return -1;
}

// True when any captured text contains part as a substring.
bool logged(const test_support::log_capture& capture, const std::wstring& part) {
    for (const auto& text : capture.texts()) {
        if (text.find(part) != std::wstring::npos) return true;
    }
    return false;
}

class fs_utils_test : public testing::Test {
protected:
    test_support::temp_dir dir;
};

TEST_F(fs_utils_test, argument_errors) {
    // The holder of invalid_handle_value and a default-constructed holder both count as invalid,
    // and each gives 5001.
    const handle_holder invalid(invalid_handle_value);
    const handle_holder empty;
    const char byte = 0;
    struct row {
        const char* what;
        std::function<void()> call;
        int code;
        std::wstring details;
    } rows[] = {
        {"file_exists", [] { fs_utils::file_exists(L""); }, 5157, L""},
        {"directory_exists", [] { fs_utils::directory_exists(L""); }, 5367, L""},
        {"rename src", [] { fs_utils::rename_file(L"", L"x"); }, 5164, L""},
        {"rename dst", [] { fs_utils::rename_file(L"x", L""); }, 5165, L""},
        {"rename same", [] { fs_utils::rename_file(L"/no/such", L"/no/such"); }, 5166, L""},
        {"rename missing", [] { fs_utils::rename_file(L"/no/such", L"/no/other"); }, 5167, L""},
        {"size by name", [] { fs_utils::get_file_size(L""); }, 5157, L""},
        {"read-only flag", [] { fs_utils::remove_read_only_attribute(L""); }, 5157, L""},
        {"temp path", [] { fs_utils::create_unique_temp_file(L"", L"p"); }, 5170, L""},
        {"temp prefix", [this] { fs_utils::create_unique_temp_file(dir.wide(), nullptr); }, 5171, L""},
        {"write invalid", [&] { fs_utils::write_file(invalid, &byte, 1); }, 5001,
         L"The passed argument handle can't be invalid"},
        {"write empty", [&] { fs_utils::write_file(empty, &byte, 1); }, 5001, L""},
        {"seek invalid", [&] { fs_utils::set_file_pointer(invalid, 0); }, 5001, L""},
        {"tell invalid", [&] { fs_utils::get_file_pointer(empty); }, 5001, L""},
    };
    // A fresh capture per row, so a details match comes from that row's call alone.
    for (const auto& r : rows) {
        test_support::log_capture capture;
        EXPECT_EQ(code_of(r.call), r.code) << r.what;
        if (!r.details.empty()) {
            EXPECT_TRUE(logged(capture, r.details)) << r.what;
        }
    }
    // An empty path here throws std::invalid_argument with a fixed message instead of a
    // std::system_error.
    try {
        fs_utils::get_file_last_write_time(L"");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Empty path was passed.");
    }
}

TEST_F(fs_utils_test, write_and_position_by_handle) {
    auto file = fs_utils::create_unique_temp_file_with_handle(dir.wide(), L"w");
    const std::string text = "hello world";
    // A zero count with a null buffer writes nothing and returns 0, while a null buffer with a
    // nonzero count gives 5528.
    EXPECT_EQ(fs_utils::write_file(file.handle, nullptr, 0), 0u);
    EXPECT_EQ(code_of([&] { fs_utils::write_file(file.handle, nullptr, 1); }), 5528);
    EXPECT_EQ(fs_utils::write_file(file.handle, text.data(), text.size()), text.size());
    EXPECT_EQ(fs_utils::get_file_pointer(file.handle), 11);
    EXPECT_EQ(fs_utils::get_file_size(file.handle), 11u);
    // A negative position is refused with 5358.
    EXPECT_EQ(code_of([&] { fs_utils::set_file_pointer(file.handle, -1); }), 5358);
    fs_utils::set_file_pointer(file.handle, 6);
    // Writing at offset 6 overwrites 'w' in place, so the file stays 11 bytes and reads back as
    // hello World.
    EXPECT_EQ(fs_utils::write_file(file.handle, "W", 1), 1u);
    const auto bytes = fs_utils::read_file(file.path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello World");

    // A count that cannot come back as 32 bits is refused before anything is written.
    test_support::log_capture capture;
    // 0x100000000 is 4294967296, one more than the largest 32-bit count; it is refused with 87 and
    // logged, and the size stays 11.
    EXPECT_EQ(code_of([&] { fs_utils::write_file(file.handle, text.data(), 0x100000000ull); }), 87);
    EXPECT_TRUE(logged(capture, L"Failed Writing 4294967296 bytes"));
    EXPECT_EQ(fs_utils::get_file_size(file.handle), 11u);

    // A read-only descriptor makes the write itself fail.
    handle_holder read_only(::open(test_support::temp_dir::path_of(file.path).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(code_of([&] { fs_utils::write_file(read_only, "x", 1); }), 6);
}

TEST_F(fs_utils_test, rename_file) {
    write_bytes(dir / "a", "A");
    write_bytes(dir / "b", "B");
    // Renaming onto an existing file replaces it: a disappears and b holds A.
    fs_utils::rename_file(dir.wide("a"), dir.wide("b"));
    EXPECT_FALSE(exists(dir / "a"));
    const auto bytes = fs_utils::read_file(dir.wide("b"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "A");
    // Names that differ only in case are different files here.
    fs_utils::rename_file(dir.wide("b"), dir.wide("B"));
    EXPECT_TRUE(exists(dir / "B"));
    ::mkdir((dir / "d").c_str(), 0700);
    write_bytes(dir / "d/inside", "");
    // A non-empty directory in the way gives EISDIR with bit 0x20000000 set in the code.
    EXPECT_EQ(code_of([&] { fs_utils::rename_file(dir.wide("B"), dir.wide("d")); }), 0x20000000 | EISDIR);
}

TEST_F(fs_utils_test, read_and_write_whole_files) {
    // 0, 1 and 65536 bytes all round-trip; 65536 is the largest size these tests read back.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}}) {
        const std::vector<std::uint8_t> data(size, 0x5A);
        fs_utils::write_file(dir.wide("f"), data);
        EXPECT_EQ(fs_utils::read_file(dir.wide("f")), data);
    }
    write_bytes(dir / "big", std::string(65537, 'x'));
    {
        test_support::log_capture capture;
        // One byte over the cap is refused with 5316, and the log names the path, the size and the
        // cap.
        EXPECT_EQ(code_of([&] { fs_utils::read_file(dir.wide("big")); }), 5316);
        EXPECT_TRUE(logged(capture, L"file_name: " + dir.wide("big") + L"; file size: 65537; max file size: 65536"));
    }
    // The size is checked before the file is opened: an unreadable large file still gives 5316,
    // an unreadable small one 5314.
    write_bytes(dir / "small", "s");
    ::chmod((dir / "big").c_str(), 0);
    ::chmod((dir / "small").c_str(), 0);
    ::chmod(dir.path().c_str(), 0755);
    // The directory stays searchable, so only the files' own modes block the reads.
    const std::wstring big = dir.wide("big"), small = dir.wide("small");
    // Run without privileges, since a privileged process could open the mode-0 small file and read
    // it instead of failing with 5314.
    EXPECT_EQ(test_support::run_unprivileged([&] {
                  return code_of([&] { fs_utils::read_file(big); }) == 5316 &&
                                 code_of([&] { fs_utils::read_file(small); }) == 5314
                             ? 0
                             : 1;
              }),
              0);
    // A missing file fails on its size.
    EXPECT_EQ(code_of([&] { fs_utils::read_file(dir.wide("missing")); }), 2);
    // A directory in the way of a write.
    ::mkdir((dir / "sub").c_str(), 0700);
    // A directory where the file would be written gives 5421, the same code as the symbolic links
    // below.
    EXPECT_EQ(code_of([&] { fs_utils::write_file(dir.wide("sub"), {}); }), 5421);
}

TEST_F(fs_utils_test, writes_never_follow_a_planted_symlink) {
    write_bytes(dir / "victim", "keep");
    ::symlink((dir / "victim").c_str(), (dir / "link").c_str());
    // A link to an existing file is refused with 5421 instead of writing through to victim.
    EXPECT_EQ(code_of([&] { fs_utils::write_file(dir.wide("link"), {1, 2, 3}); }), 5421);
    ::symlink((dir / "never").c_str(), (dir / "dangling").c_str());
    // A dangling link is refused as well, and its target is never created.
    EXPECT_EQ(code_of([&] { fs_utils::write_file(dir.wide("dangling"), {1}); }), 5421);
    EXPECT_FALSE(exists(dir / "never"));
    const auto bytes = fs_utils::read_file(dir.wide("victim"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
}

TEST_F(fs_utils_test, attributes_and_existence) {
    write_bytes(dir / "file", "x");
    write_bytes(dir / "ro", "x");
    ::chmod((dir / "ro").c_str(), 0444);
    ::mkdir((dir / "dir").c_str(), 0755);
    ::symlink((dir / "file").c_str(), (dir / "link_file").c_str());
    ::symlink((dir / "dir").c_str(), (dir / "link_dir").c_str());
    ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
    // Expected attributes per entry: the two links and the dangling one carry 0x400, and the link
    // to a directory carries 0x410, which is 0x400 together with the directory's 0x10.
    struct row {
        const char* name;
        std::uint32_t attributes;
        bool is_directory;
    } rows[] = {
        {"file", 0x80, false},     {"ro", 0x1, false},          {"dir", 0x10, true},
        {"link_file", 0x400, false}, {"link_dir", 0x410, true}, {"dangling", 0x400, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(fs_utils::get_file_attributes(dir.wide(r.name)), r.attributes) << r.name;
        // directory_exists is true for link_dir, so it goes by what the link points to;
        // file_exists is true even for the dangling link, so it counts the link itself.
        EXPECT_EQ(fs_utils::directory_exists(dir.wide(r.name)), r.is_directory) << r.name;
        EXPECT_TRUE(fs_utils::file_exists(dir.wide(r.name))) << r.name;
    }
    EXPECT_FALSE(fs_utils::file_exists(dir.wide("missing")));
    EXPECT_FALSE(fs_utils::directory_exists(dir.wide("missing")));
    // A name with an embedded NUL answers false rather than throwing.
    EXPECT_FALSE(fs_utils::file_exists(std::wstring(L"a\0b", 3)));
    EXPECT_EQ(code_of([&] { fs_utils::get_file_attributes(dir.wide("missing")); }), 2);

    // Saving, clearing and restoring the read-only flag round-trips the mode.
    const std::uint32_t saved = fs_utils::get_file_attributes(dir.wide("ro"));
    fs_utils::remove_read_only_attribute(dir.wide("ro"));
    EXPECT_EQ(fs_utils::get_file_attributes(dir.wide("ro")), 0x80u);
    fs_utils::set_file_attributes(dir.wide("ro"), saved);
    struct stat st {};
    ::stat((dir / "ro").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(code_of([&] { fs_utils::set_file_attributes(dir.wide("missing"), 0); }), 2);
}

TEST_F(fs_utils_test, sizes_by_name) {
    write_bytes(dir / "f", std::string(300, 'x'));
    ::mkdir((dir / "d").c_str(), 0755);
    ::symlink((dir / "f").c_str(), (dir / "l").c_str());
    // By name, the size follows a link to its file (300), a directory reads as 0, and '*' is a
    // literal name that does not exist.
    EXPECT_EQ(fs_utils::get_file_size(dir.wide("f")), 300u);
    EXPECT_EQ(fs_utils::get_file_size(dir.wide("l")), 300u);
    EXPECT_EQ(fs_utils::get_file_size(dir.wide("d")), 0u);
    EXPECT_EQ(code_of([&] { fs_utils::get_file_size(dir.wide("*")); }), 2);
}

// Implements security_attributes by applying a fixed mode to the new descriptor with fchmod, or,
// when fail is set, by failing with last error 1332 so the caller's handling of a refused plan can
// be checked.
class mode_plan : public security::security_attributes {
public:
    explicit mode_plan(unsigned mode, bool fail = false) : mode_(mode), fail_(fail) {}
    // Returns false on failure, with errno and the last error set for the caller to report.
    bool apply_to(int fd) const override {
        if (fail_) {
            // As an access list naming an account that does not exist fails.
            errno = ENOENT;
            win32::set_last_error(1332);
            return false;
        }
        return ::fchmod(fd, mode_) == 0;
    }

private:
    unsigned mode_;
    bool fail_;
};

TEST_F(fs_utils_test, create_and_remove_directories) {
    // An existing directory is accepted again unless the third argument asks for failure, which
    // gives 183; an existing regular file is accepted as well, and a missing parent gives 2.
    fs_utils::create_directory(dir.wide("d"), nullptr);
    EXPECT_TRUE(fs_utils::directory_exists(dir.wide("d")));
    fs_utils::create_directory(dir.wide("d"), nullptr);
    EXPECT_EQ(code_of([&] { fs_utils::create_directory(dir.wide("d"), nullptr, true); }), 183);
    write_bytes(dir / "file", "");
    fs_utils::create_directory(dir.wide("file"), nullptr);
    EXPECT_EQ(code_of([&] { fs_utils::create_directory(dir.wide("no/such"), nullptr); }), 2);

    // With a plan the mode is exactly the plan's, whatever the umask; an existing directory is
    // left as it is.
    const mode_t old_umask = ::umask(077);
    const mode_plan plan(0751);
    fs_utils::create_directory(dir.wide("planned"), &plan);
    ::umask(old_umask);
    struct stat st {};
    ::stat((dir / "planned").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    const mode_plan other(0700);
    // An existing directory keeps its mode, so the second plan is not applied.
    fs_utils::create_directory(dir.wide("planned"), &other);
    ::stat((dir / "planned").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    const mode_plan failing(0700, true);
    // A failing plan gives its 1332 and leaves no directory behind.
    EXPECT_EQ(code_of([&] { fs_utils::create_directory(dir.wide("refused"), &failing); }), 1332);
    EXPECT_FALSE(exists(dir / "refused"));

    write_bytes(dir / "d/x", "");
    // A directory holding an entry is refused with 145; once the entry is deleted, it is removed.
    EXPECT_EQ(code_of([&] { fs_utils::remove_directory(dir.wide("d")); }), 145);
    fs_utils::delete_file(dir.wide("d/x"));
    fs_utils::remove_directory(dir.wide("d"));
    EXPECT_FALSE(exists(dir / "d"));
    // d is gone by now, so delete_file gives 2.
    EXPECT_EQ(code_of([&] { fs_utils::delete_file(dir.wide("d")); }), 2);
}

TEST_F(fs_utils_test, delete_file_removes_a_symlink_not_its_target) {
    write_bytes(dir / "target", "t");
    ::symlink((dir / "target").c_str(), (dir / "link").c_str());
    {
        test_support::log_capture capture;
        // Deleting the link removes only the link and logs its path.
        fs_utils::delete_file(dir.wide("link"));
        EXPECT_TRUE(logged(capture, L"File " + dir.wide("link") + L" was deleted successfully"));
    }
    EXPECT_FALSE(exists(dir / "link"));
    EXPECT_TRUE(exists(dir / "target"));
}

TEST_F(fs_utils_test, unique_temp_files) {
    // With an empty prefix the name is only the random number, from 1 to 999999, and the file is
    // created empty with mode 0600.
    const std::wstring name = fs_utils::create_unique_temp_file(dir.wide(), L"");
    const std::wstring digits = name.substr(dir.wide().size() + 1);
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of(L"0123456789"), std::wstring::npos) << digits;
    const long number = std::stol(digits);
    EXPECT_GE(number, 1);
    EXPECT_LE(number, 999999);
    struct stat st {};
    ASSERT_EQ(::stat(test_support::temp_dir::path_of(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Taken numbers, a dangling symlink among them, are skipped; the link's target never appears.
    write_bytes(dir / "p5", "");
    ::symlink((dir / "outside").c_str(), (dir / "p6").c_str());
    // draw yields 5, 6, 5, 7: p5 is a file, p6 a dangling link and so also taken, 5 again is
    // taken, and 7 is free, giving p7 on the fourth of at most 10 attempts.
    std::vector<std::uint64_t> draws{5, 6, 5, 7};
    std::size_t next = 0;
    const auto draw = [&] { return draws.at(next++); };
    EXPECT_EQ(fs_utils::details::generate_unique_random_name(dir.wide(), L"p", draw, 10), L"p7");
    EXPECT_FALSE(exists(dir / "outside"));

    try {
        // Every draw is 5, which is taken, so the three attempts run out and the call throws
        // application_exception 5002.
        fs_utils::details::generate_unique_random_name(dir.wide(), L"p", [] { return 5; }, 3);
        ADD_FAILURE();
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code().value(), 5002);
    }

    // A name taken between the check and the creation (here a planted symlink) is 5002, and the
    // link is not followed.
    const auto planted = [&](const std::wstring&, const wchar_t*) {
        ::symlink((dir / "outside").c_str(), (dir / "q1").c_str());
        return std::wstring(L"q1");
    };
    EXPECT_EQ(code_of([&] { fs_utils::details::create_unique_temp_file_with_handle(dir.wide(), L"q", planted); }),
              5002);
    EXPECT_FALSE(exists(dir / "outside"));

    // Another failure of the creation is the system's error.
    EXPECT_EQ(code_of([&] { fs_utils::create_unique_temp_file(dir.wide("missing"), L"x"); }), 2);
}

// An existing absolute TMPDIR comes back with a trailing slash, a missing one gives 2, and a
// relative one is ignored in favour of /tmp/; the variable is unset at the end because the process
// environment outlives the test.
TEST_F(fs_utils_test, temp_path_follows_tmpdir) {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    EXPECT_EQ(fs_utils::get_temp_path(), dir.wide() + L"/");
    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    EXPECT_EQ(code_of([] { fs_utils::get_temp_path(); }), 2);
    ::setenv("TMPDIR", "relative", 1);
    EXPECT_EQ(fs_utils::get_temp_path(), L"/tmp/");
    ::unsetenv("TMPDIR");
}

TEST_F(fs_utils_test, last_write_time_is_filetime) {
    write_bytes(dir / "f", "x");
    const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    // Seconds since 1970 plus 11644473600, counted in 100-nanosecond ticks: 123456789 ns becomes
    // 1234567 ticks, with the last two digits dropped.
    EXPECT_EQ(fs_utils::get_file_last_write_time(dir.wide("f")),
              (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull);
    EXPECT_EQ(code_of([&] { fs_utils::get_file_last_write_time(dir.wide("missing")); }), 2);
}

TEST_F(fs_utils_test, a_fifo_where_a_file_is_read_fails_at_once) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // In a child with an alarm: an open that blocks ends the child instead of the test run.
    const int rc = test_support::run_in_child([&] {
        ::alarm(5);
        // A fifo is refused with 5314 without waiting for a writer, and its last write time gives
        // 87; a directory also gives 5314.
        if (code_of([&] { fs_utils::read_file(dir.wide("fifo")); }) != 5314) return 1;
        if (code_of([&] { fs_utils::get_file_last_write_time(dir.wide("fifo")); }) != 87) return 2;
        // A directory is no file to read either.
        if (code_of([&] { fs_utils::read_file(dir.wide()); }) != 5314) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(fs_utils_test, replace_file_keeps_the_mode_and_leaves_nothing_behind) {
    write_bytes(dir / "index", "old");
    ::chmod((dir / "index").c_str(), 0640);
    // The new content replaces the old with mode 0640 kept and no temporary file left; a missing
    // directory gives 2.
    fs_utils::replace_file(dir.wide("index"), {'n', 'e', 'w'});
    const auto bytes = fs_utils::read_file(dir.wide("index"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
    struct stat st {};
    ::stat((dir / "index").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test_support::entry_count(dir.path()), 1);
    EXPECT_EQ(code_of([&] { fs_utils::replace_file(dir.wide("no/such"), {}); }), 2);
}

TEST_F(fs_utils_test, replace_file_keeps_owner_and_group_and_a_full_disk_leaves_the_file_as_it_was) {
    write_bytes(dir / "page", "old");
    ::chmod((dir / "page").c_str(), 0444);
    const bool root = ::geteuid() == 0;
    // Only root can change owner and group, so that part is set and checked only then.
    if (root) {
        ASSERT_EQ(::chown((dir / "page").c_str(), 4321, 4322), 0);
    }
    // The hook makes the replacement fail as if with ENOSPC: the call reports 112, page keeps old,
    // and no other entry is left.
    fs_utils::details::set_replace_file_fault_hook([](const std::wstring&) { return ENOSPC; });
    EXPECT_EQ(code_of([&] { fs_utils::replace_file(dir.wide("page"), {'n', 'e', 'w'}); }), 112);
    EXPECT_EQ(read_bytes(dir / "page"), "old");
    EXPECT_EQ(test_support::entry_count(dir.path()), 1);
    // Cleared before the real replace, since the hook stays set across calls.
    fs_utils::details::set_replace_file_fault_hook(nullptr);

    fs_utils::replace_file(dir.wide("page"), {'n', 'e', 'w'});
    EXPECT_EQ(read_bytes(dir / "page"), "new");
    struct stat st {};
    ::stat((dir / "page").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
}

TEST_F(fs_utils_test, replace_file_through_a_fixed_name_takes_over_what_a_killed_writer_left) {
    write_bytes(dir / "page", "old");
    write_bytes(dir / "victim", "keep");
    // A fixed temporary name, so anything left at it by an earlier writer must be taken over.
    const std::wstring temp = dir.wide(".page.publishing");
    const std::vector<std::pair<const char*, std::function<void()>>> leftovers{
        {"a half-written file", [&] { write_bytes(dir / ".page.publishing", "ne"); }},
        {"a read-only file", [&] {
             write_bytes(dir / ".page.publishing", "n");
             ::chmod((dir / ".page.publishing").c_str(), 0444);
         }},
        {"a symbolic link", [&] { ::symlink((dir / "victim").c_str(), (dir / ".page.publishing").c_str()); }},
        {"nothing", [] {}},
    };
    // Each leftover is planted, replace_file runs through the fixed name, and page is reset to old
    // for the next round.
    for (const auto& [what, leave] : leftovers) {
        SCOPED_TRACE(what);
        leave();
        std::wstring seen;
        // The hook records the path it is called with and returns 0, so the replace goes on.
        fs_utils::details::set_replace_file_fault_hook([&](const std::wstring& path) {
            seen = path;
            return 0;
        });
        fs_utils::replace_file(dir.wide("page"), {'n', 'e', 'w'}, temp);
        fs_utils::details::set_replace_file_fault_hook(nullptr);
        // The hook sees the final path, not the temporary one.
        EXPECT_EQ(seen, dir.wide("page"));
        EXPECT_EQ(read_bytes(dir / "page"), "new");
        EXPECT_EQ(read_bytes(dir / "victim"), "keep");
        // Only page and victim remain, so every leftover at the temporary name is gone, the
        // symbolic link included, and nothing was written through it.
        EXPECT_EQ(test_support::entry_count(dir.path()), 2);
        write_bytes(dir / "page", "old");
    }
}

TEST_F(fs_utils_test, error_paths_leak_no_descriptor) {
    write_bytes(dir / "big", std::string(65537, 'x'));
    ::mkdir((dir / "sub").c_str(), 0700);
    // Counted before and after 50 rounds of failing calls; a descriptor left open by any error
    // path makes the counts differ.
    const int before = test_support::open_descriptor_count();
    for (int i = 0; i < 50; ++i) {
        code_of([&] { fs_utils::read_file(dir.wide("big")); });
        code_of([&] { fs_utils::write_file(dir.wide("sub"), {1}); });
        code_of([&] { fs_utils::get_file_last_write_time(dir.wide("missing")); });
        code_of([&] { fs_utils::create_directory(dir.wide("sub"), nullptr, true); });
        // The generator returns big, a name that already exists, so creation fails.
        code_of([&] { fs_utils::details::create_unique_temp_file_with_handle(dir.wide(), L"", [](auto&, auto) {
            return std::wstring(L"big");
        }); });
        // Each round also creates and deletes a temporary file successfully.
        fs_utils::delete_file(fs_utils::create_unique_temp_file(dir.wide(), L"t"));
        code_of([&] { fs_utils::read_file(dir.wide("sub")); });
    }
    EXPECT_EQ(test_support::open_descriptor_count(), before);
}

}  // namespace
