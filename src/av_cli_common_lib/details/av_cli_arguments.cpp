#include "av_cli_common_lib/av_cli_arguments.h"

#include <optional>
#include <string_view>
#include <vector>

#include "common/nearest_name.h"
#include "error_lib/exception_thrower.h"
#include "localization/message.h"
#include "logger/cpplogger.h"

namespace av_cli {

namespace {

[[noreturn]] void throw_invalid(std::uint32_t message_id, std::wstring_view argument) {
    ULVO_THROW(invalid_cl_argument(localization::get_message_with_args(message_id, argument)));
}

// The option whose name begins the argument; by the table's invariant there is at most one.
const option_description* option_beginning(std::wstring_view argument) {
    for (const option_description& option : option_table) {
        if (argument.starts_with(option.name)) return &option;
    }
    return nullptr;
}

bool holds_option_name(std::wstring_view argument) {
    for (const option_description& option : option_table) {
        if (argument.find(option.name) != std::wstring_view::npos) return true;
    }
    return false;
}

// A mistyped option ("-update_jobid:1", "-scirpt") is told the option it most likely meant, as a
// mistyped command is. The hint about quoting is given only where the argument may be the rest of
// a value that a blank cut off: a word that follows an option with a value.
[[noreturn]] void throw_unknown_argument(const std::wstring& argument, bool after_value) {
    const std::wstring shown = mask_secret_values(argument);
    if (argument.starts_with(L'-')) {
        const std::size_t colon = argument.find(L':');
        const std::wstring_view name =
            colon == std::wstring::npos ? std::wstring_view(argument) : std::wstring_view(argument).substr(0, colon + 1);
        std::vector<std::wstring_view> names;
        for (const option_description& option : option_table) names.push_back(option.name);
        const std::wstring nearest = nearest_name::find_nearest(name, names);
        if (!nearest.empty()) {
            ULVO_THROW(invalid_cl_argument(
                localization::get_message_with_args(argument_message_ids::unknown_option_near, shown, nearest)));
        }
    } else if (after_value) {
        throw_invalid(argument_message_ids::unknown_argument_after_value, shown);
    }
    throw_invalid(argument_message_ids::unknown_argument, shown);
}

std::size_t count_of(const parsed_parameters& parameters, const option_description& option) {
    return parameters.count(std::wstring(option.name));
}

}  // namespace

std::wstring mask_secret_values(const std::wstring& argument) {
    const std::size_t at = argument.find(options::proxy_password.name);
    if (at != std::wstring::npos) return argument.substr(0, at + options::proxy_password.name.size()) + L"******";
    // An option this client does not know may be a password under another name ("-pw:"): its
    // value is never shown.
    const std::size_t colon = argument.find(L':');
    if (!argument.starts_with(L'-') || colon == std::wstring::npos || colon + 1 == argument.size() ||
        option_beginning(argument) != nullptr) {
        return argument;
    }
    return argument.substr(0, colon + 1) + L"******";
}

parsed_parameters parse_params(int argc, const wchar_t* const* argv) {
    ULVO_TRACE_SCOPE("av_cli::parse_params");
    ULVO_LOG(trace) << L"Command line arguments:";
    for (int i = 0; i < argc; ++i) ULVO_LOG(trace) << mask_secret_values(argv[i]);

    parsed_parameters parameters;
    std::optional<std::wstring> first_unmatched;
    bool first_unmatched_after_value = false;
    bool previous_takes_value = false;  // the last option matched took a value
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        const option_description* option = option_beginning(argument);
        if (option == nullptr) {
            // Two options run together ("x-c:wait"): say so rather than "unknown". The secret stays
            // masked, since the message is printed and logged.
            if (holds_option_name(argument)) {
                throw_invalid(argument_message_ids::option_inside, mask_secret_values(argument));
            }
            if (!first_unmatched) {
                first_unmatched = argument;
                first_unmatched_after_value = previous_takes_value;
            }
            continue;
        }
        // A command's name holds no blank, so what follows it is no rest of its value.
        previous_takes_value = option->name.ends_with(L':') && option->name != options::command.name;
        const std::wstring name(option->name);
        if (!option->multiple && parameters.contains(name)) {
            throw_invalid(argument_message_ids::option_repeated, name);
        }
        // A switch carries nothing; a name ending with ':' has its value right after that colon.
        std::wstring value = name.ends_with(L':') ? argument.substr(name.size()) : std::wstring();
        parameters.emplace(name, std::move(value));
    }
    if (first_unmatched) throw_unknown_argument(*first_unmatched, first_unmatched_after_value);
    check_parameter_defined(parameters, options::command);
    return parameters;
}

bool is_parameter_defined(const parsed_parameters& parameters, const option_description& option) {
    const bool defined = count_of(parameters, option) > 0;
    ULVO_LOG(trace) << L"Parameter " << option.name << (defined ? L" was defined" : L" wasn't defined");
    return defined;
}

void check_parameter_defined(const parsed_parameters& parameters, const option_description& option) {
    ULVO_TRACE_SCOPE("av_cli::check_parameter_defined");
    if (!is_parameter_defined(parameters, option)) throw_invalid(argument_message_ids::option_missing, option.name);
    if (!option.multiple && count_of(parameters, option) != 1) {
        throw_invalid(argument_message_ids::not_exactly_once, option.name);
    }
}

std::wstring get_unique_parameter(const parsed_parameters& parameters, const option_description& option) {
    ULVO_TRACE_SCOPE("av_cli::get_unique_parameter");
    const auto [first, last] = parameters.equal_range(std::wstring(option.name));
    if (first == last || std::next(first) != last) throw_invalid(argument_message_ids::not_exactly_once, option.name);
    return first->second;
}

std::vector<std::wstring> get_parameter_values(const parsed_parameters& parameters, const option_description& option) {
    ULVO_TRACE_SCOPE("av_cli::get_parameter_values");
    std::vector<std::wstring> values;
    const auto [first, last] = parameters.equal_range(std::wstring(option.name));
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
}

command_description get_command(const command_table& table, const std::wstring& name) {
    ULVO_TRACE_SCOPE("av_cli::get_command");
    const auto found = table.find(name);
    if (found != table.end()) return found->second;
    std::vector<std::wstring_view> names;
    for (const auto& [known, description] : table) names.emplace_back(known);
    const std::wstring nearest = nearest_name::find_nearest(name, names);
    if (nearest.empty()) throw_invalid(argument_message_ids::unknown_command, name);
    ULVO_THROW(invalid_cl_argument(
        localization::get_message_with_args(argument_message_ids::unknown_command_near, name, nearest)));
}

command_description get_command(const command_table& table, const parsed_parameters& parameters) {
    return get_command(table, get_unique_parameter(parameters, options::command));
}

}  // namespace av_cli
