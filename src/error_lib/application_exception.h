// The program's exception and the "application" error category.
//
// Every failure of the system is reported by throwing common::application_exception (or a class
// derived from it) through the throw-site object of exception_thrower.h. An exception's texts are
// fixed when it is built. Categories are immutable process-wide objects, safe to use from any
// thread. Codes are written by name (common::app_error, generated from the error table's data);
// an std::error_code compares equal to a name of the same code.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "error_lib/app_error_codes.h"
#include "error_lib/exception_thrower.h"
#include "diag_core/category_resolver.h"

template <>
struct std::is_error_code_enum<common::app_error> : std::true_type {};

namespace serialization {
class binary_stream;
}

namespace common {

const std::error_category& get_application_category() noexcept;
std::error_code make_application_error_code(int value) noexcept;
std::error_code make_error_code(app_error code) noexcept;

// Constructor tag: build without looking a text up (the text is filled in afterwards, as when an
// exception is rebuilt from a reply).
struct no_text_lookup_t {
    explicit no_text_lookup_t() = default;
};
inline constexpr no_text_lookup_t no_text_lookup{};

class application_exception : public std::system_error {
public:
    // For an application code the readable text (localized, else built-in English) is looked up
    // now with the arguments inserted; that lookup may itself throw (application error 5003 for a
    // code without any text, localization::localization_exception for missing insertions). For
    // other categories the text stays empty and what() gives the category's message.
    explicit application_exception(const std::error_code& code);
    application_exception(const std::error_code& code, const std::vector<std::wstring>& arguments);
    application_exception(const std::error_code& code, no_text_lookup_t);
    application_exception(const std::error_code& code, const std::string& text);

    application_exception(const application_exception&) = default;
    application_exception& operator=(const application_exception&) = default;
    ~application_exception() override;

    // The stored text when it is not empty, else the category's message of the code.
    const char* what() const noexcept override;
    // what() as a wide string.
    virtual std::wstring wide_message() const;

    // The stored UTF-8 text (empty for codes outside the application category).
    const std::string& text() const noexcept { return text_; }

    // RPC transfer: the type name (0xC1), the error code, then the stored text (0xC1).
    void serialize(serialization::binary_stream& stream, const std::string& type_name) const;
    // Reads what follows the type name. A code outside the application category raises
    // rpc_light::exception 9; stream faults raise the deserialization errors.
    static application_exception deserialize(serialization::binary_stream& stream,
                                             rpc_light::category_resolver resolver);

protected:
    void set_text(std::string text) { text_ = std::move(text); }

private:
    std::string text_;
};

// The exception of a named code, its text looked up now (see application_exception).
application_exception application_error(app_error code);
application_exception application_error(app_error code, const std::vector<std::wstring>& arguments);

// A named code with the place that names it, so a throw through a helper logs its caller's line.
struct located_app_error {
    // Implicit: every throw site passes a bare name. The builtins, not std::source_location, since
    // clang 14's library support (the fuzz builds) lacks the latter.
    located_app_error(app_error code, const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept
        : code(code), file(file), line(line) {}
    app_error code;
    const char* file;
    int line;
};

// Throws application_error(code) through the throw-site object; the details go to its
// "EXCEPTION" line, as with ULVO_THROW.
template <class... Details>
[[noreturn]] void throw_application_error(located_app_error code, const Details&... details) {
    details::throw_with_details(application_error(code.code), code.file, code.line, details...);
}

}  // namespace common
