// Process-wide signal dispositions of the programs.
//
// Safe from any thread; meant for the start of main, before other threads exist.
#pragma once

namespace platform {

// Ignores SIGPIPE and SIGXFSZ for the process: a write to a closed pipe or socket, or past the
// file-size limit, then fails with EPIPE or EFBIG, which the writer reports, instead of ending the
// process before any clean-up runs. False (errno set) when a disposition cannot be changed.
bool ignore_write_failure_signals() noexcept;

}  // namespace platform
