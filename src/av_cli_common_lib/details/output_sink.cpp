/*
 * Writes wide text as UTF-8 to a file descriptor, or to a string when the sink has a buffer, and
 * joins held text to the next write. The process has one sink for descriptor 1 and one for
 * descriptor 2, and each can be replaced by a scoped guard that puts back the previous sink when
 * it is destroyed. Once a write fails for good, that sink drops all later output.
 */
#include "av_cli_common_lib/output_sink.h"

#include <cerrno>
#include <cstring>

#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

namespace av_cli {

namespace {

output_sink* replaced_standard_output = nullptr;
output_sink* replaced_standard_error = nullptr;

}  // namespace

void output_sink::write(std::wstring_view text) {
    // A sink for standard error first lets out what standard output holds, so held output appears
    // before the error that follows it.
    if (releases_standard_output_) standard_output().release();
    if (text.empty()) return;
    if (held_.empty()) {
        write_bytes(string_conversion::wide_to_utf8(text));
    } else {
        // One write for both: the held text and what follows it are out, or neither is.
        std::wstring whole = std::move(held_);
        held_.clear();
        whole += text;
        write_bytes(string_conversion::wide_to_utf8(whole));
    }
    // Records whether output ends a line, for finish to add one; empty text returns above and
    // leaves the flag unchanged.
    at_line_start_ = text.back() == L'\n';
}

void output_sink::write_line(std::wstring_view text) {
    std::wstring line(text);
    line += L'\n';
    write(line);
}

void output_sink::hold(std::wstring_view text) { held_ += text; }

void output_sink::release() {
    if (held_.empty()) return;
    std::wstring text = std::move(held_);
    held_.clear();
    write(text);
}

void output_sink::finish() {
    release();
    // Output that ends mid-line gets a closing line end, so whatever is printed next starts a line
    // of its own.
    if (!at_line_start_) write(L"\n");
}

void output_sink::write_bytes(const std::string& bytes) {
    if (buffer_ != nullptr) {
        buffer_->append(bytes);
        return;
    }
    // After a lost reader or a failure nothing more is written, including held text released
    // later.
    if (reader_gone_ || failure_ != 0) return;
    std::size_t written = 0;
    // write_fully reports through done how much went out before it failed, so a retry continues
    // from that byte.
    for (std::size_t done = 0; !platform::write_fully(fd_, bytes.data() + written, bytes.size() - written, done);) {
        written += done;
        // A non-blocking pipe that is full (a reader that takes its time) only asks for a wait, as
        // a blocking one would wait inside the write.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && platform::wait_until_writable(fd_)) continue;
        const int error_number = errno;
        if (error_number == EPIPE) {
            ULVO_LOG(debug) << L"The reader of descriptor " << fd_ << L" has gone; what the client prints from now on is dropped";
            reader_gone_ = true;
            return;
        }
        failure_ = error_number;
        ULVO_LOG(debug) << L"Writing " << bytes.size() << L" bytes to descriptor " << fd_ << L" failed after " << written
                        << L" bytes (" << string_conversion::utf8_to_wide_lenient(std::strerror(error_number))
                        << L"); what the client prints from now on is dropped";
        return;
    }
}

output_sink& standard_output() {
    static output_sink sink(1);
    return replaced_standard_output != nullptr ? *replaced_standard_output : sink;
}

output_sink& standard_error() {
    static output_sink sink(2);
    // Set on every call, before a replacement is chosen; a replacement sink does not get the flag
    // from here.
    sink.releases_standard_output_ = true;
    return replaced_standard_error != nullptr ? *replaced_standard_error : sink;
}

namespace details {

scoped_standard_output::scoped_standard_output(output_sink& replacement) noexcept
    : previous_(replaced_standard_output) {
    replaced_standard_output = &replacement;
}

scoped_standard_output::~scoped_standard_output() { replaced_standard_output = previous_; }

scoped_standard_error::scoped_standard_error(output_sink& replacement) noexcept : previous_(replaced_standard_error) {
    replaced_standard_error = &replacement;
}

scoped_standard_error::~scoped_standard_error() { replaced_standard_error = previous_; }

}  // namespace details

}  // namespace av_cli
