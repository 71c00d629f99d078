// Built into rpc_light (layer 5); it stays among the shared RPC templates of src/common.
// The command-line client's callbacks for rebuilding what a reply carries: its exception types
// and error categories beyond the standard ones. Stateless; any thread.
#pragma once

#include <string>
#include <system_error>

#include "diag_core/binary_stream.h"
#include "diag_core/category_resolver.h"

namespace rpc_light {

// "common::application_exception" and "win32::exception" (names matched exactly): reads the
// payload and throws the rebuilt exception; any other name returns false. A code outside the
// type's category raises rpc_light::exception 9.
bool application_exceptions_thrower(const std::string& wire_name, serialization::binary_stream& in,
                                    category_resolver resolver);

// The same for "common::application_exception" alone (the job-state polls of the wait command):
// "win32::exception" and every other name return false.
bool application_only_exceptions_thrower(const std::string& wire_name, serialization::binary_stream& in,
                                         category_resolver resolver);

// Knows "application" and "win32": a win32 exception travels with its finished text, which is
// worth rebuilding.
bool application_category_resolver(int value, const std::string& category_name, std::error_code& code);

}  // namespace rpc_light
