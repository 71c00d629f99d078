// The one way the client writes text for people: wide text goes out as UTF-8, whatever the
// process's locale (a wide standard stream in the C locale would print "?" for every character
// outside ASCII).
//
// There is one sink for standard output and one for standard error; help, command output and error
// printing all write through them. A sink remembers whether the last character it wrote was a
// line end, so that the host can end the output with one (finish) without doubling it.
//
// No write throws: a command's output is written after the command was sent, and a failure to
// write it must neither hide nor undo what the command did. A pipe whose reader has gone
// (`ulvo -c:list_update_jobs | head -1`, `| true`) takes nothing more: the sink drops that write
// and every later one without a word, so that the command goes on and its exit status says how it
// ended, whoever reads what it prints. A full pipe that its opener made non-blocking is waited
// for, as a blocking one is: a reader that takes its time loses nothing. Any other failure (a full
// disk, an I/O error) is kept (failure()) and what follows is dropped too, for the host to say,
// once the command has ended, what was done and what could not be written. One sink must not be
// written by two threads at once: the client writes from its main thread only.
#pragma once

#include <string>
#include <string_view>

namespace av_cli {

class output_sink {
public:
    // Writes to the descriptor, which the sink does not own.
    explicit output_sink(int fd) noexcept : fd_(fd) {}
    // Appends the UTF-8 bytes to `buffer`, which must outlive the sink (tests, composed texts).
    explicit output_sink(std::string& buffer) noexcept : buffer_(&buffer) {}
    output_sink(const output_sink&) = delete;
    output_sink& operator=(const output_sink&) = delete;

    void write(std::wstring_view text);
    // The text, then a line end.
    void write_line(std::wstring_view text = {});
    // Keeps `text` back, to go out in one write with whatever is written next, or at release() or
    // finish(): the banner a command's output starts with, held until the command was sent.
    void hold(std::wstring_view text);
    // Writes what is held, if anything.
    void release();
    // Writes what is held, then a line end unless nothing was written or the last character
    // written was one.
    void finish();
    // Whether a write found nobody reading: what was written from then on was dropped.
    bool reader_gone() const noexcept { return reader_gone_; }
    // The errno of the first write that failed for another reason than a gone reader (ENOSPC, EIO,
    // EBADF); 0 while none has. What was to be written from then on was dropped.
    int failure() const noexcept { return failure_; }

private:
    void write_bytes(const std::string& bytes);

    int fd_ = -1;
    std::string* buffer_ = nullptr;
    std::wstring held_;
    bool at_line_start_ = true;
    bool reader_gone_ = false;
    int failure_ = 0;
    // Standard error's sink writes what standard output holds first, so that the banner still
    // comes before an error, as people read the two on one terminal.
    bool releases_standard_output_ = false;
    friend output_sink& standard_error();
};

// The process's sinks over descriptors 1 and 2.
output_sink& standard_output();
output_sink& standard_error();

namespace details {
// While alive, standard_output() is `replacement` (tests of what the client prints). One at a time.
class scoped_standard_output {
public:
    explicit scoped_standard_output(output_sink& replacement) noexcept;
    ~scoped_standard_output();
    scoped_standard_output(const scoped_standard_output&) = delete;
    scoped_standard_output& operator=(const scoped_standard_output&) = delete;

private:
    output_sink* previous_;
};

// The same for standard_error().
class scoped_standard_error {
public:
    explicit scoped_standard_error(output_sink& replacement) noexcept;
    ~scoped_standard_error();
    scoped_standard_error(const scoped_standard_error&) = delete;
    scoped_standard_error& operator=(const scoped_standard_error&) = delete;

private:
    output_sink* previous_;
};
}  // namespace details

}  // namespace av_cli
