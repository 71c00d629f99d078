/*
 * Starts child processes, then watches, stops and feeds them through handles that wrap pidfds.
 * Every start path goes into start, which checks the command line and texts and fills a platform
 * spawn_request with redirected descriptors, arguments, account and confinement flags. It opens
 * the program unless a handle to it is given, and returns a handle_holder that releases the pidfd.
 * The query, kill, id and tree functions each take such a holder, reject an unusable one with
 * error_invalid_handle, and turn platform failures into win32-style exceptions. A pipe helper
 * builds UTF-16LE input for a child, and a reader drains a redirected stream.
 */
#include "common/process_management.h"

#include <cerrno>
#include <cstring>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/process.h"

using common::app_error;

namespace process_management {
namespace {

// Zero and invalid_handle_value both mean no handle, so a handle value of 0 is never passed on as
// a standard stream.
bool is_usable(handle_t handle) { return handle != 0 && handle != invalid_handle_value; }

int descriptor_of(handle_t handle) {
    // Yields a file descriptor only for a usable handle that fits a positive int; anything else
    // becomes -1.
    return is_usable(handle) && handle > 0 && handle <= 0x7FFFFFFF ? static_cast<int>(handle) : -1;
}

// Handed to release_process as the function that closes the pidfd, through close_handle.
void close_process_descriptor(int fd) noexcept { close_handle(fd); }

// Logs the failing step with strerror(error). With no detail, the plain process_create_failed
// error is thrown; otherwise the detail is appended after that error's standard text.
[[noreturn]] void throw_start_failure(const char* step, int error, const std::string& detail = {}) {
    ULVO_LOG(debug) << L"CreateProcess failed with: " << step << L": " << std::strerror(error);
    if (detail.empty()) common::throw_application_error(app_error::process_create_failed);
    // The administrator has something to mend: the text says what.
    ULVO_THROW(common::application_exception(
        common::make_error_code(app_error::process_create_failed),
        std::string(common::application_error(app_error::process_create_failed).what()) + " " + detail));
}

// The arguments the child gets: the items of the command line, or the program's name alone.
std::vector<std::string> arguments_of(const std::wstring& application_name, const std::wstring& command_line) {
    // For a non-empty command line its items alone become the arguments, so its first item, not
    // application_name, is the child's first argument. A line that splits into nothing falls back
    // to the name.
    std::vector<std::string> arguments;
    if (command_line.empty()) {
        arguments.push_back(string_conversion::wide_to_utf8(application_name));
    } else {
        for (const auto& item : split_command_line(command_line)) {
            arguments.push_back(string_conversion::wide_to_utf8(item));
        }
        if (arguments.empty()) arguments.push_back(string_conversion::wide_to_utf8(application_name));
    }
    return arguments;
}

// A text that does not come back the same from UTF-8 (a NUL cuts it short) cannot name a file or
// pass as an argument: such a start fails rather than run something else.
bool survives_as_utf8(const std::wstring& text) {
    return text.find(L'\0') == std::wstring::npos &&
           string_conversion::utf8_to_wide_lenient(string_conversion::wide_to_utf8(text)) == text;
}

// The shared start path. token is null for a start under the current account, and program is null
// when the file must be opened by application_name. tie stays an empty confinement for the shorter
// public overloads.
handle_holder start(const user_token* token, const handle_holder* program, const std::wstring& application_name,
                    const std::wstring& command_line, const std::wstring& current_directory,
                    handle_t standard_input, handle_t standard_output, handle_t standard_error,
                    const confinement& tie = {}) {
    // The length is counted in UTF-16 units and checked before anything is converted or opened.
    if (string_conversion::utf16_length(command_line) > max_command_line_length) {
        common::throw_application_error(app_error::command_line_too_long, L"Command line: ", command_line);
    }
    platform::spawn_request request;
    const handle_t standard[3] = {standard_input, standard_output, standard_error};
    // Each of the three slots gets its descriptor or -1, and one usable handle is enough to turn
    // redirection on for the whole request.
    for (int i = 0; i < 3; ++i) {
        request.standard[i] = descriptor_of(standard[i]);
        if (is_usable(standard[i])) request.redirect_standard = true;
    }
    request.account = token;
    request.own_process_group = tie.own_process_group;
    request.stay_in_session = tie.stay_in_session;
    request.end_with_parent = tie.end_with_parent;
    request.run_groups = tie.run_groups;
    request.max_tasks = tie.max_tasks;
    ULVO_LOG(trace) << L"Creating process with command line: " << command_line;

    // All three texts are checked before any is converted, so a failing one ends the start with
    // EINVAL before a program is opened.
    if (!survives_as_utf8(application_name) || !survives_as_utf8(command_line) ||
        !survives_as_utf8(current_directory)) {
        throw_start_failure("arguments", EINVAL);
    }
    request.arguments = arguments_of(application_name, command_line);
    request.current_directory = string_conversion::wide_to_utf8(current_directory);

    platform::unique_fd opened;
    // A given program handle is used as it is and must be valid with a non-negative descriptor.
    // Otherwise the name is opened here, and opened holds that descriptor for the rest of start.
    if (program != nullptr) {
        request.program = program->fd();
        if (!program->is_valid() || request.program < 0) throw_start_failure("program", EBADF);
    } else {
        opened = platform::open_program(string_conversion::wide_to_utf8(application_name));
        if (!opened) throw_start_failure("open", errno);
        request.program = opened.get();
    }

    platform::spawn_report report;
    // When no pidfd comes back, the report's failing step, its errno and its optional detail go
    // into the thrown error.
    platform::unique_fd pidfd = platform::spawn_process(request, report);
    if (!pidfd) throw_start_failure(report.step, report.error, report.detail);
    // A non-empty swept_because means the child did start, but without its own control group. The
    // start still succeeds and only a warning is logged; if the PID lookup fails, the message
    // shows PID 0.
    if (!report.swept_because.empty()) {
        std::uint32_t pid = 0;
        platform::get_process_id(pidfd.get(), pid);
        ULVO_LOG(warn) << L"The process " << application_name << L" (PID " << pid << L") runs without a control group of its own, since "
                       << string_conversion::utf8_to_wide_lenient(report.swept_because)
                       << L"; what it leaves running is found and ended through /proc";
    }
    // release takes the pidfd out of pidfd so it is not closed here; the holder's deleter later
    // passes it to release_process with close_process_descriptor.
    return handle_holder(pidfd.release(), [](handle_t value) {
        platform::release_process(static_cast<int>(value), close_process_descriptor);
    });
}

std::int32_t query(const handle_holder& process) {
    // is_running treats a result equal to still_active as a running process, so this starting
    // value is also what reaches it if query_process leaves code alone.
    std::int32_t code = still_active;
    const int fd = process.fd();
    // An unusable holder and a failed query reach the same log line and throw; the first case sets
    // error_invalid_handle itself so the log shows a cause.
    if (!process.is_valid() || fd < 0) {
        win32::set_last_error(win32::error_invalid_handle);
    } else if (platform::query_process(fd, code) != platform::process_state::failed) {
        return code;
    }
    ULVO_LOG(debug) << L"GetExitCodeProcess failed with error: " << win32::get_last_error();
    common::throw_application_error(app_error::process_status_failed);
}

// The pidfd that `function` acts on; an unusable holder is `function` failing with
// error_invalid_handle.
int process_descriptor(const handle_holder& process, const char* function) {
    const int fd = process.fd();
    if (!process.is_valid() || fd < 0) {
        win32::set_last_error(win32::error_invalid_handle);
        ULVO_THROW(win32::exception(function));
    }
    return fd;
}

}  // namespace

// Writes the text as UTF-16LE bytes into a fresh pipe and returns only the read end, for use as a
// child's standard input. A short write, say 6 of 10 bytes, throws unexpected_write_amount.
handle_holder prepare_redirected_input_handle(const std::wstring& text) {
    ULVO_TRACE_SCOPE("process_management::prepare_redirected_input_handle");
    const std::string units = string_conversion::wide_to_utf16le(text);
    platform::unique_fd read_end;
    std::size_t written = 0;
    switch (platform::make_input_pipe(units.data(), units.size(), read_end, written)) {
        case platform::input_pipe_result::pipe_failed:
            ULVO_THROW(win32::exception("CreatePipe"), L"for redirected output");
        case platform::input_pipe_result::write_failed:
            ULVO_THROW(win32::exception("WriteFile"), L"for redirected output");
        case platform::input_pipe_result::written:
            break;
    }
    if (written != units.size()) {
        common::throw_application_error(app_error::unexpected_write_amount, L"Written: ", written, L" of ",
                                        units.size(), L" bytes");
    }
    return handle_holder(read_end.release());
}

handle_holder start_process(const std::wstring& application_name, const std::wstring& command_line,
                            const std::wstring& current_directory, handle_t standard_input,
                            handle_t standard_output, handle_t standard_error) {
    ULVO_TRACE_SCOPE("process_management::start_process");
    return start(nullptr, nullptr, application_name, command_line, current_directory, standard_input,
                 standard_output, standard_error);
}

// Same as start_process, but the child is spawned under token's account.
handle_holder start_process_as_user(const user_token& token, const std::wstring& application_name,
                                    const std::wstring& command_line, const std::wstring& current_directory,
                                    handle_t standard_input, handle_t standard_output, handle_t standard_error) {
    ULVO_TRACE_SCOPE("process_management::start_process_as_user");
    return start(&token, nullptr, application_name, command_line, current_directory, standard_input,
                 standard_output, standard_error);
}

// Runs an already opened program under token's account and applies tie, which the other overloads
// leave at its defaults.
handle_holder start_process_as_user(const user_token& token, const handle_holder& program,
                                    const std::wstring& application_name, const std::wstring& command_line,
                                    const std::wstring& current_directory, handle_t standard_input,
                                    handle_t standard_output, handle_t standard_error, const confinement& tie) {
    ULVO_TRACE_SCOPE("process_management::start_process_as_user");
    return start(&token, &program, application_name, command_line, current_directory, standard_input,
                 standard_output, standard_error, tie);
}

// Throws rather than returning false when the status cannot be read.
bool is_running(const handle_holder& process) {
    ULVO_TRACE_SCOPE("process_management::is_running");
    return query(process) == still_active;
}

std::int32_t get_process_exit_code(const handle_holder& process) {
    ULVO_TRACE_SCOPE("process_management::get_process_exit_code");
    return query(process);
}

void terminate_process(const handle_holder& process) {
    ULVO_TRACE_SCOPE("process_management::terminate_process");
    if (!platform::kill_process(process_descriptor(process, "TerminateProcess"))) {
        ULVO_THROW(win32::exception("TerminateProcess"));
    }
}

void terminate_process_group(const handle_holder& process) {
    ULVO_TRACE_SCOPE("process_management::terminate_process_group");
    if (!platform::kill_process_group(process_descriptor(process, "TerminateProcess"))) {
        ULVO_THROW(win32::exception("TerminateProcess"), L"(process group)");
    }
}

// Returns true once the tree is ended within bound. Returns false only when end_process_tree fails
// with errno ETIMEDOUT, and throws on any other failure. errno is read right after the call,
// before anything else can change it.
bool terminate_process_tree(const handle_holder& process, std::chrono::milliseconds bound) {
    ULVO_TRACE_SCOPE("process_management::terminate_process_tree");
    if (platform::end_process_tree(process_descriptor(process, "TerminateProcess"), bound)) return true;
    if (errno == ETIMEDOUT) return false;
    ULVO_THROW(win32::exception("TerminateProcess"), L"(process tree)");
}

std::uint32_t get_process_id(const handle_holder& process) {
    ULVO_TRACE_SCOPE("process_management::get_process_id");
    std::uint32_t pid = 0;
    if (!platform::get_process_id(process_descriptor(process, "GetProcessId"), pid)) {
        ULVO_THROW(win32::exception("GetProcessId"));
    }
    return pid;
}

// Reads the whole stream up to max_size bytes; anything longer throws passed_message_too_large
// with the limit.
std::vector<std::uint8_t> read_from_redirected_input(const handle_holder& input, std::size_t max_size) {
    ULVO_TRACE_SCOPE("process_management::read_from_redirected_input");
    const int fd = input.fd();
    if (!input.is_valid() || fd < 0) common::throw_application_error(app_error::invalid_handle);
    std::vector<std::uint8_t> data;
    switch (platform::read_to_end(fd, max_size, data)) {
        case platform::read_all_result::done:
            break;
        case platform::read_all_result::too_large:
            common::throw_application_error(app_error::passed_message_too_large, L"Maximum size: ", max_size);
        case platform::read_all_result::not_a_stream:
            // A console cannot be peeked at either; waiting on it would hang the worker.
            win32::set_last_error(win32::error_invalid_function);
            ULVO_THROW(win32::exception("PeekNamedPipe"));
        case platform::read_all_result::failed:
            ULVO_THROW(win32::exception("ReadFile"));
    }
    // Non-empty data gets two zero bytes appended, the width of one UTF-16 code unit; empty data
    // stays empty with no terminator.
    if (!data.empty()) data.insert(data.end(), 2, 0);
    return data;
}

}  // namespace process_management
