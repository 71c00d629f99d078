#include "av_cli_common_lib/output_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "error_lib/win32_error.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "support/temp_dir.h"

namespace {

using av_cli::output_sink;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(output_sink, writes_utf8_to_its_descriptor_and_ends_the_output_once) {
    test_support::temp_dir dir;
    const std::string path = dir / "out.txt";
    {
        const platform::unique_fd fd = platform::open_file(path, platform::open_mode::create_or_truncate);
        ASSERT_TRUE(fd);
        output_sink sink(fd.get());
        sink.finish();  // nothing written: nothing to end
        sink.write_line(L"\u00dcbersicht");
        sink.write(L"\U0001D11E caf\u00e9");
        sink.finish();
        sink.finish();
    }
    EXPECT_EQ(contents(path),
              "\xc3\x9c"
              "bersicht\n\xf0\x9d\x84\x9e caf\xc3\xa9\n");

    std::string buffer;
    output_sink text(buffer);
    text.write_line(L"one");
    text.finish();
    text.write(L"two");
    text.write(L"");  // an empty write leaves the last character as it was
    text.finish();
    EXPECT_EQ(buffer, "one\ntwo\n");
}

// A write that fails for another reason than a gone reader (here a full disk, and a descriptor
// open only for reading) throws nothing: the sink keeps the reason and drops what follows, for the
// host to say once the command has ended.
TEST(output_sink, a_failed_write_is_kept_and_what_follows_is_dropped) {
    test_support::temp_dir dir;
    const std::string path = dir / "read_only.txt";
    std::ofstream(path) << "x";
    struct row {
        const char* what;
        platform::unique_fd fd;
        int error_number;
    } rows[] = {
        {"/dev/full", platform::open_file("/dev/full", platform::open_mode::read_write), ENOSPC},
        {"a descriptor open for reading", platform::open_file(path, platform::open_mode::read_only), EBADF},
    };
    for (row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.fd);
        output_sink sink(r.fd.get());
        EXPECT_EQ(sink.failure(), 0);
        EXPECT_NO_THROW(sink.write_line(L"text"));
        EXPECT_EQ(sink.failure(), r.error_number);
        EXPECT_FALSE(sink.reader_gone());
        EXPECT_NO_THROW(sink.write(L"more"));
        EXPECT_NO_THROW(sink.finish());
        EXPECT_EQ(sink.failure(), r.error_number);
    }
}

// Held text goes out in one write with what follows it, or at release() or finish(); a sink
// that nothing more is written to ends with what it held.
TEST(output_sink, held_text_goes_out_with_the_next_write) {
    std::string buffer;
    output_sink sink(buffer);
    sink.hold(L"banner\n");
    EXPECT_EQ(buffer, "");
    sink.write_line(L"value");
    EXPECT_EQ(buffer, "banner\nvalue\n");
    sink.hold(L"again");
    sink.finish();
    EXPECT_EQ(buffer, "banner\nvalue\nagain\n");
    sink.hold(L"held");
    sink.release();
    sink.release();
    EXPECT_EQ(buffer, "banner\nvalue\nagain\nheld");
}

// A pipe whose reader has gone (`| head -1`, `| true`) only drops the output: no write throws, so
// the command goes on and its status is its own.
TEST(output_sink, a_pipe_without_a_reader_drops_what_follows) {
    platform::ignore_broken_pipe_signal();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    platform::unique_fd read_end(ends[0]);
    const platform::unique_fd write_end(ends[1]);
    output_sink sink(write_end.get());
    sink.write_line(L"first");
    EXPECT_FALSE(sink.reader_gone());
    char buffer[16];
    ASSERT_EQ(::read(read_end.get(), buffer, sizeof buffer), 6);
    read_end.reset();
    EXPECT_NO_THROW(sink.write_line(L"second"));
    EXPECT_TRUE(sink.reader_gone());
    EXPECT_NO_THROW(sink.write(L"third"));
    EXPECT_NO_THROW(sink.finish());
}

TEST(output_sink, the_standard_output_can_be_redirected_for_a_scope) {
    std::string buffer;
    output_sink sink(buffer);
    {
        av_cli::details::scoped_standard_output redirected(sink);
        av_cli::standard_output().write(L"captured");
    }
    EXPECT_EQ(buffer, "captured");
    EXPECT_NE(&av_cli::standard_output(), &sink);
}

}  // namespace
