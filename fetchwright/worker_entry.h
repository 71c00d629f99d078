// The worker program's entry: its start parameters read from standard input, logging and the crash
// handler brought up, the run done as a fixed sequence of named steps, and the outcome reported.
//
// The service trusts the worker only through this report, so it holds on every path:
// - exit code 0 with four UTF-8 lines on standard output, each ended by "\n";
// - -2 (up to date) and -3 (canceled) with nothing on either stream;
// - -1 for any failure; standard error then holds "application_exception [code: N]", "\n" and the
//   error's text (no final line end) only when the update step failed with an application error.
// Linux keeps 8 bits of the code, so -1, -2 and -3 reach the service as 255, 254 and 253.
//
// Everything runs on the calling thread; worker_main is called once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/handle_holder.h"
#include "common/process_management.h"
#include "updater_lib/worker/update_download_and_check.h"

namespace common {
class application_exception;
}

namespace fetchwright {

// Ends the step sequence early with an exit code and a message for the log (may be empty).
struct break_working_process_t {
    std::int32_t exit_code = updater::exit_code_failure;
    std::wstring message;
};

// "0x" and the value as eight upper-case hexadecimal digits.
std::wstring error_code_value_to_hex(std::int32_t value);

// The standard-error text of a failed update: "application_exception [code: N]\n" + what().
std::string format_application_exception(const common::application_exception& exception);

// Runs one step; any failure becomes break_working_process_t{-1, message}:
// std::system_error -> "Error" + step + ": [" + category + ": " + hex value + "] " + text;
// another std::exception -> "Error" + step + ": " + text; anything else -> "Unknown error" + step.
// A break_working_process_t passes unchanged.
void run_step(const std::wstring& step_name, const std::function<void()>& action);

// The items of the start-parameter text read from `input` (to end of file, at most `max_size`
// bytes: 5152), which is closed afterwards. 5281 for an empty input; 5276 for an odd byte count or
// an odd number of items; the reader's own errors (5001, "PeekNamedPipe", "ReadFile").
std::vector<std::wstring> read_start_parameters(handle_holder input,
                                                std::size_t max_size = process_management::max_redirected_input_size);

// The start-parameter record: "Start params: " and each pair as "- name: value", later pairs on
// their own lines under the first; a non-empty proxy password shows as "******".
std::wstring format_start_parameters(const std::vector<std::wstring>& items);
// The record at TRACE.
void log_start_parameters(const std::vector<std::wstring>& items);

// What the program runs; tests give a scripted run in place of updater::run_update.
using update_function =
    std::function<updater::update_result(const updater::fetchwright_parameters&, const updater::public_key_source&)>;

// The whole program over standard input and output; returns the exit code.
int worker_main(const update_function& run_update);

// Loads the OpenSSL configuration file that OPENSSL_CONF names, if it names one, before anything
// else of OpenSSL reads a configuration: OpenSSL itself ignores the variable in a program started
// as another account (secure mode), and the service's environment is the one to honour. Nothing
// when the variable is unset or empty; a file that cannot be loaded is passed over.
void load_openssl_configuration();

// main's body: first the process's memory kept from the rest of its account, then the signal
// dispositions a worker needs (SIGPIPE and SIGXFSZ ignored, since the manager starts it with the
// defaults and a full disk must be a failed write), the OpenSSL configuration of the service's
// environment (load_openssl_configuration), then worker_main.
int program_main(const update_function& run_update);

}  // namespace fetchwright
