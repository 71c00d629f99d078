// The body of a response framed by "Transfer-Encoding: chunked", read strictly from a byte source:
// a size line of 1 to 16 hex digits (blanks before an extension, and the extension after ';', are
// ignored), the chunk's bytes, a line end, and after the size-0 chunk the trailer up to an empty
// line (or the source's end: every byte of the body has come by then). A line ends with CR LF or a
// bare LF; a size line holds at most 1024 characters, a trailer line 8192, the trailer 100 lines.
// Anything else, or the end of the source before the last chunk, is a broken message: the read
// throws Poco::Net::MessageException with the reason ("Invalid chunk size", "The connection ended
// inside a chunk", "A chunk is longer than its size", ...), and the stream is bad from then on.
//
// The stream passes the decoder's exception on out of read() (its exception mask holds badbit): a
// stream that swallowed it would report every broken body as the same short read, and the reason
// would never reach the download's error stack. Bytes of the failing read() are dropped with it.
// Used on one thread.
#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <streambuf>
#include <string>

namespace updater::details {

// Where the decoder's bytes come from: the connection of a session, or memory.
class chunked_byte_source {
public:
    virtual ~chunked_byte_source() = default;
    // One byte (0-255), or std::char_traits<char>::eof() at the end of the source.
    virtual int next_byte() = 0;
    // Up to `size` (> 0) bytes into `buffer`; 0 at the end of the source. Its failures pass through.
    virtual int read_some(char* buffer, std::streamsize size) = 0;
};

class strict_chunked_buffer final : public std::streambuf {
public:
    // `source` must outlive the buffer.
    explicit strict_chunked_buffer(chunked_byte_source& source) : source_(source) {}
    strict_chunked_buffer(const strict_chunked_buffer&) = delete;
    strict_chunked_buffer& operator=(const strict_chunked_buffer&) = delete;

protected:
    int_type underflow() override;

private:
    std::string read_line(std::size_t limit, bool end_ends_line = false);
    std::uint64_t read_size();
    void expect_line_end();
    void skip_trailer();

    chunked_byte_source& source_;
    std::uint64_t remaining_ = 0;
    bool started_ = false;
    bool finished_ = false;
    char buffer_[64 * 1024];
};

class strict_chunked_body final : public std::istream {
public:
    // `source` must outlive the stream.
    explicit strict_chunked_body(chunked_byte_source& source);

private:
    strict_chunked_buffer buffer_;
};

}  // namespace updater::details
