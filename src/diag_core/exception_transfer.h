// The pieces of an exception's wire form that the exception classes and the RPC layer share:
// error codes (value and category name) and the payloads of the standard exceptions.
//
// An error code travels as its value (0x44) followed by its category's name (0xC1); the receiver
// resolves the name through the caller's resolver, then the standard categories. All functions
// may be called from any thread.
#pragma once

#include <exception>
#include <string>
#include <system_error>

#include "diag_core/binary_stream.h"
#include "diag_core/category_resolver.h"

namespace serialization {

void write_error_code(binary_stream& stream, const std::error_code& code);

}  // namespace serialization

namespace rpc_light::details {

// Reads a code written by write_error_code. An unknown category name raises rpc_light::exception 9
// ("Can't deserialize error code <value> from the category <name>" in the log); stream faults
// raise the deserialization errors.
std::error_code deserialize_error_code(serialization::binary_stream& stream, category_resolver resolver);

// "generic", "iostream", "system" and "rpc_light", compared exactly in that order.
bool resolve_standard_category(int value, const std::string& name, std::error_code& code);

// Raises rpc_light::exception 9 unless `code` is in `required` ("no equal categories" in the log).
void check_category(const std::error_code& code, const std::error_category& required);

// The wire name, then what() (0xC1): std::exception and the standard types that carry a text.
void serialize_std_exception(serialization::binary_stream& stream, const std::string& wire_name,
                             const std::exception& exception);
// The wire name, the error code, then what().
void serialize_system_error(serialization::binary_stream& stream, const std::string& wire_name,
                            const std::system_error& exception);

}  // namespace rpc_light::details
