// The worker manager: one download through the worker program `fetchwright`.
//
// Construction starts the worker under the worker account with its start parameters on standard
// input, its standard output and error on pipes, and the installation directory as its working
// directory; it returns once the process exists, or throws and leaves nothing running. The worker
// leads a process group of its own and dies with the service. wait_for_completion then waits for
// the worker, the caller's stop handle or the run's time limit, reads the pipes meanwhile, and
// turns the exit code and the worker's output into a completion value, a result or the worker's
// own application error. Whatever the worker reports is untrusted: its output is bounded (more is
// a refused run), parsed by hand, and the files it names must lie directly in the directories it
// was given. However a run ends, the worker's whole process tree is ended with it: its group and
// every process it started, even one that left the group; no other process of the worker account
// is touched, so several runs (of one service or of several) may share the account.
//
// Calling order: create -> wait_for_completion (once) -> get_update_information after
// update_ready -> destroy. cancel may be called at any time from another thread; destroying a
// manager whose worker still runs cancels it. Once a cancel has reached a running worker, the run
// ends canceled, whatever the worker's exit code. The proxy password is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "certificate_sdk_wrapper/publisher_checks.h"
#include "common/handle_holder.h"
#include "updater_lib/updater_parameters.h"

namespace platform {
class control_groups;
}

namespace updater {

enum class fetchwright_state : std::uint32_t { starting = 0, running = 1, completed = 2, canceled = 3, failed = 4 };

// "starting", "running", "completed", "canceled", "failed"; another value: 5393 with the value.
std::wstring fetchwright_state_to_wstring(fetchwright_state state);

enum class fetchwright_completion : int { update_ready = 0, up_to_date = 1, failed = 2, canceled = 3 };

// The four lines of a successful run, in the order the worker writes them. The worker runs
// unprivileged, so every field is its claim: the paths still have to pass the placement check,
// and the service takes the release date from the verified package, not from here.
struct fetchwright_result {
    std::wstring release_date;
    std::wstring package_path;
    std::wstring utility_path;  // empty when the run brought no utility
    std::wstring version;

    friend bool operator==(const fetchwright_result&, const fetchwright_result&) = default;
};

class fetchwright_manager_interface {
public:
    virtual ~fetchwright_manager_interface();
    // Stops a running worker: signals its stop event, gives it 3 s, then kills it. Nothing when
    // the worker has ended. Never throws for a failed kill.
    virtual void cancel() = 0;
    // Blocks until the worker ends or `stop_handle` is signalled (then cancels: canceled).
    // update_ready: the result can be fetched; failed: the worker failed without a readable error,
    // or wrote more than 65536 bytes to standard error; the worker's own error (exit code -1 with
    // its report) is thrown as an application_exception with its code. 5397 / 5399 / 5388 when the
    // result cannot be read or standard output passes 65536 bytes, 5428 when the run passes its
    // limit (the run is then failed).
    virtual fetchwright_completion wait_for_completion(const handle_holder& stop_handle) = 0;
    virtual fetchwright_state get_state() = 0;
    // A copy of the result in the state completed; else 5392 "State: " and the state.
    virtual fetchwright_result get_update_information() = 0;
};

// What the caller of the manager decides about one run. The worker finds its program in the
// installation directory; everything else reaches it as start parameters, each field under its own
// name and the mode as "update_mode".
struct fetchwright_request {
    update_mode mode = update_mode::server;
    std::wstring installation_directory;
    update_source_parameters source;
    std::wstring destination_directory;
    std::wstring destination_directory_for_utils;
    std::wstring previous_updates_release_date;
    // Also names the event the manager signals to cancel the worker.
    std::wstring stop_event_name;
    // The worker places the information files beside the package.
    bool copy_info_txt = false;
    std::wstring update_task_alias;
    // The worker's settings as the caller read them (the update task: from its settings snapshot),
    // so that a launch reads no setting itself: ConfigsDir, LogsDir (the worker writes only in its
    // "fetchwright" subdirectory) and the octets of updates_public_key.
    std::wstring configs_directory;
    std::wstring logs_directory;
    std::vector<std::uint8_t> updates_public_key;
};

// Checks the opened worker file before it may start and throws to refuse it.
using worker_file_check = std::function<void(const handle_holder& worker_file, const std::wstring& worker_path)>;

// How a manager guards and bounds its worker. The defaults are the shipped service's; tests put a
// check or a limit of their own.
struct fetchwright_manager_options {
    // Owner and mode, the publisher, the signature. An empty check refuses every start.
    worker_file_check check_worker_file = certificate::check_program_file;
    // None: worker_run_limit(request.source).
    std::optional<std::chrono::milliseconds> run_limit;
    // The control groups the service made at its start, where each run gets a group of its own
    // when they give one; null: every run is swept.
    std::shared_ptr<const platform::control_groups> run_groups = nullptr;
};

// The most processes and threads a run's tree may run at once: the pids.max of its control group,
// or, without one, room above what the worker account already runs. A download takes the worker
// and a few threads; a tree of more is no download, and its next fork fails.
inline constexpr std::uint32_t worker_max_tasks = 256;

class fetchwright_manager final : public fetchwright_manager_interface {
public:
    // Starts the worker (see updater::details::launch_fetchwright for the steps and their errors).
    explicit fetchwright_manager(fetchwright_request request, fetchwright_manager_options options = {});
    ~fetchwright_manager() override;
    fetchwright_manager(const fetchwright_manager&) = delete;
    fetchwright_manager& operator=(const fetchwright_manager&) = delete;

