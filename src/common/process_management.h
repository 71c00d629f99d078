// Starting other programs, watching them, and passing them their parameters.
//
// The service starts its worker with the parameters joined into one text by
// append_to_command_line, written as UTF-16LE into a pipe that becomes the worker's standard
// input; the worker reads that input to its end and splits it with split_command_line.
//
// A process is held by a handle_holder whose value is the child's pidfd: it can be waited on like
// any descriptor and becomes readable when the child ends. Releasing the holder reaps the child
// (a child still running is reaped by a background thread once it ends). A child inherits exactly
// its three standard descriptors, never any other handle of the caller. Ending a child's whole
// tree rests on rules the whole program keeps (nothing else reaps children; every child that
// leaves the program's session is started here): platform/process.h states them.
//
// No shared state: every function may run on any thread at once; one holder must not be used by
// two threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/handle_holder.h"

namespace platform {
struct account_credentials;
class control_groups;
}

namespace process_management {

// The identity a child is started under: the account's uid, gid and groups (see
// platform::find_account). Starting under another account needs root.
using user_token = platform::account_credentials;

// The exit code of a process that has not ended.
inline constexpr std::int32_t still_active = 259;

// The longest command line, in UTF-16 units.
inline constexpr std::size_t max_command_line_length = 0x7FFF;

// The most that read_from_redirected_input accepts.
inline constexpr std::size_t max_redirected_input_size = 104857600;

// Appends `value` as one argument: a blank first unless the line is empty or ends with a blank;
// the value is enclosed in double quotes when it is empty or holds a blank or a tab; a double
// quote is escaped with a backslash, and backslashes before a quote (or before the closing
// quote) are doubled. Logs the value and the appended text at TRACE.
void append_to_command_line(std::wstring& command_line, const std::wstring& value);
// The same for a secret (a password): appended alike, logged only as "******". Secrets take this
// call, never the one above, so no caller can forget to mask one.
void append_secret_to_command_line(std::wstring& command_line, const std::wstring& secret);

// The items of a command line by the Windows argument rules: blanks and tabs separate items,
// double quotes group, 2n backslashes before a quote give n and the quote groups, 2n + 1 give n
// and a literal quote, other backslashes are literal, a doubled quote inside quotes is a literal
// quote. Every item, the first included, follows these rules, so that
// split_command_line(joined values) gives back exactly the values.
std::vector<std::wstring> split_command_line(const std::wstring& command_line);

// The read end of a pipe that holds the text's UTF-16LE code units (no byte-order mark, no
// terminator) and then end of file: the write end is closed before this returns. A pipe that
// cannot take the whole text at once is application error 5365 (nothing waits for a reader);
// failures of the pipe are win32 exceptions "CreatePipe" and "WriteFile".
handle_holder prepare_redirected_input_handle(const std::wstring& text);

// Starts `application_name` (a path, run as it is, no search) with the items of `command_line` as
// its arguments (split_command_line; an empty command line gives the application name alone) in
// `current_directory` (empty: the caller's). Standard handles that are null or invalid become
// /dev/null; when none of the three is usable the child keeps the caller's standard descriptors.
// A command line longer than max_command_line_length is application error 5398; any failure to
// start (a missing or non-executable file, a bad directory) is logged and application error 5266.
handle_holder start_process(const std::wstring& application_name, const std::wstring& command_line,
                            const std::wstring& current_directory, handle_t standard_input,
                            handle_t standard_output, handle_t standard_error);

// The same under the identity of `token`, with no way back to the caller's privileges
// (no_new_privs is set).
handle_holder start_process_as_user(const user_token& token, const std::wstring& application_name,
                                    const std::wstring& command_line, const std::wstring& current_directory,
                                    handle_t standard_input, handle_t standard_output, handle_t standard_error);

// How a confined child is tied to the caller.
struct confinement {
    // The child leads a process group of its own; terminate_process_group ends it with every
    // process it started that stayed in the group, terminate_process_tree with every process its
    // tree started.
    bool own_process_group = false;
    // With own_process_group: no process of the child's tree can start a session of its own
    // (setsid fails), so that its tree is found whole by the session it leads, even after the
    // caller was killed (see platform::spawn_request).
    bool stay_in_session = false;
    // The child is killed when the starting thread (and so the caller's process) ends; the
    // starting thread must outlive the child.
    bool end_with_parent = false;
    // With own_process_group: the child's tree lives in a control group of its own made through
    // these groups where they give one, so that the kernel ends it whole; else it is swept, and
    // the start logs why at WARN (see platform::spawn_request). Null: swept.
    const platform::control_groups* run_groups = nullptr;
    // The most processes and threads the child's tree may run at once; 0: no bound. A fork
    // beyond it fails in the child's tree, never in the caller. Without a control group that
    // bounds it, room above what the child's account already runs; a start that finds none is
    // 5266 with a text that names the account, what it runs and its limit.
    std::uint32_t max_tasks = 0;
};

// The same, running the file open at `program` (a descriptor the caller opened and checked), so
// the file that runs is the file that was checked. `application_name` serves the log and argv.
handle_holder start_process_as_user(const user_token& token, const handle_holder& program,
                                    const std::wstring& application_name, const std::wstring& command_line,
                                    const std::wstring& current_directory, handle_t standard_input,
                                    handle_t standard_output, handle_t standard_error,
                                    const confinement& tie = {});

// True until the process has ended. A handle that is not a
// process is application error 5270.
bool is_running(const handle_holder& process);

// The exit code: still_active while the process runs; its 8-bit status sign-extended once it has
// ended (exit(-2) reads -2); 128 + n after signal n. 5270 as is_running.
std::int32_t get_process_exit_code(const handle_holder& process);

// Ends the process at once (SIGKILL); one that has already ended is left as it is. A failure is a
// win32 exception "TerminateProcess".
void terminate_process(const handle_holder& process);

// Ends every process of the group that `process` leads (confinement::own_process_group), the
// process included, at once (SIGKILL). The process must still be held, so its group's id cannot
// have been taken by another. A failure is a win32 exception "TerminateProcess".
void terminate_process_group(const handle_holder& process);

// How long terminate_process_tree tries by default.
inline constexpr std::chrono::milliseconds tree_end_bound{10000};

// Ends what is left of the tree of `process`, which leads its own group (confinement::
// own_process_group), trying for at most `bound`. In a control group of its own the whole tree,
// `process` included, ends at once. Otherwise its group at once (SIGKILL) and, once `process` has
// ended, every process its tree left behind, even one that left the group; never a process
// outside that tree; while `process` still runs only its group is ended, and releasing the holder
// ends the rest once it has ended. False when processes of the tree were left at the bound. A
// failure is a win32 exception "TerminateProcess".
bool terminate_process_tree(const handle_holder& process, std::chrono::milliseconds bound = tree_end_bound);

// The process id; a failure is a win32 exception "GetProcessId".
std::uint32_t get_process_id(const handle_holder& process);

// What the parent put into `input` (the standard input of the worker), read to end of file: the
// bytes followed by two zero bytes, or nothing when the input was empty. An invalid handle is
// application error 5001; more than `max_size` bytes 5152; a terminal or a failed read a win32
// exception "PeekNamedPipe" or "ReadFile".
std::vector<std::uint8_t> read_from_redirected_input(const handle_holder& input,
                                                     std::size_t max_size = max_redirected_input_size);

}  // namespace process_management
