#include "av_cli_common_lib/output_sink.h"

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

namespace av_cli {

namespace {

output_sink* replaced_standard_output = nullptr;
output_sink* replaced_standard_error = nullptr;

}  // namespace

void output_sink::write(std::wstring_view text) {
    if (text.empty()) return;
    write_bytes(string_conversion::wide_to_utf8(text));
    at_line_start_ = text.back() == L'\n';
}

void output_sink::write_line(std::wstring_view text) {
    std::wstring line(text);
    line += L'\n';
    write(line);
}

void output_sink::finish() {
    if (!at_line_start_) write(L"\n");
}

void output_sink::write_bytes(const std::string& bytes) {
    if (buffer_ != nullptr) {
        buffer_->append(bytes);
        return;
    }
    if (reader_gone_) return;
    std::size_t done = 0;
    if (!platform::write_fully(fd_, bytes.data(), bytes.size(), done)) {
        const std::error_code code = win32::make_last_error_code();
        if (code == win32::make_error_code(win32::error_no_data)) {
            ULVO_LOG(debug) << L"The reader of descriptor " << fd_ << L" has gone; what the client prints from now on is dropped";
            reader_gone_ = true;
            return;
        }
        ULVO_THROW(win32::exception(code, std::string("WriteFile")), L"Failed writing ", bytes.size(),
                   L" bytes to descriptor ", fd_);
    }
}

output_sink& standard_output() {
    static output_sink sink(1);
    return replaced_standard_output != nullptr ? *replaced_standard_output : sink;
}

output_sink& standard_error() {
    static output_sink sink(2);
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
