/*
 * Defines the application error category and the exception that carries its codes. An application
 * code gets its readable text once, at construction, from get_application_error_text. what() then
 * returns that stored text in place of the standard system_error text, while codes of other
 * categories keep the standard text. serialize and deserialize carry the type name, the code and
 * the stored text, so a received exception keeps the sender's text without a second lookup. The
 * category is a function-local static, so codes compare by the identity of that one object.
 */
#include "error_lib/application_exception.h"

#include "diag_core/string_conversion.h"
#include "error_lib/error_texts.h"
#include "diag_core/binary_stream.h"
#include "diag_core/exception_transfer.h"

namespace common {
namespace {

class category_t final : public std::error_category {
public:
    const char* name() const noexcept override { return "application"; }

    // The readable text of an application code lives in the exception, not here.
    std::string message(int value) const override {
        return "internal error code: " + std::to_string(value) + " [category: application]";
    }

    bool equivalent(const std::error_code& code, int condition) const noexcept override {
        // Only a code whose value is 0 matches condition 5000, whatever its category; every other
        // pair is unequal.
        return condition == 5000 && code.value() == 0;
    }
};

}  // namespace

const std::error_category& get_application_category() noexcept {
    static const category_t category;
    return category;
}

std::error_code make_application_error_code(int value) noexcept {
    return {value, get_application_category()};
}

std::error_code make_error_code(app_error code) noexcept { return make_application_error_code(static_cast<int>(code)); }

application_exception application_error(app_error code) { return application_exception(make_error_code(code)); }

application_exception application_error(app_error code, const std::vector<std::wstring>& arguments) {
    return application_exception(make_error_code(code), arguments);
}

application_exception::application_exception(const std::error_code& code)
    : application_exception(code, std::vector<std::wstring>{}) {}

application_exception::application_exception(const std::error_code& code,
                                             const std::vector<std::wstring>& arguments)
    : std::system_error(code) {
    // Text lookup runs only for this category. A subclass built with another category, as
    // rpc_light::exception is, keeps what() on the standard text. The lookup throws when the code
    // has no text, so construction itself can fail.
    if (code.category() == get_application_category()) {
        text_ = error_lib::get_application_error_text(code.value(), arguments);
    }
}

application_exception::application_exception(const std::error_code& code, no_text_lookup_t)
    : std::system_error(code) {}

application_exception::application_exception(const std::error_code& code, const std::string& text)
    : std::system_error(code), text_(text) {}

application_exception::~application_exception() = default;

const char* application_exception::what() const noexcept {
    // An empty stored text, as left by the no-lookup constructor, falls back to the standard
    // system_error text.
    return text_.empty() ? std::system_error::what() : text_.c_str();
}

std::wstring application_exception::wide_message() const {
    return string_conversion::utf8_to_wide(what());
}

void application_exception::serialize(serialization::binary_stream& stream, const std::string& type_name) const {
    stream.write(type_name);
    serialization::write_error_code(stream, code());
    stream.write(text_);
}

application_exception application_exception::deserialize(serialization::binary_stream& stream,
                                                          rpc_light::category_resolver resolver) {
    const std::error_code code = rpc_light::details::deserialize_error_code(stream, resolver);
    rpc_light::details::check_category(code, get_application_category());
    std::string text;
    stream.read(text);
    return application_exception(code, text);
}

}  // namespace common
