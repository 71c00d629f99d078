// The client's command-line grammar: parsing the arguments into parsed parameters, finding the
// command they name, and the queries through which handlers read their options.
//
// Every argument after the program must begin with the name of an option of the option table; it
// belongs to that option, and the rest of it (after the name's colon) is the value, whatever it
// holds: "-alias:a-c:b" gives "-alias:" the value "a-c:b", "-scriptx" is the switch "-script".
// Options may come in any order; exactly one "-c:" names the command. Names are compared exactly
// and case-sensitively, without trimming. Help requests are recognised before parsing (av_cli_help.h).
//
// Every failure is an invalid_cl_argument whose text is one of the messages below, formatted with
// the one argument said (or, where the text cannot be produced, the lookup's own failure).
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_exceptions.h"
#include "av_cli_common_lib/command_table.h"
#include "av_cli_common_lib/option_table.h"
#include "av_cli_common_lib/parsed_parameters.h"

namespace av_cli {

namespace argument_message_ids {
inline constexpr std::uint32_t option_missing = 0x420103FF;    // the option's name
inline constexpr std::uint32_t option_repeated = 0x42010402;   // the option's name
inline constexpr std::uint32_t option_inside = 0x42010408;     // the argument
inline constexpr std::uint32_t unknown_argument = 0x42010409;  // the argument
inline constexpr std::uint32_t not_exactly_once = 0x420104FA;  // the option's name
inline constexpr std::uint32_t unknown_command = 0x42010BE0;   // the name as given
inline constexpr std::uint32_t unknown_command_near = 0x42010BE1;  // the name as given, the nearest command
inline constexpr std::uint32_t unknown_option_near = 0x42010BE2;   // the argument, the nearest option's name
inline constexpr std::uint32_t unknown_argument_after_value = 0x42010BE4;  // the argument
// Slips: the argument, the option it stands for (the wrong first character before the option).
inline constexpr std::uint32_t two_dashes = 0x42010BE6;
inline constexpr std::uint32_t wrong_leading_character = 0x42010BE7;
inline constexpr std::uint32_t blank_for_colon = 0x42010BE8;
}  // namespace argument_message_ids

// Parses argv[1..argc-1] (argv[0] is the program). Logs the arguments at TRACE, one line each,
// as mask_secret_arguments shows them. Then, in command-line order, each argument is
// given to the option whose name begins it; a second occurrence of an option that is not
// `multiple` fails at once (option_repeated). An argument that no option name begins fails at
// once when it is a slip in writing a suggestible option (below): two_dashes for "--c:x",
// wrong_leading_character for a '/' or a typographic dash (U+2010, U+2011, U+2013, U+2014, U+2212)
// in place of the '-' ("/proxy_password:x"), blank_for_colon for a value option's name without its
// ':' ("-proxy_password x"); with option_inside when an option name occurs inside it (two options
// written without a space); otherwise it is remembered, and once the whole line is read the first
// such argument fails, shown as mask_secret_arguments shows it: a word hidden whole with
// unknown_argument_after_value; with unknown_option_near when it begins with '-' and its name (up
// to and with its first ':' or '=') is close to a suggestible option's (nearest_name.h); with
// unknown_argument_after_value when it does not begin with '-' and follows an option with a value
// other than "-c:" (the rest of a value cut at a blank); else with unknown_argument. Last, "-c:"
// must be present (option_missing).
// The suggestible options are those the help of the command that "-c:" names in `table` lists,
// with "-c:" and "-script"; those of every command of the table when "-c:" names none of them;
// every option without a table. They limit what a refusal points to, not what is accepted.
parsed_parameters parse_params(int argc, const wchar_t* const* argv, const command_table* table = nullptr);

// argv[0..argc-1] as they may be shown in logs and messages. The program stays as it is. In an
// argument that holds the password option's name without its ':' ("proxy_password", in any case,
// anywhere), what follows that name and a ':' or '=' reads "******"; any other argument that no
// option's name begins has what follows its first ':' or '=' read "******" (an unknown option's
// value may be a secret under another name, whatever stands before that name: "-pw:", "/pw:",
// "pw:", an em dash). After either, every following argument that no option name begins reads
// "******" whole, since an unquoted secret with blanks goes on there. Other arguments come back
// unchanged.
std::vector<std::wstring> mask_secret_arguments(int argc, const wchar_t* const* argv);

// The arguments as mask_secret_arguments shows them, joined into one command line
// (process_management::append_to_command_line), for audit records.
std::wstring masked_command_line(int argc, const wchar_t* const* argv);
// The same for a command line already joined: split into its arguments first.
std::wstring masked_command_line(const std::wstring& command_line);

// Whether the option occurs; logs "Parameter <name> was defined" or "... wasn't defined" at TRACE.
bool is_parameter_defined(const parsed_parameters& parameters, const option_description& option);

// Throws option_missing when the option is absent, not_exactly_once when an option that is not
// `multiple` occurs other than once.
void check_parameter_defined(const parsed_parameters& parameters, const option_description& option);

// The value of the option's only occurrence; not_exactly_once when it occurs never or more than once.
std::wstring get_unique_parameter(const parsed_parameters& parameters, const option_description& option);

// Every value of the option, in command-line order; empty when it is absent.
std::vector<std::wstring> get_parameter_values(const parsed_parameters& parameters, const option_description& option);

// A copy of the named command's description. An unknown name (empty for "-c:" without a value)
// throws unknown_command_near with the command whose name is close to it (nearest_name.h), else
// unknown_command; both texts say how to list the commands.
command_description get_command(const command_table& table, const std::wstring& name);
// The command that the only "-c:" names.
command_description get_command(const command_table& table, const parsed_parameters& parameters);

}  // namespace av_cli
