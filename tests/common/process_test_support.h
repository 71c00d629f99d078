// What the process tests share: a temporary directory, capture files, waiting for a child, and
// reading the report of the test child program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle_holder.h"
#include "diag_core/string_conversion.h"
#include "hex_text.h"
#include "support/temp_dir.h"

namespace process_test {

inline const std::wstring child_program = string_conversion::utf8_to_wide(ULVO_TEST_CHILD);

// A new empty file in `directory`, open for reading and writing.
inline handle_holder capture_file(const test_support::temp_dir& directory, const std::string& name) {
    const int fd = ::open((directory.path() + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + name);
    return handle_holder(fd);
}

inline std::string contents_of(const handle_holder& file) {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    ssize_t got = 0;
    while ((got = ::pread(file.fd(), buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return text;
}

// Waits until the process's handle is signalled, which is when it has ended.
inline bool wait_for_end(const handle_holder& process, int timeout_ms = 30000) {
    pollfd entry{process.fd(), POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

using test_support::hex_text;

// The test child's report: the first word of each line is the key; "arg" lines are kept in order.
struct child_report {
    std::map<std::string, std::string> values;
    std::vector<std::string> arguments;  // hex, as the child writes them
};

inline child_report parse_report(const std::string& text) {
    child_report report;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const std::size_t space = line.find_first_of(" :");
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "arg") {
            report.arguments.push_back(value);
        } else {
            report.values[key] = value;
        }
        start = end + 1;
    }
    return report;
}

}  // namespace process_test
