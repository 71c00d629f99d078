// Files, times and outside zip readers for the tests of the zip writer and the archiving.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace archive_test {

using test_support::exists;
using test_support::temp_dir;

// A UTF-8 path as the wide path the code under test takes.
std::wstring wide(const std::string& path);
std::string read_file(const std::string& path);
// Sets the last write (and access) time in seconds since 1970 UTC.
void set_mtime(const std::string& path, std::time_t seconds);
// Bytes that deflate hardly shrinks.
using test_support::random_bytes;
// Text like a dump file's lines.
std::string log_text(std::size_t size);

// While alive, writes beyond `bytes` in any file fail (EFBIG, with SIGXFSZ ignored), as on a full
// disk. Process-wide: each test runs in a process of its own.
class file_size_limit {
public:
    explicit file_size_limit(std::uint64_t bytes);
    ~file_size_limit();
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    std::uint64_t previous_soft_;
    void (*previous_handler_)(int);
};

struct command_result {
    int status = -1;  // exit status, or -1 when the command did not exit normally
    std::string output;  // standard output and error
};
command_result run(const std::string& command);

struct zip_entry {
    std::string name;  // UTF-8
    std::string data;
};
// Reads every entry, in order, with `python3 -m zipfile`'s own module after its -t check has
// passed, and checks the archive with `unzip -tq` too; fails the calling test when either tool
// refuses the archive.
std::vector<zip_entry> read_back(const std::string& archive);

}  // namespace archive_test
