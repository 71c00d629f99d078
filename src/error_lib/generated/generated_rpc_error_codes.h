// The built-in English table of the rpc_light error texts, generated at build time from
// src/error_lib/data/rpc_light_errors.txt.
#pragma once

#include <span>

#include "error_lib/generated/generated_error_codes.h"

namespace rpc_light::details {

std::span<const error_lib::error_text_entry> rpc_error_table() noexcept;

}  // namespace rpc_light::details
