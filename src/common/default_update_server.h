// The host name of the update server that a new installation's default update source names, and
// that the client's usage example shows. A placeholder under the reserved ".invalid" domain: no
// server answers it, so an installation must be given a real source before its first update.
#pragma once

namespace common {

inline constexpr const wchar_t* default_update_server_host = L"updates.ulvo.invalid";

}  // namespace common
