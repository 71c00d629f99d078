// The two faces of `ulvo`: the update service (`ulvo -service`) and, started any other way, the
// command-line client of that service.
//
// The service runs in the foreground under a supervisor (a systemd unit of Type=notify). At its
// start it decides once which containment its worker runs get (platform/control_groups.h), ends
// what a killed instance left running, and says the containment in the developer log and on
// standard error. SIGTERM
// and SIGINT are its stop request: the entry blocks them before any thread exists and the service
// takes them with sigwait. Its state is published in "<RuntimeDir>/QELT.status" (start pending,
// running after start-up, stop pending at the stop request, stopped at the end); the lock beside
// it and the lock in ConfigsDir, beside the database, keep a second instance from starting, the
// latter whatever becomes of the runtime directory. Exit status: 0 after a normal stop, 70 when the
// start or the main routine failed, with the reason as the last line of standard error. The stop
// event is the service's last, after the events of the tasks the stop ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/updates_management_types.h"
#include "updater_lib/fetchwright_manager.h"

namespace ulvo {

// True when argv[0] or argv[1] is exactly "-service".
bool is_service_mode(int argc, const wchar_t* const* argv);

// What a test build of the program changes; the shipped program runs with the defaults.
struct program_seams {
    // The service waits this long before it builds the update service, so that a stop during the
    // start-up can be seen.
    std::chrono::milliseconds start_delay{0};
    // The client's wait for the service's socket runs this many times faster (at least 1).
    std::int64_t client_clock_scale = 1;
    // Every worker run ends failed after this long (none: the limit its download settings give).
    std::optional<std::chrono::milliseconds> worker_run_limit;
};

int run_as_service(int argc, const wchar_t* const* argv, const program_seams& seams = {});
int run_as_cli(int argc, const wchar_t* const* argv, const program_seams& seams = {});

// The program: the arguments as UTF-8, the termination signals blocked before any thread exists,
// then the service or the client.
int run_program(int argc, char** argv, const program_seams& seams = {});

// The host's answers to the update service: no engine to check against a package, no notice to
// anyone when the configuration changed or an update finished, no package ever in use.
management::updates::scanner_info_t scan_application_directory_for_av_base_testing(std::int64_t package_id);
void config_changed_notification_handler();
bool is_update_package_currently_in_use(std::int64_t package_id);
void update_finished_notification_handler();

// Stops the update service (its scheduler, its tasks, its runner).
void deinitialize_services();

// An event of the service process without insertion strings.
void write_service_audit_event(unsigned message_id, const std::wstring& sid);

}  // namespace ulvo
