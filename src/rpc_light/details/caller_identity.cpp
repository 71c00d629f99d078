/*
 * Builds the caller's identity from three sources. The process id is the thread's registered
 * context, else this process's id. The token is the thread's own token, else that process's token.
 * The token gives the session and SID, and the program name is looked up last by process id.
 */
#include "rpc_light/caller_identity.h"

#include "common/context_manager.h"
#include "common/handle_holder.h"
#include "common/security.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"

namespace rpc_light {

namespace details {

// Returns whatever the security lookup gives for the id; there is no caching.
std::wstring get_process_name_async(std::uint32_t process_id) { return security::get_process_name(process_id); }

}  // namespace details

caller_identity get_caller_sid_pid_process_name_session_id_strings() {
    ULVO_TRACE_SCOPE("rpc_light::get_caller_sid_pid_process_name_session_id_strings");
    const std::uint32_t pid = context_manager::current_or_default_context(platform::current_process_id());
    // The thread's own token comes first, so inside a request the SID and session are the
    // connected client's.
    handle_holder token = security::get_current_thread_token();
    if (!token.is_valid()) {
        ULVO_LOG(debug) << L"Thread token is not available.";
        // Without a thread token, `pid` is used, which outside a request is this process's id.
        token = security::get_process_token(pid);
    }
    const std::uint32_t session_id = security::get_token_session_id(token);
    std::wstring sid = security::get_token_user_sid_string(token);
    std::wstring process_name = details::get_process_name_async(pid);
    ULVO_LOG(trace) << L"SID: " << sid << L", PID: " << pid << L", process name: " << process_name
                    << L", session id: " << session_id;
    return caller_identity{std::move(sid), pid, std::move(process_name), session_id};
}

}  // namespace rpc_light
