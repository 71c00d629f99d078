/*
 * Decides whether a command line is a help request and prints the matching help.
 * process_help_request picks the usage text for this program, asks check_is_help_request to
 * classify the arguments, and hands a help request to print_usage. print_usage dispatches to main,
 * domain or command help. Domains are listed only when they belong to the running program, and
 * names are compared after trimming. Unknown or misspelled names end in invalid_cl_argument with a
 * localized message.
 */
#include "av_cli_common_lib/av_cli_help.h"

#include <exception>

#include "av_cli_common_lib/av_cli_arguments.h"
#include "av_cli_common_lib/av_cli_exceptions.h"
#include "av_cli_common_lib/output_sink.h"
#include "common/nearest_name.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "localization/message.h"
#include "logger/cpplogger.h"

namespace av_cli {

namespace {

using namespace help_message_ids;

// A command line longer than this is no help request, nor any command of ours.
constexpr int max_argument_count = 1000;

// Shown in a list in place of a description whose message cannot be loaded.
constexpr const wchar_t* description_error = L"<error getting description>";

[[noreturn]] void throw_invalid(std::wstring message) { ULVO_THROW(invalid_cl_argument(std::move(message))); }

// The text of a listed item; a missing text must not hide the rest of the list.
std::wstring description_or_placeholder(std::uint32_t message_id) {
    // A failure is logged at debug level only, and the item is still listed with the placeholder.
    try {
        return localization::get_message(message_id);
    } catch (const std::exception&) {
        cpplogger::log_current_exception(cpplogger::log_level::debug, L"No description for a help item");
        return description_error;
    }
}

bool same_trimmed(const std::wstring& a, const std::wstring& b) {
    return string_conversion::trim_copy(a) == string_conversion::trim_copy(b);
}

// Returns the first domain whose trimmed name matches, or nullptr. It does not check whether the
// domain belongs to this program.
const domain_description* find_domain(const std::wstring& name) {
    for (const domain_description& domain : domain_table) {
        if (same_trimmed(domain.name, name)) return &domain;
    }
    return nullptr;
}

bool belongs_to_this_program(const domain_description& domain) {
    for (const std::wstring& program : domain.programs) {
        if (program == ulvo_program_name) return true;
    }
    return false;
}

// Prints nothing, not even the header, when there are no examples. Each example is indented and
// prefixed with the program name and a space.
void print_examples(const std::wstring& header, const std::vector<std::wstring>& examples) {
    if (examples.empty()) return;
    output_sink& out = standard_output();
    out.write_line(header);
    for (const std::wstring& example : examples) {
        out.write_line(localization::get_message_with_args(indented, std::wstring(ulvo_program_name) + L" " + example));
    }
}

// A mistyped command or domain before a help argument ("updaterr -help") is told the name it most
// likely meant, as a mistyped "-c:" command is.
void throw_if_near_a_name(const command_table& table, const std::wstring& name) {
    // The views point into the table's keys and the domain names, which outlive this call.
    std::vector<std::wstring_view> names;
    for (const auto& [command, description] : table) names.emplace_back(command);
    for (const domain_description& domain : domain_table) {
        if (belongs_to_this_program(domain)) names.emplace_back(domain.name);
    }
    // Only commands and domains of this program are candidates. An empty result means no name was
    // close enough, and the caller goes on.
    const std::wstring nearest = nearest_name::find_nearest(string_conversion::trim_copy(name), names);
    if (!nearest.empty()) throw_invalid(localization::get_message_with_args(unknown_name_near, name, nearest));
}

}  // namespace

bool process_help_request(const command_table& table, int argc, const wchar_t* const* argv) {
    ULVO_TRACE_SCOPE("av_cli::process_help_request");
    // The av_cli program has its own usage message; every other program uses the shared one.
    const std::uint32_t usage_message_id = ulvo_program_name == av_cli_program_name ? usage_av_cli : usage;
    const help_request request = check_is_help_request(table, argc, argv, usage_message_id);
    if (request.is_help) print_usage(table, request.type, usage_message_id, request.name);
    return request.is_help;
}

help_request check_is_help_request(const command_table& table, int argc, const wchar_t* const* argv,
                                   std::uint32_t usage_message_id) {
    ULVO_TRACE_SCOPE("av_cli::check_is_help_request");
    ULVO_LOG(trace) << L"Check if help reference was requested";
    help_request request;
    // argc counts the program name, so argc 1 means no arguments: main help is printed, then the
    // command line is rejected.
    if (argc < 2 || argc > max_argument_count) {
        print_main_help(usage_message_id);
        throw_invalid(localization::get_message(no_command_line));
    }
    // A single argument is help only if it contains "-help" or "/?". Anything else returns a
    // request that is not help, for the parser to handle.
    if (argc == 2) {
        if (command_line_argument_is_help(argv[1])) {
            request.type = usage_type::main_help;
            request.is_help = true;
        }
        return request;
    }
    // Two arguments form a help request only when the second is a help argument. More than two are
    // never treated as help.
    if (argc == 3) {
        const std::wstring name = argv[1];
        const bool help_follows = command_line_argument_is_help(argv[2]);
        // The command as it would be run, asked about: "-c:list_update -help". A name that is no
        // command is refused as running it would be.
        if (help_follows && name.starts_with(options::command.name)) {
            const std::wstring command = name.substr(options::command.name.size());
            (void)get_command(table, command);
            return help_request{usage_type::command_help, command, true};
        }
        // A name that is both a command and a domain ends up as domain help, because the domain
        // check runs later and overwrites the request.
        if (help_follows && command_line_argument_is_command(table, name)) {
            request = help_request{usage_type::command_help, name, true};
        }
        if (help_follows && command_line_argument_is_domain(name)) {
            // A known domain that this program does not show is refused instead of being
            // described.
            if (!is_domain_shown_in_program(name)) {
                throw_invalid(localization::get_message_with_args(domain_not_shown, name));
            }
            request = help_request{usage_type::domain_help, name, true};
        }
        // An option before the help argument is the parser's to refuse.
        if (help_follows && !request.is_help && !name.starts_with(L'-')) throw_if_near_a_name(table, name);
    }
    return request;
}

void print_usage(const command_table& table, usage_type type, std::uint32_t usage_message_id,
                 const std::wstring& name) {
    ULVO_TRACE_SCOPE("av_cli::print_usage");
    switch (type) {
        case usage_type::main_help:
            print_main_help(usage_message_id);
            return;
        case usage_type::domain_help:
            print_domain_help(table, name);
            return;
        case usage_type::command_help:
            print_command_help(table, name);
            return;
        // Reached only by a value outside the three handled types.
        default:
            throw_invalid(localization::get_message(unknown_usage_type));
    }
}

void print_main_help(std::uint32_t usage_message_id) {
    ULVO_TRACE_SCOPE("av_cli::print_main_help");
    const std::wstring usage_line =
        localization::get_message_with_args(usage_message_id, localization::get_message(usage_arguments));
    const std::wstring program_line = localization::get_message_with_args(program, ulvo_program_name);
    const std::wstring list_header = localization::get_message(domain_list);
    output_sink& out = standard_output();
    out.write_line(usage_line);
    out.write_line(program_line);
    out.write_line(list_header);
    // Domains of other programs are skipped. A missing description shows the placeholder instead
    // of cutting the list short.
    for (const domain_description& domain : domain_table) {
        if (!belongs_to_this_program(domain)) continue;
        out.write_line(
            localization::get_message_with_args(item, domain.name, description_or_placeholder(domain.help_message_id)));
    }
}

void print_domain_help(const command_table& table, const std::wstring& name) {
    ULVO_TRACE_SCOPE("av_cli::print_domain_help");
    const std::wstring header = localization::get_message_with_args(domain_header, name);
    const std::wstring examples_header = localization::get_message(examples);
    // The lookup ignores the program, but requests reach here only after
    // is_domain_shown_in_program has passed.
    const domain_description* domain = find_domain(name);
    if (domain == nullptr) throw_invalid(localization::get_message(unknown_domain));
    output_sink& out = standard_output();
    out.write_line(header);
    // Lists the commands whose domain id matches, in table order, then a blank line before the
    // examples.
    for (const auto& [command_name, command] : table) {
        if (command.domain != domain->id) continue;
        out.write_line(localization::get_message_with_args(item, command_name,
                                                           description_or_placeholder(command.help_message_id)));
    }
    out.write_line();
    print_examples(examples_header, domain->usage_examples);
}

void print_command_help(const command_table& table, const std::wstring& name) {
    ULVO_TRACE_SCOPE("av_cli::print_command_help");
    const std::wstring parameters_header = localization::get_message(parameters);
    const std::wstring examples_header = localization::get_message(examples);
    const command_description* command = nullptr;
    for (const auto& [command_name, description] : table) {
        // The first command whose trimmed name matches is used.
        if (same_trimmed(command_name, name)) {
            command = &description;
            break;
        }
    }
    if (command == nullptr) throw_invalid(localization::get_message(unknown_command));
    output_sink& out = standard_output();
    // Unlike the lists, command and option texts are fetched directly, so a missing message fails
    // the whole help.
    out.write_line(
        localization::get_message_with_args(item, name, localization::get_message(command->help_message_id)));
    out.write_line(parameters_header);
    for (const option_description& option : command->parameters) {
        out.write_line(
            localization::get_message_with_args(item, option.name, localization::get_message(option.help_message_id)));
        // Options without a describer print only their own line.
        if (option.describer != nullptr) {
            out.write_line(localization::get_message_with_args(indented, option.describer()));
        }
    }
    print_examples(examples_header, command->usage_examples);
}

// Matches anywhere in the argument, so "--help" and "-helpme" both count as help.
bool command_line_argument_is_help(const std::wstring& argument) {
    return argument.find(L"-help") != std::wstring::npos || argument.find(L"/?") != std::wstring::npos;
}

// True for any known domain, including one that this program does not show; check_is_help_request
// checks visibility separately.
bool command_line_argument_is_domain(const std::wstring& argument) { return find_domain(argument) != nullptr; }

bool command_line_argument_is_command(const command_table& table, const std::wstring& argument) {
    for (const auto& entry : table) {
        if (same_trimmed(entry.first, argument)) return true;
    }
    return false;
}

bool is_domain_shown_in_program(const std::wstring& argument) {
    for (const domain_description& domain : domain_table) {
        if (same_trimmed(domain.name, argument) && belongs_to_this_program(domain)) return true;
    }
    return false;
}

}  // namespace av_cli
