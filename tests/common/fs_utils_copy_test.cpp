// copy_file: plain copies and moves over real files, with the block size made small so block
// boundaries and many-block counts need no large file, and rename made to answer EXDEV so the
// copy road of a move runs on any machine.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "common/fs_utils.h"
#include "common/handle_holder.h"
#include "error_lib/application_exception.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::code_of;
using test_support::entry_count;
using test_support::exists;
using test_support::read_bytes;
using test_support::write_bytes;

// Bytes that differ at every position, so a block copied twice or out of place shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Position i gets letter (7i + i/26) mod 26: i = 0 gives 'a', i = 1 gives 'h', and i = 26
    // gives (182 + 1) mod 26 = 1, so 'b' rather than the 'a' that 7i alone would repeat.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// Yields 0 when stat fails; the move rows compare the target's inode with the source's inode taken
// before the call.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The 07777 mask keeps the permission bits with setuid, setgid and sticky, so the move rows can
// compare against the 0640 set on the source; 0 when stat fails.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Fails every call whatever the paths, leaving the last error at the Win32 value mapped from
// EXDEV; as the rename seam of the copy_for_move rows, it sends a move down the copy road even
// when both paths share one file system.
bool cross_device_rename(const std::string&, const std::string&) {
    win32::set_last_error(win32::errno_to_win32(EXDEV));
    return false;
}

// Each test gets its own temp_dir, so fixed names like source and target never clash across tests.
class copy_file_test : public testing::Test {
protected:
    test_support::temp_dir dir;
};

TEST_F(copy_file_test, copies_and_moves) {
    // copy is a plain copy; rename and copy_for_move are both moves, told apart by whether the
    // rename seam is kept or replaced by cross_device_rename.
    enum class road { copy, rename, copy_for_move };
    struct row {
        const char* what;
        std::size_t size;
        std::size_t block;
        road how;
    } rows[] = {
        {"empty source", 0, fs_utils::details::copy_block_size, road::copy},
        {"exactly one block", 16, 16, road::copy},
        {"one block and one byte", 17, 16, road::copy},
        {"many small blocks", 1000, 7, road::copy},
        {"default block", 5000, fs_utils::details::copy_block_size, road::copy},
        {"move on one file system", 100, 16, road::rename},
        {"move across file systems", 1000, 7, road::copy_for_move},
        {"empty move across file systems", 0, 16, road::copy_for_move},
    };
    // Every row starts from a fresh source holding the row's bytes and a target that already holds
    // other bytes, and ends by removing the target.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string source = dir / "source";
        const std::string target = dir / "target";
        const std::string bytes = pattern(r.size);
        write_bytes(source, bytes);
        ::chmod(source.c_str(), 0640);
        // These 37 bytes outlast the 0-, 16- and 17-byte sources, so a copy that kept the old tail
        // would fail the byte comparison.
        write_bytes(target, "old target, longer than some sources");
        // Taken before the call: the rename road keeps this inode, while the copy road writes a
        // new file, which the check after the call tells apart.
        const ino_t source_inode = inode_of(source);

        // Seams start at their defaults; only the block size and, for copy_for_move, the rename
        // are replaced, so rows naming copy_block_size run at the default block.
        fs_utils::details::copy_seams seams;
        seams.block_size = r.block;
        if (r.how == road::copy_for_move) seams.rename = cross_device_rename;
        // The third argument is true on both move roads.
        fs_utils::details::copy_file(dir.wide("source"), dir.wide("target"), r.how != road::copy, seams);

        EXPECT_EQ(read_bytes(target), bytes);
        if (r.how == road::copy) {
            EXPECT_EQ(read_bytes(source), bytes);
            // After a copy the source and the target are the only two entries.
            EXPECT_EQ(entry_count(dir.path()), 2);
        } else {
            EXPECT_FALSE(exists(source));
            EXPECT_EQ(entry_count(dir.path()), 1);  // no temporary file left
            // Both move roads keep the source's 0640, the copy road included, where the target is
            // a newly written file.
            EXPECT_EQ(mode_of(target), 0640u);
            // The inode matches only on the rename road.
            EXPECT_EQ(inode_of(target) == source_inode, r.how == road::rename);
        }
        // Removed so each row's write creates the target anew.
        std::filesystem::remove(target);
    }
    // The public entry is the same routine with the fixed block.
    write_bytes(dir / "a", "abc");
    // Default seams here: the copy leaves a in place, the move of b to c leaves no b, and c ends
    // with a's three bytes.
    fs_utils::copy_file(dir.wide("a"), dir.wide("b"), false);
    fs_utils::copy_file(dir.wide("b"), dir.wide("c"), true);
    EXPECT_EQ(read_bytes(dir / "c"), "abc");
    EXPECT_TRUE(exists(dir / "a"));
    EXPECT_FALSE(exists(dir / "b"));
}

// A real second file system, when the machine has one at /dev/shm.
TEST_F(copy_file_test, moves_from_another_file_system) {
    struct stat shm {}, here {};
    // Skips unless both stats succeed and /dev/shm is on another device than the temp directory,
    // since only then does a real rename across them fail with EXDEV and the copy road run without
    // seams.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::string other = "/dev/shm/ulvo_copy_XXXXXX";
    // mkdtemp fills in the XXXXXX of the string in place; a null result means no directory was
    // made.
    if (::mkdtemp(other.data()) == nullptr) GTEST_SKIP() << "/dev/shm is not writable";
    const std::string source = other + "/source";
    const std::string bytes = pattern(70000);
    write_bytes(source, bytes);
    write_bytes(dir / "target", "old");
    // The narrow path is widened one char per wchar_t, which keeps it whole because the path is
    // plain ASCII.
    fs_utils::copy_file(std::wstring(source.begin(), source.end()), dir.wide("target"), true);
    EXPECT_EQ(read_bytes(dir / "target"), bytes);
    EXPECT_FALSE(exists(source));
    // Only the target is left in the temp directory, so the cross-device move leaves no temporary
    // file there.
    EXPECT_EQ(entry_count(dir.path()), 1);
    std::error_code ignored;
    // The error_code overload keeps a cleanup failure from throwing at the end of the test.
    std::filesystem::remove_all(other, ignored);
}

