/*
 * Defines the win32 and com error categories and the win32 exception, which carries one complete
 * text. Both categories ask the localized catalogue first, using the code itself as the message
 * id. They then fall back to built-in tables, and last to a bare "Code:" text. The exception
 * builds its text once, either from a localized function-failure message around the category's
 * message or from a text the caller gives, and what(), wide_message() and serialize all use that
 * stored text.
 */
#include "error_lib/win32_error.h"

#include <cstdio>

#include "diag_core/string_conversion.h"
#include "error_lib/error_texts.h"
#include "error_lib/last_error.h"
#include "diag_core/binary_stream.h"
#include "diag_core/exception_transfer.h"

namespace win32 {
namespace {

std::string hex_lower(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

// Step 1 of both categories: the localized text; any failure sends the caller to its tables.
bool try_localized(std::uint32_t value, std::string& out) {
    // The value is passed unchanged as the message id, which matches how ids with facility 0 are
    // formed.
    try {
        out = string_conversion::wide_to_utf8(error_lib::get_localized_message(value, {}));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

class win32_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int value) const override {
        const auto code = static_cast<std::uint32_t>(value);
        std::string text;
        if (try_localized(code, text)) return text;
        // The system's own table: the built-in win32 texts, or the C library's for errno values.
        if (auto system_text = error_lib::details::system_message_text(code)) return std::move(*system_text);
        // Reached only when neither source has a text; value 42 gives "Code: 42(0x2a)".
        return "Code: " + std::to_string(value) + "(" + hex_lower(code) + ")";
    }

    // Condition 0 means success, 1 a file or path that was not found.
    bool equivalent(const std::error_code& code, int condition) const noexcept override {
        switch (condition) {
            case 0:
                // Condition 0 matches a value of 0 in any category, and also an application code
                // of 5000.
                return code.value() == 0 ||
                       (code.category() == common::get_application_category() && code.value() == 5000);
            case 1:
                return code.category() == *this && (code.value() == 2 || code.value() == 3);
            default:
                return false;
        }
    }
};

class com_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "com"; }

    std::string message(int value) const override {
        const auto code = static_cast<std::uint32_t>(value);
        std::string text;
        if (try_localized(code, text)) return text;
        if (const char* table_text = error_lib::details::find_com_text(code)) return table_text;
        return "Code: (" + hex_lower(code) + ")";
    }
};

}  // namespace

const std::error_category& get_win32_category() noexcept {
    static const win32_error_category category;
    return category;
}

const std::error_category& get_com_category() noexcept {
    static const com_error_category category;
    return category;
}

std::error_code make_error_code(int value) noexcept { return {value, get_win32_category()}; }

std::error_code make_last_error_code() noexcept {
    return make_error_code(static_cast<int>(get_last_error()));
}

exception::exception(const char* function_name)
    : exception(make_last_error_code(), std::string(function_name == nullptr ? "" : function_name)) {}

exception::exception(const std::error_code& code, const std::string& function_name)
    : exception(code, string_conversion::utf8_to_wide(function_name)) {}

exception::exception(const std::error_code& code, const std::wstring& function_name)
    : common::application_exception(code), full_text_(build_full_text(code, function_name)) {}

exception::exception(const std::error_code& code, common::no_text_lookup_t, std::string full_text)
    : common::application_exception(code, common::no_text_lookup), full_text_(std::move(full_text)) {}

exception::~exception() = default;

const char* exception::what() const noexcept { return full_text_.c_str(); }

std::wstring exception::wide_message() const { return string_conversion::utf8_to_wide(full_text_); }

void exception::serialize(serialization::binary_stream& stream, const std::string& type_name) const {
    stream.write(type_name);
    serialization::write_error_code(stream, code());
    stream.write(full_text_);
}

exception exception::deserialize(serialization::binary_stream& stream, rpc_light::category_resolver resolver) {
    const std::error_code code = rpc_light::details::deserialize_error_code(stream, resolver);
    rpc_light::details::check_category(code, get_win32_category());
    std::string full_text;
    stream.read(full_text);
    return exception(code, common::no_text_lookup, std::move(full_text));
}

std::string exception::build_full_text(const std::error_code& code, const std::wstring& function_name) {
    const std::wstring message = string_conversion::utf8_to_wide_lenient(code.message());
    std::wstring text;
    if (!function_name.empty()) {
        try {
            // Each localized message falls back to a fixed English sentence on any failure, so the
            // catalogue lookup never makes construction throw.
            text = error_lib::get_localized_message(0x43000BBE, {function_name, message});
        } catch (...) {
            text = L"The function '" + function_name + L"' failed: '" + message + L"'";
        }
    } else {
        try {
            text = error_lib::get_localized_message(0x43000BBD, {message});
        } catch (...) {
            text = L"Error with function execution: '" + message + L"'";
        }
    }
    return string_conversion::wide_to_utf8(text);
}

exception exception_about(const std::string& what_failed) { return exception_about(make_last_error_code(), what_failed); }

exception exception_about(const std::error_code& code, const std::string& what_failed) {
    return exception(code, common::no_text_lookup, what_failed + ": " + cause_text(code));
}

exception refusal(const std::error_code& code, const std::string& reason) {
    return exception(code, common::no_text_lookup, reason);
}

std::string cause_text(const std::error_code& code) {
    std::string text = code.message();
    // The tables end every text in " Code: <decimal> (0x<hex>)" or " Code: 0x<hex>".
    const std::size_t trailer = text.rfind(" Code: ");
    // A trailer at position 0 is kept, or nothing would remain of the text.
    if (trailer == std::string::npos || trailer == 0) return text;
    const std::string number = text.substr(trailer + 7);
    // The text is cut only when what follows is a number in the tables' forms. "X. Code: 42
    // (0x2A)" becomes "X.", while "Code: 42(0x2a)" has no leading space and stays whole.
    if (number.find_first_not_of("0123456789abcdefABCDEFx() ") != std::string::npos) return text;
    text.resize(trailer);
    return text;
}

}  // namespace win32
