/*
 * Routes diagnostic text either to a test capture function or to a descriptor chosen from the
 * environment on first use, adding a newline when the text lacks one. While a capture is set, the
 * destination is never consulted. Wide text is converted to UTF-8 and takes the same narrow path.
 */
#include "logger/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag_core/string_conversion.h"

namespace debug_output {
namespace {

constinit std::atomic<capture_fn> capture{nullptr};

// The destination descriptor: -1 discards. Opened once; kept open for the process's life.
int destination() noexcept {
    // A function-local static: the environment is read and the file opened once, even with
    // concurrent first calls. A failed open yields -1, and that output stays discarded for the
    // process.
    static const int fd = [] {
        const char* target = std::getenv("ULVO_DEBUG_OUTPUT");
        if (target == nullptr || *target == '\0') return -1;
        if (std::strcmp(target, "stderr") == 0) return STDERR_FILENO;
        return ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    }();
    return fd;
}

// Loops because write may accept only part of the buffer. EINTR retries; any other error drops the
// rest.
void write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void write(std::string_view text) noexcept {
    if (const auto c = capture.load(std::memory_order_acquire)) {
        c(text);
        return;
    }
    const int fd = destination();
    if (fd < 0) return;
    try {
        std::string line(text);
        // Empty text still produces one newline.
        if (line.empty() || line.back() != '\n') line += '\n';
        write_all(fd, line.data(), line.size());
    } catch (...) {
    }
}

void write(std::wstring_view text) noexcept {
    try {
        write(std::string_view(string_conversion::wide_to_utf8(text)));
    } catch (...) {
    }
}

void set_capture_for_tests(capture_fn c) noexcept { capture.store(c, std::memory_order_release); }

}  // namespace debug_output
