// The crash handler: when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL) it
// writes a full-memory dump of the process into the dump directory and hands a plain-text report
// (the signal, the dump's fate, the mapped modules, the memory counters, the dump's path) to the
// installer's callback; an abort hands over "SIGABRT was caught.". Then the process ends by the
// same signal, always.
//
// The dump is a core file "<directory>/<YYYY-mm-dd_HH-MM-SS>_<pid>.dmp" (local time), mode 0600,
// written by gdb in a child process. The kernel's own core files are switched off at installation.
// The callback may take locks and allocate; should it hang (a crash inside the logger while it
// held its locks, or inside malloc), a watchdog ends the process. Installed once per process.
#pragma once

#include <functional>
#include <string>

namespace crash_handler {

using report_callback = std::function<void(const std::wstring& report)>;

// Installs the handlers once per process: a later call returns at once and changes nothing, also
// with another directory or callback. The callback must not be empty (std::invalid_argument). A
// failure throws, installs nothing, and a later call tries again. Safe from any thread.
void install(const std::wstring& dump_directory, report_callback report);

// The callback the programs install: the report as one FATAL statement, which also makes the
// message history write every thread's dump file.
void log_report(const std::wstring& report);

// Gives the calling thread the alternate signal stack on which a stack overflow can still be
// reported (the installing thread gets one at installation; the thread pool's threads and the
// logger's settings watcher give themselves one). Other threads the programs start call it first.
// False when the stack cannot be set up (the thread runs on without it). Never throws.
bool prepare_thread() noexcept;

namespace details {

// Stores the directory and the callback and registers the handlers; see install.
void install_handlers(const std::wstring& dump_directory, report_callback report);

// Tests only: the gdb program that writes the dump, and the time limits (seconds) of the dump and
// of the callback after which the watchdog ends the process. Call before install.
void set_dump_writer_for_tests(const std::string& gdb_path);
void set_time_limits_for_tests(unsigned dump_seconds, unsigned report_seconds);

}  // namespace details
}  // namespace crash_handler
