// Small helpers the channel's sources share; not for use outside them.
#pragma once

#include <cstdint>

#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"
#include "platform/local_socket.h"

namespace pipe_channel::details {

win32::exception win32_error(const char* function, int code);

platform::socket_deadline deadline_after(std::uint32_t timeout_ms);

// The frame's length field.
std::uint32_t read_uint32_le(const std::uint8_t* bytes);

}  // namespace pipe_channel::details
