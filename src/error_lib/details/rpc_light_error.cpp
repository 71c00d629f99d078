/*
 * Defines the rpc_light error category and its exception; their texts come from the rpc table
 * through the shared lookup, localized first and then the table. The exception stores no text of
 * its own: the application-exception base looks texts up only for the application category, so
 * what() gives the standard system_error text. Serialization therefore sends only the type name
 * and the code, and the receiver rebuilds the text from its own tables.
 */
#include "error_lib/rpc_light_error.h"

#include "error_lib/error_texts.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/generated/generated_rpc_error_codes.h"
#include "error_lib/message_id.h"
#include "diag_core/binary_stream.h"
#include "diag_core/exception_transfer.h"

namespace rpc_light {
namespace {

class category final : public std::error_category {
public:
    const char* name() const noexcept override { return "rpc_light"; }
    // Throws for a code that has neither a localized nor a table text, because get_rpc_error_text
    // does.
    std::string message(int value) const override { return get_rpc_error_text(value, {}); }
};

const char* find_rpc_text(std::uint32_t code) noexcept {
    return error_lib::details::find_text(details::rpc_error_table(), code);
}

}  // namespace

const std::error_category& get_category() noexcept {
    static const category instance;
    return instance;
}

std::error_code make_error_code(int value) noexcept { return {value, get_category()}; }

exception::exception(int code) : common::application_exception(make_error_code(code)) {}

exception::~exception() = default;

void exception::serialize(serialization::binary_stream& stream, const std::string& type_name) const {
    stream.write(type_name);
    serialization::write_error_code(stream, code());
}

exception exception::deserialize(serialization::binary_stream& stream, category_resolver resolver) {
    const std::error_code code = details::deserialize_error_code(stream, resolver);
    details::check_category(code, get_category());
    return exception(code.value());
}

std::string get_rpc_error_text(int code, const std::vector<std::wstring>& arguments) {
    if (auto text = error_lib::details::lookup_error_text(error_lib::rpc_light_facility, code, arguments, &find_rpc_text)) {
        return std::move(*text);
    }
    ULVO_THROW(common::application_exception(make_error_code(1)), L"Invalid result code: ",
               static_cast<std::uint16_t>(code));
}

}  // namespace rpc_light
