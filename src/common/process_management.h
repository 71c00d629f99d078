// Starting other programs, watching them, and passing them their parameters.
//
// The service starts its worker with the parameters joined into one text by
// append_to_command_line, written as UTF-16LE into a pipe that becomes the worker's standard
// input; the worker reads that input to its end and splits it with split_command_line.
#pragma once

#include <string>
#include <vector>

namespace process_management {

// Whether a value may appear in the log (a password must not).
enum class value_logging { shown, masked };

// Appends `value` as one argument: a blank first unless the line is empty or ends with a blank;
// the value is enclosed in double quotes when it is empty or holds a blank or a tab; a double
// quote is escaped with a backslash, and backslashes before a quote (or before the closing
// quote) are doubled. Logs the value and the appended text at TRACE ("******" when masked).
void append_to_command_line(std::wstring& command_line, const std::wstring& value,
                            value_logging logging = value_logging::shown);

// The items of a command line by the Windows argument rules: blanks and tabs separate items,
// double quotes group, 2n backslashes before a quote give n and the quote groups, 2n + 1 give n
// and a literal quote, other backslashes are literal, a doubled quote inside quotes is a literal
// quote. Every item, the first included, follows these rules, so that
// split_command_line(joined values) gives back exactly the values.
std::vector<std::wstring> split_command_line(const std::wstring& command_line);

}  // namespace process_management
