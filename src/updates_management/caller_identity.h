// Who a piece of service code works for: the account (SID text), process id, program name and
// session of the caller of the RPC call the thread is serving, or of the service itself outside a
// call. The configuration-change audit event is attributed to it.
//
// The RPC layer knows the caller; the update service only holds a provider, so that it neither
// depends on the RPC layer nor needs one in its tests. Providers are called on the thread whose
// caller they describe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

namespace management::updates {

// SID text, process id, process name ("n/a" when it cannot be read), session id.
using caller_identity = std::tuple<std::wstring, std::uint32_t, std::wstring, std::uint32_t>;

using caller_identity_provider = std::function<caller_identity()>;

// The service process's own identity: its account's SID, its id, its program name and session.
caller_identity get_own_process_identity();

}  // namespace management::updates
