// Who made the RPC call the calling thread is serving: the caller's account (SID text), process
// id, program name and session. Inside a request the pipe server has registered the client's
// process id as the thread's context and the thread stands for the client's credentials, as they
// were when it connected; on any other thread the answer describes this process.
//
// The SID follows the account map of platform/sid.h ("S-1-5-18" for root, "S-1-22-1-<uid>" for an
// ordinary user, ...). The program name is looked up by process id when asked: a client that has
// gone gives "n/a", and a process id reused since then names the new process, so the name is
// for information only; the SID and session always come from the connection's credentials.
//
// Reentrant; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace rpc_light {

// SID text, process id, process name ("n/a" when it cannot be read), session id. The same type as
// management::updates::caller_identity, so this function is a caller_identity_provider as it is.
using caller_identity = std::tuple<std::wstring, std::uint32_t, std::wstring, std::uint32_t>;

// Failures to read a token (other than there being none on the thread) are thrown as the security
// functions throw them; an unreadable program name is "n/a", not a failure.
caller_identity get_caller_sid_pid_process_name_session_id_strings();

namespace details {

// The program name of a process. The lookup needs no rights beyond the service's own (the thread
// carries no operating-system identity of the client), so it runs on the calling thread.
std::wstring get_process_name_async(std::uint32_t process_id);

}  // namespace details
}  // namespace rpc_light
