/*
 * Decodes an HTTP chunked body strictly, as an istream over a chunked_byte_source. The buffer's
 * underflow cycles through three steps: read a size line, hand out that many bytes through its
 * fixed buffer, then check the line end that follows them. A zero size ends the data once the
 * trailer has been skipped. Every malformed, oversized or cut piece throws
 * Poco::Net::MessageException, and the stream passes that exception on to its reader rather than
 * treating it as end of file.
 */
#include "updater_lib/worker/https_chunked_body.h"

#include <Poco/Net/NetException.h>

#include <algorithm>

namespace updater::details {
namespace {

// Limits are in bytes per line, and a carriage return before the line feed counts toward them.
// Sixteen hex digits are the most a std::uint64_t holds, so a size can never overflow.
constexpr std::size_t max_size_line = 1024;
constexpr std::size_t max_size_digits = 16;
constexpr std::size_t max_trailer_line = 8192;
// At most 100 non-empty trailer lines are skipped; the 101st throws.
constexpr int max_trailer_lines = 100;

}  // namespace

strict_chunked_buffer::int_type strict_chunked_buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (finished_) return traits_type::eof();
    // When a chunk is used up, every chunk but the first must be followed by its line end before
    // the next size line is read.
    if (remaining_ == 0) {
        if (started_) expect_line_end();
        started_ = true;
        remaining_ = read_size();
        if (remaining_ == 0) {
            skip_trailer();
            finished_ = true;
            return traits_type::eof();
        }
    }
    // Reads no more than the chunk still holds, so a read never runs into the next size line.
    const auto wanted = static_cast<std::streamsize>(std::min<std::uint64_t>(remaining_, sizeof buffer_));
    const int got = source_.read_some(buffer_, wanted);
    if (got <= 0) throw Poco::Net::MessageException("The connection ended inside a chunk");
    remaining_ -= static_cast<std::uint64_t>(got);
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
}

// One line without its line end; at most `limit` characters. The end of the source is a cut body,
// except where `end_ends_line` (the trailer after the last chunk).
std::string strict_chunked_buffer::read_line(std::size_t limit, bool end_ends_line) {
    std::string line;
    for (;;) {
        const int c = source_.next_byte();
        if (c == traits_type::eof()) {
            if (end_ends_line) return std::string();
            throw Poco::Net::MessageException("The chunked body was cut");
        }
        if (c == '\n') break;
        // The check comes before the push, so a line holds at most `limit` bytes, a trailing
        // carriage return included.
        if (line.size() == limit) throw Poco::Net::MessageException("A chunked-body line is too long");
        line.push_back(static_cast<char>(c));
    }
    // A bare line feed also ends a line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::uint64_t strict_chunked_buffer::read_size() {
    std::string line = read_line(max_size_line);
    // Extensions after ";" are dropped, then trailing blanks: "1a ;name=x" gives "1a", size 26.
    // Leading blanks are not trimmed, so they make the size invalid.
    const std::size_t extension = line.find(';');
    if (extension != std::string::npos) line.resize(extension);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || line.size() > max_size_digits) throw Poco::Net::MessageException("Invalid chunk size");
    std::uint64_t size = 0;
    for (const char c : line) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            throw Poco::Net::MessageException("Invalid chunk size");
        }
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    return size;
}

// The line end that must follow a chunk's bytes; a byte in its place means the chunk is longer
// than its size line says.
void strict_chunked_buffer::expect_line_end() {
    int c = source_.next_byte();
    if (c == '\r') c = source_.next_byte();
    if (c == '\n') return;
    if (c == traits_type::eof()) throw Poco::Net::MessageException("The chunked body was cut");
    throw Poco::Net::MessageException("A chunk is longer than its size");
}

void strict_chunked_buffer::skip_trailer() {
    for (int lines = 0; !read_line(max_trailer_line, true).empty(); ++lines) {
        if (lines == max_trailer_lines) throw Poco::Net::MessageException("The chunked trailer is too long");
    }
}

// The base gets no buffer because buffer_ is only constructed after the base; rdbuf attaches it
// once it exists.
strict_chunked_body::strict_chunked_body(chunked_byte_source& source) : std::istream(nullptr), buffer_(source) {
    rdbuf(&buffer_);
    // With badbit in the mask, an exception thrown by the buffer during input is rethrown to the
    // reader instead of only setting badbit.
    exceptions(std::ios::badbit);
}

}  // namespace updater::details
