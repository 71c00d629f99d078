/*
 * Helpers shared by the archive tests: reading a file whole, setting modification times, making
 * log-like text, capping file size for the process, running shell commands and reading a zip back
 * through outside tools. read_back calls run for unzip and Python's zipfile, so both must be on
 * the path. file_size_limit saves the soft limit and the SIGXFSZ handler in its constructor and
 * restores them in its destructor.
 */
#include "archive_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"

namespace archive_test {

std::wstring wide(const std::string& path) { return string_conversion::utf8_to_wide(path); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Throws when the file cannot be opened, so a missing file fails the test instead of comparing
    // against empty data.
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void set_mtime(const std::string& path, std::time_t seconds) {
    // Access and modification times get the same value; AT_SYMLINK_NOFOLLOW changes a link itself,
    // not its target.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("utimensat failed on " + path);
    }
}

std::string log_text(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        text += "2026/12/12 14:05:09 DEBUG     ---> management::updates::update_service::get_task_info, id: " +
                std::to_string(line * 7919 % 100003) + "\r\n";
    }
    text.resize(size);
    return text;
}

file_size_limit::file_size_limit(std::uint64_t bytes) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    previous_soft_ = limit.rlim_cur;
    // Without this, the first write past the limit would kill the process with SIGXFSZ; ignored,
    // the write fails with EFBIG instead.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; the hard limit is left as it was, so the destructor can
    // raise the soft one back.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

file_size_limit::~file_size_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = previous_soft_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, previous_handler_);
}

command_result run(const std::string& command) {
    command_result result;
    // Standard error is merged into the pipe so failures show in output; a failed popen leaves
    // status -1 and empty output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    // status stays -1 when the child was ended by a signal or pclose failed.
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::vector<zip_entry> read_back(const std::string& archive) {
    // The path is wrapped in single quotes, so it must not contain one.
    const command_result unzip = run("unzip -tq '" + archive + "'");
    EXPECT_EQ(unzip.status, 0) << unzip.output;

    const command_result test = run("python3 -m zipfile -t '" + archive + "'");
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_NE(test.output.find("Done testing"), std::string::npos) << test.output;
    EXPECT_EQ(test.output.find("corrupted"), std::string::npos) << test.output;

    // Each entry's data goes to a file named by its index; its name to standard output.
    const test_support::temp_dir out;
    const command_result extract = run(
        "python3 -c 'import sys, zipfile, os\n"
        "archive = zipfile.ZipFile(sys.argv[1])\n"
        "for i, info in enumerate(archive.infolist()):\n"
        "    open(os.path.join(sys.argv[2], str(i)), \"wb\").write(archive.read(info))\n"
        "    sys.stdout.buffer.write(info.filename.encode(\"utf-8\") + b\"\\n\")\n"
        "' '" + archive + "' '" + out.path() + "'");
    EXPECT_EQ(extract.status, 0) << extract.output;
    std::vector<zip_entry> entries;
    // A failed extraction returns no entries; the EXPECT above has already failed the test.
    if (extract.status != 0) return entries;
    std::istringstream names(extract.output);
    std::string name;
    while (std::getline(names, name)) {
        // entries.size() before the push equals the index the script used as the file name,
        // pairing each name line with its data.
        entries.push_back({name, read_file(out / std::to_string(entries.size()))});
    }
    return entries;
}

}  // namespace archive_test
