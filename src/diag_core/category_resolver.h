// The caller's hook that turns a received category name back into a category object.
#pragma once

#include <string>
#include <system_error>

namespace rpc_light {

// Returns true, with `code` set to (value, the named category), when it knows the name; false
// otherwise. A null resolver knows no name.
using category_resolver = bool (*)(int value, const std::string& category_name, std::error_code& code);

}  // namespace rpc_light
