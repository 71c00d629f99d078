// Readers of what the worker leaves behind: its standard output (the four result lines) and its
// standard error (the worker's own application error), as collected from its pipes. Everything
// here comes from a process that runs under another account, so every byte is treated as hostile:
// sizes are bounded, nothing is parsed by recursion, and reported paths are checked before the
// service may touch them.
//
// Pure functions over the given bytes; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/handle_holder.h"
#include "updater_lib/fetchwright_manager.h"

namespace updater::details {

// The largest standard output accepted; the manager stops reading (and refuses the run) past it.
inline constexpr std::size_t max_update_information_size = 65536;
// The most of standard error that is read; a longer text refuses the run.
inline constexpr std::size_t max_error_output_size = 65536;

// The directories the worker was told to write into; the reported files must lie directly in them.
struct result_directories {
    std::wstring destination_directory;
    std::wstring destination_directory_for_utils;
};

// Reads the worker's standard output: at most 65536 bytes (else 5397 "file_size = N;
// max_file_size = 65536"), four lines each ended by a line feed (else 5397), trimmed; line 1 a
// release date (date_time_t_from_updates_release_date: 5388, 5390). Line 2 must be a regular
// file, not a symbolic link, directly in the destination directory; line 3, when not empty, the
// same in the utilities directory; else 5399 "File name: " and the path (with refuse_reported_file's
// text for a file that is there).
fetchwright_result read_update_information(std::string_view standard_output, const result_directories& directories);

// The text part of read_update_information: the four trimmed lines and the date check; no
// file-system checks. Errors: 5397; the release date reader's 5388 and 5390.
fetchwright_result parse_update_information(std::string_view bytes);

// The worker's error report: its application error code and its message (UTF-8, may be empty).
struct worker_error {
    int code = 0;
    std::string message;
};

// Matches the worker's standard error (match_error_output); nullopt when it does not match or is
// longer than max_error_output_size.
std::optional<worker_error> parse_error_output(std::string_view standard_error);

// "application_exception [code: " digits "]", then either nothing or a run of CR/LF followed by
// the message and an optional final run of CR/LF. The message keeps its inner line breaks and
// must not contain '|'. A code beyond int is no match.
std::optional<worker_error> match_error_output(std::string_view text);

// The worker's text of a failed download (5629: "Error file download. Stack errors:" and the
// errors of its proxy variants drawn one a line, "\n.\\-> ..." each), as one line for people:
// "Error file download: " and the errors newest first, each without its final period, joined by
// "; before that: ". A text of another form comes back as it is.
std::string download_failure_in_one_line(std::string_view text);

}  // namespace updater::details
