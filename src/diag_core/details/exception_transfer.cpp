/*
 * Writes and reads error codes and standard exception payloads on a binary stream. An error code
 * travels as its int32 value, then its category name. deserialize_error_code reads both in that
 * order. It tries the caller's resolver first, then resolve_standard_category, and throws
 * rpc_light exception 9 when neither knows the name. The serialize functions put the wire name
 * ahead of each payload.
 */
#include "diag_core/exception_transfer.h"

#include <ios>

#include "error_lib/exception_thrower.h"
#include "error_lib/rpc_light_error.h"

namespace serialization {

void write_error_code(binary_stream& stream, const std::error_code& code) {
    stream.write(static_cast<std::int32_t>(code.value()));
    stream.write(std::string_view(code.category().name()));
}

}  // namespace serialization

namespace rpc_light::details {

std::error_code deserialize_error_code(serialization::binary_stream& stream, category_resolver resolver) {
    std::int32_t value = 0;
    stream.read(value);
    std::string name;
    stream.read(name);
    std::error_code code;
    // The resolver may be null. When it accepts the name, its category wins over a standard one
    // with the same name.
    if (resolver != nullptr && resolver(value, name, code)) return code;
    if (resolve_standard_category(value, name, code)) return code;
    // The name is a peer's bytes: the thrower widens them one by one, so no text can fail here.
    ULVO_THROW(exception(9), L"Can't deserialize error code ", value, L" from the category ", name);
}

bool resolve_standard_category(int value, const std::string& name, std::error_code& code) {
    for (const std::error_category* category :
         {&std::generic_category(), &std::iostream_category(), &std::system_category(), &get_category()}) {
        // Categories match by name text, so a name read from the stream finds the local object.
        // The first match in list order wins.
        if (name == category->name()) {
            code = std::error_code(value, *category);
            return true;
        }
    }
    return false;
}

void check_category(const std::error_code& code, const std::error_category& required) {
    // std::error_category equality compares object identity, not names.
    if (code.category() == required) return;
    ULVO_THROW(exception(9), L"Can't deserialize error code: no equal categories: '",
               std::string_view(code.category().name()), L"' != '", std::string_view(required.name()), L"'");
}

void serialize_std_exception(serialization::binary_stream& stream, const std::string& wire_name,
                             const std::exception& exception) {
    stream.write(wire_name);
    stream.write(exception.what());
}

void serialize_system_error(serialization::binary_stream& stream, const std::string& wire_name,
                            const std::system_error& exception) {
    stream.write(wire_name);
    serialization::write_error_code(stream, exception.code());
    stream.write(exception.what());
}

}  // namespace rpc_light::details