// A write that fails half way (the file-size limit of a child process) must cost nothing: the old
// target, the source and no temporary file.
TEST_F(copy_file_test, a_failed_move_loses_nothing) {
    // 10000 bytes in 1024-byte blocks against a 4096-byte limit: four blocks fill the limit
    // exactly, and the fifth write, at offset 4096, is refused.
    const std::string bytes = pattern(10000);
    write_bytes(dir / "source", bytes);
    write_bytes(dir / "target", "old");
    // The limit and the signal setting change only in the child, so the test process keeps writing
    // freely; each return value names a different outcome, and only 0 is success.
    const int result = test_support::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft limit of 4096 bytes, with the hard limit left unlimited.
        const rlimit limit{4096, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
        fs_utils::details::copy_seams seams;
        seams.block_size = 1024;
        seams.rename = cross_device_rename;
        try {
            fs_utils::details::copy_file(dir.wide("source"), dir.wide("target"), true, seams);
        } catch (const win32::exception& e) {
            return e.code().value() == static_cast<int>(win32::errno_to_win32(EFBIG)) ? 0 : 91;
        } catch (...) {
            return 92;
        }
        // Reached only when the move succeeded despite the limit.
        return 93;
    });
    EXPECT_EQ(result, 0);
    // Checked in the parent after the child's failed move: the old target, the whole source, and
    // only those two entries.
    EXPECT_EQ(read_bytes(dir / "target"), "old");
    EXPECT_EQ(read_bytes(dir / "source"), bytes);
    EXPECT_EQ(entry_count(dir.path()), 2);
}

// Each row's call must throw a std::system_error of the given category and value, and log the
// given text; no row may touch the source or the target.
TEST_F(copy_file_test, errors) {
    write_bytes(dir / "source", "kept");
    write_bytes(dir / "target", "old");
    const std::wstring missing = dir.wide("missing");
    struct row {
        const char* what;
        std::function<void()> call;
        // Held by reference and compared by address, since an error category is a single object.
        const std::error_category& category;
        int code;
        std::wstring details;
    } rows[] = {
        {"move of a missing source", [&] { fs_utils::copy_file(missing, dir.wide("target"), true); },
         common::get_application_category(), 5490,
         L"NtCreateFile failed: No such file or directory (0x2) for file: " + missing},
        {"copy of a missing source", [&] { fs_utils::copy_file(missing, dir.wide("target"), false); },
         win32::get_win32_category(), 2, L"failed for file '" + missing + L"'"},
        {"move of a directory", [&] { fs_utils::copy_file(dir.wide(), dir.wide("target"), true); },
         common::get_application_category(), 5490, L"Is a directory (0x15)"},
        {"move into a missing directory",
         [&] { fs_utils::copy_file(dir.wide("source"), dir.wide("none/target"), true); },
         win32::get_win32_category(), 2, L"failed for file '" + dir.wide("none/target") + L"'"},
        {"copy into a missing directory",
         [&] { fs_utils::copy_file(dir.wide("source"), dir.wide("none/target"), false); },
         win32::get_win32_category(), 2, L"failed for file '" + dir.wide("none/target") + L"'"},
        {"flush of an invalid handle", [] { fs_utils::details::flush_file_buffers(handle_holder()); },
         common::get_application_category(), 5001, L"The passed argument handle can't be invalid"},
        {"full path of nothing", [] { fs_utils::get_full_path_name(L""); }, win32::get_win32_category(), 87, L""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::log_capture capture;
        try {
            r.call();
            // Reached only when the call returns, which fails the row.
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(&e.code().category(), &r.category);
            EXPECT_EQ(e.code().value(), r.code);
        }
        // An empty details skips the log check; only the last row has one.
        if (!r.details.empty()) {
            EXPECT_TRUE(capture.contains(r.details));
        }
        EXPECT_EQ(read_bytes(dir / "source"), "kept");
        EXPECT_EQ(read_bytes(dir / "target"), "old");
    }
}

// A relative path is joined to the working directory with '..' left as written, and an absolute
// path comes back unchanged.
TEST_F(copy_file_test, full_path_names_and_traces) {
    const std::wstring cwd = std::filesystem::current_path().wstring();
    EXPECT_EQ(fs_utils::get_full_path_name(L"a/../b"), cwd + L"/a/../b");
    EXPECT_EQ(fs_utils::get_full_path_name(L"/x/y"), L"/x/y");

    write_bytes(dir / "a", "abc");
    test_support::log_capture capture;
    fs_utils::copy_file(dir.wide("a"), dir.wide("b"), false);
    fs_utils::copy_file(dir.wide("b"), dir.wide("c"), true);
    // Each routine name must appear somewhere in the log captured over one copy and one move.
    for (const wchar_t* name : {L"fs_utils::copy_file", L"fs_utils::details::copy_file_with_block_processing",
                                L"fs_utils::details::create_handle_kernel", L"fs_utils::details::create_handle_nt_dll",
                                L"fs_utils::details::flush_file_buffers", L"fs_utils::get_full_path_name"}) {
        EXPECT_TRUE(capture.contains(name)) << testing::PrintToString(std::wstring(name));
    }
}

}  // namespace
