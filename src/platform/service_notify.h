// Readiness and stop notices to a supervising service manager (a systemd unit of Type=notify):
// one datagram of "KEY=value" lines to the socket named by the environment variable
// NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
//
// Without NOTIFY_SOCKET nothing is sent and the call succeeds: the service also runs unsupervised.
// Nothing here logs or throws; any thread.
#pragma once

#include <string_view>

namespace platform {

// Sends `state` (for example "READY=1"). False (errno set) when the socket exists but the notice
// cannot be delivered.
bool notify_service_manager(std::string_view state) noexcept;

// Whether this process's standard error is the journal's stream: the service manager names that
// stream's device and inode in JOURNAL_STREAM ("<dev>:<inode>"), and standard error is that very
// file. A JOURNAL_STREAM inherited by a process whose standard error was redirected does not count.
bool standard_error_is_journal() noexcept;

}  // namespace platform