    void cancel() override;
    fetchwright_completion wait_for_completion(const handle_holder& stop_handle) override;
    fetchwright_state get_state() override;
    fetchwright_result get_update_information() override;

private:
    class impl;
    std::unique_ptr<impl> impl_;
};

using fetchwright_manager_factory =
    std::function<std::unique_ptr<fetchwright_manager_interface>(const fetchwright_request&)>;

// Says at the service's start whether a launch would start the worker program of InstallDir:
// opens it and runs `check` as a launch does, without starting anything. A worker that passes is
// logged at INFO with the files the settings PublisherCertificateFile and PublisherCaFile name; one
// that would be refused, at WARN and on standard error (the journal under systemd), with the
// refusal's text, which names the setting, its file and what is wrong. Never throws, and never
// refuses the start: the settings are read again for every update.
void report_worker_trust_at_start(const worker_file_check& check = certificate::check_program_file);

// A started manager in server mode (whatever the request's mode) with the shipped options: the
// factory the service host hands to the update service.
std::unique_ptr<fetchwright_manager_interface> get_fetchwright_manager_for_server(const fetchwright_request& request);

// The longest a worker run may take: for an HTTPS source four files' worth of download time-out
// and pause between retries, never less than the floor of 15 minutes; for a directory source the
// floor. Past the limit the run's processes are ended and the run fails with 5428.
inline constexpr std::chrono::milliseconds default_worker_run_limit_floor = std::chrono::minutes(15);
inline constexpr int worker_files_per_run = 4;
std::chrono::milliseconds worker_run_limit(const update_source_parameters& source);

// Refuses a file the worker reported that is there but may not be taken (its package unless
// `utility`): 5399 whose text, in place of the code's "Downloaded file does not exist.", is
// 'The package "<name>" that the worker reported ' and `reason` (a sentence's end: "is a symbolic
// link, which is never followed."), with the detail "File name: " and the path. The text names the
// file by its name alone, since its directory's name is the worker's secret.
[[noreturn]] void refuse_reported_file(const std::wstring& path, bool utility, const std::string& reason);

// Raises the critical-error audit alert with `text` for this process's user and session; a
// failure of the audit log is logged at DEBUG and never reaches the caller.
void audit_critical_error(const std::wstring& text) noexcept;

}  // namespace updater
