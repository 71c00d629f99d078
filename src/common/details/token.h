// Tokens behind handle_holder values: a token handle is an object handle (common/handle_holder.h)
// of kind token, handed out by make_token; a released or foreign value is refused rather than read.
#pragma once

#include <string>

#include "common/handle_holder.h"
#include "platform/accounts.h"

namespace security::details {

struct token_data {
    platform::credentials credentials;
    std::string name;  // known for logon tokens
    std::string home;
};

handle_holder make_token(token_data data);
// False for a value that is not a live token.
bool read_token(handle_t token, token_data& data);

// The thread's caller when set, else this process (win32 exception "OpenProcessToken" when its
// credentials cannot be read); for an empty holder. A value that is not a token is a win32
// exception for `function` with 6.
token_data token_or_caller(const handle_holder& token, const char* function);

}  // namespace security::details
