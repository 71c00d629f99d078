// The client's start and end: its own log file, its exit status, the wait until the service's administrators'
// socket exists, the alert for a command the service refused, and the stop event that SIGINT or
// SIGTERM sets.
//
// Main thread only, except cli_stop_event, which the host's signal thread sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/handle_holder.h"

namespace av_cli {

// The process-wide stop event of the client (manual reset, not signalled at first), made on the
// first call; the host's signal thread sets it, the waits of the client end when it is set.
const handle_holder& cli_stop_event();
// Whether the stop event is set: the interruption predicate of every call the client makes, so
// that SIGINT or SIGTERM ends a call blocked on the service at once (application error 5488).
bool stop_requested();

// Sets up the client's file logger from the configuration file `config_file_name` in ConfigsDir,
// writing "<program base name>.<user name>.log" in LogsDir, and the crash handler with LogsDir as
// its dump directory. Never throws: a failure is logged at DEBUG ("Log initialization failed: "
// and its text) and the client runs on with the logger it has.
void initialize_logging(const std::wstring& config_file_name);

// Waits until the administrators' socket "update_service_management_vazuva" exists, whatever
// socket the command will use (a user outside the administrators' group can wait for it without
// connecting). Each attempt waits as long as the channel's own wait; one that fails is logged at
// DEBUG ("Wait for named pipe failed: " and its text) and another starts while the attempts have
// taken at most 120000 ms together. False when they have run out. Application error 5488 when the
// stop event is set; other failures pass. With a `clock_scale` of N above 1 (a test build of the
// program) the wait's clock runs N times faster and each attempt takes an N-th of its time, so the
// attempts and their limit keep their shape.
bool wait_for_pipe(std::int64_t clock_scale = 1);

// Raises the alert `alert_id` (0xC1000083, 0xC1000084 or 0xC10000A0) for this process with the
// command line, whose proxy password is masked, then throws application error 5082. A failure
// while gathering or queuing passes instead.
[[noreturn]] void raise_access_denied_alert(std::uint32_t alert_id, const std::wstring& command_line);

// The client's exit status when the command ran (and did what it does) but what it printed could
// not all be written to standard output (a full disk, an I/O error; not a reader that has gone).
// No error code exits with it, so that a script can tell it from a command that did nothing.
inline constexpr int output_lost_status = 100;

// The client's exit status for a failure with error code `code`: the code's low byte, or 1 when
// that byte is 0 (no failure reads as success) or output_lost_status.
int exit_status_of(int code) noexcept;

namespace details {

// "<base name of the module>.<user name>", the base name alone for an empty user name.
std::wstring make_log_name(const std::wstring& module_path, const std::wstring& user_name);

// What wait_for_pipe waits with; tests give a fake clock and a fake pipe wait.
struct pipe_wait_environment {
    // (pipe name, interruption predicate): returns once the pipe exists, else throws.
    std::function<void(const std::wstring&, const std::function<bool()>&)> wait_for_named_pipe;
    std::function<std::chrono::milliseconds()> now;  // a monotonic clock
};
bool wait_for_pipe(const pipe_wait_environment& environment);

}  // namespace details
}  // namespace av_cli
