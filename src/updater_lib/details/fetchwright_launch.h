// Starting the worker: its file, its checks, its parameters and its account.
//
// The worker file is opened once, read-only and close-on-exec; the caller's check sees that
// descriptor and the process is started from it, so the file that runs is the file that was
// checked. The parameter text reaches the worker only through its standard input; the log shows
// it with the proxy password as "******".
//
// Any thread may launch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/handle_holder.h"
#include "platform/process.h"
#include "updater_lib/fetchwright_manager.h"
#include "updater_lib/updater_parameters.h"

namespace updater::details {

// "fetchwright", in the installation directory.
inline constexpr const wchar_t* fetchwright_file_name = L"fetchwright";

// The worker's own log directory, inside LogsDir; the installation makes it for the worker account.
inline constexpr const wchar_t* worker_logs_directory_name = L"fetchwright";

// The start parameters of the request (its settings included: ConfigsDir, LogsDir's "fetchwright"
// subdirectory, updates_public_key) and "fetchwright.xml".
fetchwright_parameters make_fetchwright_parameters(const fetchwright_request& request);

// The serialized items joined into the worker's input text, and the same text as the log may show
// it: the value after "proxy_password" as "******" (an empty value stays "").
struct parameter_text {
    std::wstring text;
    std::wstring shown;
};
parameter_text join_parameters(const std::vector<std::wstring>& items);

// The worker account's token ("NetworkService"; "LogonUser" when it cannot be had).
handle_holder get_network_service_primary_token();

// Starts the worker and returns its process. In order: the file must exist and open (5396 "File
// <path> doesn't exist"); `check` on the opened file; the message catalogue must exist (else the
// critical alert "File not found: <path>" and localization_exception "Localization .dll file
// doesn't exist."); the parameters, joined and logged masked at DEBUG; the input pipe (5365, "CreatePipe",
// "WriteFile"); the token (as root, the worker account the service kept at its start); the start (5266) with only the three standard descriptors, in a process
// group of its own, in a control group of its own made through `run_groups` where they give one
// (null: none), bounded to worker_max_tasks, killed when the calling thread ends (which must wait
// for the worker).
handle_holder launch_fetchwright(const fetchwright_request& request, const worker_file_check& check,
                                 const platform::control_groups* run_groups, const handle_holder& standard_output,
                                 const handle_holder& standard_error);

}  // namespace updater::details
