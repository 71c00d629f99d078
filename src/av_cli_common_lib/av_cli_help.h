// The client's help: the main help (usage, program, the help domains of this program), the help of
// one domain (its commands and examples) and the help of one command (its options and examples),
// all composed from message texts and written line by line to standard_output() (output_sink.h).
//
// The host asks for help before it parses the command line. Help is recognised in these forms
// only: one argument that contains "-help" or "/?" ("--help" counts, as it contains "-help"), or a
// command or domain name, or "-c:" with a command's name, followed by such an argument. Names are found after trimming white space
// and compared exactly; headers repeat them as typed. Lines already printed stay printed when a
// later step fails. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "av_cli_common_lib/command_table.h"

namespace av_cli {

namespace help_message_ids {
inline constexpr std::uint32_t usage = 0x420105DF;         // the text of usage_arguments
inline constexpr std::uint32_t usage_av_cli = 0x42010400;  // the same, for the other program
inline constexpr std::uint32_t usage_arguments = 0x4201058A;
inline constexpr std::uint32_t program = 0x4201058B;  // the program's name
inline constexpr std::uint32_t domain_list = 0x4201058C;
inline constexpr std::uint32_t domain_header = 0x4201058D;  // the domain's name as typed
inline constexpr std::uint32_t examples = 0x4201058E;
inline constexpr std::uint32_t parameters = 0x4201058F;
inline constexpr std::uint32_t item = 0x42010590;      // a name, its description
inline constexpr std::uint32_t indented = 0x42010591;  // one text
// Failures.
inline constexpr std::uint32_t no_command_line = 0x42010401;
inline constexpr std::uint32_t unknown_usage_type = 0x420104FB;
inline constexpr std::uint32_t unknown_command = 0x420104FC;
inline constexpr std::uint32_t unknown_domain = 0x420104FD;
inline constexpr std::uint32_t domain_not_shown = 0x420104FE;  // the name as typed
inline constexpr std::uint32_t unknown_name_near = 0x42010BE3;  // the name as typed, the command or domain close to it
}  // namespace help_message_ids

enum class usage_type : std::uint32_t { main_help = 0, domain_help = 1, command_help = 2, no_help = 3 };

struct help_request {
    usage_type type = usage_type::no_help;
    std::wstring name;  // the command or domain as typed; empty for the main help
    bool is_help = false;
};

// Prints the help the command line asks for and answers true, or answers false when it asks for
// none. Failures as check_is_help_request and print_usage.
bool process_help_request(const command_table& table, int argc, const wchar_t* const* argv);

// What help the command line asks for (argc counts the program). No argument, or more than 999:
// the main help is printed, then invalid_cl_argument no_command_line is thrown. A domain this
// program does not show, followed by a help argument: domain_not_shown. "-c:" with a name
// followed by a help argument: the help of that command, or the refusal of get_command
// (av_cli_arguments.h) when the table has no command of that name. A name that is both a
// command and a domain gets the domain's help. A name that is neither (nor begins with '-') but
// is close to a command or a domain of this program (nearest_name.h), followed by a help
// argument: unknown_name_near; a name close to none is no help request.
help_request check_is_help_request(const command_table& table, int argc, const wchar_t* const* argv,
                                   std::uint32_t usage_message_id);

// Prints the help of the type; another type throws unknown_usage_type.
void print_usage(const command_table& table, usage_type type, std::uint32_t usage_message_id, const std::wstring& name);

// A domain whose description cannot be looked up is listed with "<error getting description>".
void print_main_help(std::uint32_t usage_message_id);
// Throws unknown_domain for a name the domain table lacks. A command whose description cannot be
// looked up is listed with "<error getting description>".
void print_domain_help(const command_table& table, const std::wstring& name);
// Throws unknown_command for a name the table lacks; a failed lookup of any text ends the help.
void print_command_help(const command_table& table, const std::wstring& name);

// Whether the argument contains "-help" or "/?".
bool command_line_argument_is_help(const std::wstring& argument);
// Whether the trimmed argument is the name of a domain of the domain table.
bool command_line_argument_is_domain(const std::wstring& argument);
// Whether the trimmed argument is the name of a command of the table.
bool command_line_argument_is_command(const command_table& table, const std::wstring& argument);
// Whether the trimmed argument names a domain that belongs to this program.
bool is_domain_shown_in_program(const std::wstring& argument);

}  // namespace av_cli
