// The "rpc_light" error category of the RPC layer, its exception and the texts of its codes.
// They live here, beside the other categories, because the error texts and the exception
// transfer of this library need them; the RPC layer itself builds on them.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "error_lib/application_exception.h"

namespace rpc_light {

// The process-wide category, created on first use; name() is "rpc_light", message(v) is
// get_rpc_error_text(v, {}).
const std::error_category& get_category() noexcept;
std::error_code make_error_code(int value) noexcept;

// An application_exception in the rpc_light category. It stores no text of its own, so what()
// is the category's message of the code.
class exception : public common::application_exception {
public:
    explicit exception(int code);
    exception(const exception&) = default;
    exception& operator=(const exception&) = default;
    ~exception() override;

    // RPC transfer: the type name (0xC1), then the error code alone.
    void serialize(serialization::binary_stream& stream, const std::string& type_name) const;
    // A code outside the rpc_light category raises rpc_light::exception 9.
    static exception deserialize(serialization::binary_stream& stream, category_resolver resolver);
};

// The UTF-8 text of an rpc_light code with its arguments inserted: the localized text (message id
// with facility 0x301) when there is one, else the built-in English text. An unknown code throws
// a common::application_exception with rpc_light code 1 (through the thrower, details "Invalid
// result code: " + the code as an unsigned 16-bit number).
std::string get_rpc_error_text(int code, const std::vector<std::wstring>& arguments);

}  // namespace rpc_light
