// The pieces of the worker's entry: the step runner's messages, the error report, the start record
// and the reading of the start-parameter text.
#include "fetchwright/worker_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"
#include "support/error_code.h"

using common::app_error;

namespace {

using test_support::code_of;

// Runs one step under run_step and returns the message of the break_working_process_t it turns the
// step's failure into, checking that the exit code is -1; a step that throws nothing yields "<no
// failure>".
std::wstring step_message(const std::function<void()>& failure) {
    try {
        fetchwright::run_step(L" check start parameters", failure);
    } catch (const fetchwright::break_working_process_t& stop) {
        EXPECT_EQ(stop.exit_code, -1);
        return stop.message;
    }
    return L"<no failure>";
}

// Each kind of exception becomes one line: "Error" plus the step text, then a bracketed category
// and hexadecimal code for coded errors, then the exception's own text.
TEST(worker_entry, step_failures_become_one_message_each) {
    const common::application_exception application(common::make_error_code(app_error::destination_directory_missing));
    EXPECT_EQ(step_message([&] { throw application; }),
              L"Error check start parameters: [application: 0x00001508] " +
                  string_conversion::utf8_to_wide(application.what()));
    // For win32 errors only the prefix and the ": 0x00000002] " code are pinned, so the category
    // text in between can change freely.
    const std::wstring win32 = step_message([] { throw win32::exception(win32::make_error_code(2), "x"); });
    EXPECT_TRUE(win32.starts_with(L"Error check start parameters: [")) << win32;
    EXPECT_NE(win32.find(L": 0x00000002] "), std::wstring::npos) << win32;
    // The what() bytes are read as UTF-8, so the two bytes here become the single wide character
    // in the expected text.
    EXPECT_EQ(step_message([] { throw std::runtime_error("plain \xc3\xa9"); }), L"Error check start parameters: plain \u00e9");
    // A thrown value that is not a std::exception gets the "Unknown error" form, with no code or
    // text.
    EXPECT_EQ(step_message([] { throw 7; }), L"Unknown error check start parameters");
    // A break already thrown inside the step passes through with its message unchanged.
    EXPECT_EQ(step_message([] { throw fetchwright::break_working_process_t{-1, L"kept"}; }), L"kept");
    EXPECT_EQ(step_message([] {}), L"<no failure>");
}

TEST(worker_entry, hex_values_and_error_report) {
    EXPECT_EQ(fetchwright::error_code_value_to_hex(0), L"0x00000000");
    // 5655 = 0x1617 (1·4096 + 6·256 + 1·16 + 7); codes are shown as eight uppercase hex digits,
    // and -1 wraps to 0xFFFFFFFF.
    EXPECT_EQ(fetchwright::error_code_value_to_hex(5655), L"0x00001617");
    EXPECT_EQ(fetchwright::error_code_value_to_hex(-1), L"0xFFFFFFFF");
    EXPECT_EQ(fetchwright::error_code_value_to_hex(0xABCDEF), L"0x00ABCDEF");
    const common::application_exception e(common::make_error_code(app_error::operation_canceled));
    EXPECT_EQ(fetchwright::format_application_exception(e), "application_exception [code: 5391]\n" + std::string(e.what()));
}

// Later lines are indented to the width of "Start params: " so the dashes line up. Only the value
// under the name proxy_password is masked, not a value that merely reads "proxy_password".
TEST(worker_entry, start_record_aligns_pairs_and_masks_only_a_set_password) {
    EXPECT_EQ(fetchwright::format_start_parameters({L"update_mode", L"update_mode_client", L"proxy_password", L"p w",
                                                    L"proxy_user_name", L"proxy_password"}),
              L"Start params: - update_mode: update_mode_client\n"
              L"              - proxy_password: ******\n"
              L"              - proxy_user_name: proxy_password");
    // An empty password stays empty instead of being masked.
    EXPECT_EQ(fetchwright::format_start_parameters({L"proxy_password", L""}), L"Start params: - proxy_password: ");
}

// A pipe whose read end holds `bytes` (less than the pipe's capacity) and then end of file.
handle_holder pipe_with(const std::string& bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The write end is closed even after a short write so the reader sees end of file. The write
    // happens before any reader exists, so it must fit the pipe's buffer.
    const bool written = ::write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(ends[1]);
    if (!written) throw std::runtime_error("pipe write");
    return handle_holder(ends[0]);
}

std::string utf16(const std::wstring& text) { return string_conversion::wide_to_utf16le(text); }

TEST(worker_entry, start_parameter_text_is_read_whole_and_split) {
    // Quotes group words with spaces, "" gives an empty item, and a character beyond 16 bits stays
    // one item.
    EXPECT_EQ(fetchwright::read_start_parameters(pipe_with(utf16(L"a \"b c\" \U0001F600 \"\""))),
              (std::vector<std::wstring>{L"a", L"b c", L"\U0001F600", L""}));
    struct row {
        const char* what;
        std::string bytes;
        int code;
    };
    const row rows[] = {
        {"empty", "", 5281},
        {"odd byte count", utf16(L"a b") + "x", 5276},
        {"odd item count", utf16(L"a b c"), 5276},
        {"only blanks: no items, left to the list reader", utf16(L"  "), -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(code_of([&] { fetchwright::read_start_parameters(pipe_with(r.bytes)); }), r.code);
    }
}

TEST(worker_entry, input_is_read_up_to_the_cap) {
    // 499 + 2 characters at two bytes each is 1002 bytes, exactly the cap passed on the next line.
    const std::string at_cap = utf16(std::wstring(499, L'a') + L" b");  // 1002 bytes
    EXPECT_EQ(fetchwright::read_start_parameters(pipe_with(at_cap), at_cap.size()).size(), 2u);
    EXPECT_EQ(code_of([&] { fetchwright::read_start_parameters(pipe_with(at_cap + "  "), at_cap.size() + 1); }), 5152);
    // An empty handle_holder has nothing to read from.
    EXPECT_EQ(code_of([] { fetchwright::read_start_parameters(handle_holder()); }), 5001);
}

}  // namespace
