// The "win32" and "com" error categories and win32::exception, the exception of a failed
// operating-system call. Codes are Win32 numbers (see last_error.h for how errno maps to them).
#pragma once

#include "error_lib/application_exception.h"

#include <string>
#include <system_error>

namespace win32 {

const std::error_category& get_win32_category() noexcept;
const std::error_category& get_com_category() noexcept;

std::error_code make_error_code(int value) noexcept;
// The calling thread's last error in the win32 category.
std::error_code make_last_error_code() noexcept;

// Condition values of the win32 category (see win32_error_category::equivalent).
enum class condition : int { success = 0, not_found = 1 };

class exception : public common::application_exception {
public:
    // Uses the calling thread's last error; a null name counts as empty.
    explicit exception(const char* function_name);
    exception(const std::error_code& code, const std::string& function_name);
    exception(const std::error_code& code, const std::wstring& function_name);
    // Rebuilds an exception whose finished text is known (a reply of the other side).
    exception(const std::error_code& code, common::no_text_lookup_t, std::string full_text);

    exception(const exception&) = default;
    exception& operator=(const exception&) = default;
    ~exception() override;

    const char* what() const noexcept override;
    std::wstring wide_message() const override;
    const std::string& full_text() const noexcept { return full_text_; }

    // RPC transfer with the finished text, so the receiver shows what the sender would have.
    void serialize(serialization::binary_stream& stream, const std::string& type_name) const;
    // A code outside the win32 category raises rpc_light::exception 9.
    static exception deserialize(serialization::binary_stream& stream, rpc_light::category_resolver resolver);

    // The text naming the function and the error, localized when the catalogue has it.
    static std::string build_full_text(const std::error_code& code, const std::wstring& function_name);

private:
    std::string full_text_;
};

// An exception for the calling thread's last error whose text says, in the reader's words, what
// failed and on what: "<what_failed>: <the error's cause>" ("Could not create the directory
// /run/ulvo: Access is denied."). For errors that reach an administrator, where the name of the
// system call would tell them nothing.
exception exception_about(const std::string& what_failed);
exception exception_about(const std::error_code& code, const std::string& what_failed);

// An exception with the code whose text is `reason` alone: for a refusal whose sentence already
// says why, which the code's own text would only repeat in other words.
exception refusal(const std::error_code& code, const std::string& reason);

// The code's text as a cause in a sentence: its message without the trailing number
// ("Access is denied." for 5, not "Access is denied. Code: 5 (0x5)"); the whole message when it
// is nothing but the number.
std::string cause_text(const std::error_code& code);

}  // namespace win32
