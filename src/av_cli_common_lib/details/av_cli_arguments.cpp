#include "av_cli_common_lib/av_cli_arguments.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "common/nearest_name.h"
#include "common/path_helpers.h"
#include "common/process_management.h"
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

constexpr wchar_t secret_mask[] = L"******";

// The password option's name without its '-' and ':', so that "-proxy_password=x",
// "-proxy_passwordx" and "/proxy_password:x" are found as well.
constexpr std::wstring_view password_stem =
    options::proxy_password.name.substr(1, options::proxy_password.name.size() - 2);

// Where the password's stem begins in the argument, in any case; npos when nowhere.
std::size_t find_password_stem(const std::wstring& argument) {
    const std::wstring stem(password_stem);
    for (std::size_t at = 0; at + stem.size() <= argument.size(); ++at) {
        if (::equals_ignore_case(argument.substr(at, stem.size()), stem)) return at;
    }
    return std::wstring::npos;
}

// What may join a value to an option's name as typed: the client's ':' and the '=' of other tools.
constexpr std::wstring_view value_separators = L":=";

struct masked_argument {
    std::wstring shown;
    bool opens_secret = false;  // its value may be a secret that goes on in the next words
};

// One argument as it may be shown: the password option's value however it is joined to its name;
// the value after ':' or '=' of any argument that no option begins, since it may be a password
// under another name, however that name is written ("-pw:", "/pw:", "pw:", "\u2014pw:" as a word
// processor writes a dash).
masked_argument masked(const std::wstring& argument) {
    const std::size_t stem = find_password_stem(argument);
    if (stem != std::wstring::npos) {
        std::size_t end = stem + password_stem.size();
        if (end < argument.size() && value_separators.find(argument[end]) != std::wstring_view::npos) ++end;
        return {argument.substr(0, end) + secret_mask, true};
    }
    if (option_beginning(argument) != nullptr) return {argument, false};
    const std::size_t separator = argument.find_first_of(value_separators);
    if (separator == std::wstring::npos) return {argument, false};
    if (separator + 1 == argument.size()) return {argument, true};
    return {argument.substr(0, separator + 1) + secret_mask, true};
}

// The characters that stand in for the leading '-' of an option in a slip: the Windows-style '/',
// and the dashes a word processor or a web page puts in place of a typed '-' (hyphen, non-breaking
// hyphen, en dash, em dash, minus sign).
constexpr std::wstring_view wrong_leading_characters = L"/\u2010\u2011\u2013\u2014\u2212";

// The options a refusal may point to: those the help of the command that "-c:" names lists, with
// "-c:" and "-script", which every command takes; when "-c:" names no command of the table, those
// of every command; without a table, every option.
std::vector<std::wstring_view> suggestible_options(const command_table* table, int argc, const wchar_t* const* argv) {
    std::vector<std::wstring_view> names;
    if (table == nullptr) {
        for (const option_description& option : option_table) names.push_back(option.name);
        return names;
    }
    names = {options::command.name, options::script.name};
    const command_description* named = nullptr;
    for (int i = 1; i < argc && named == nullptr; ++i) {
        const std::wstring_view argument(argv[i]);
        if (!argument.starts_with(options::command.name)) continue;
        const auto found = table->find(std::wstring(argument.substr(options::command.name.size())));
        if (found != table->end()) named = &found->second;
    }
    const auto add = [&names](const command_description& command) {
        for (const option_description& option : command.parameters) {
            if (std::find(names.begin(), names.end(), option.name) == names.end()) names.push_back(option.name);
        }
    };
    if (named != nullptr) {
        add(*named);
    } else {
        for (const auto& [name, command] : *table) add(command);
    }
    return names;
}

// The suggestible option that begins `text`, if any.
std::optional<std::wstring_view> suggestible_beginning(std::wstring_view text,
                                                       const std::vector<std::wstring_view>& names) {
    for (const std::wstring_view name : names) {
        if (text.starts_with(name)) return name;
    }
    return std::nullopt;
}

// A slip in writing an option is named as the slip it is, with the option it stands for: two
// dashes ("--c:list_updates"), a '/' or a typographic dash in place of the '-'
// ("/proxy_password:x", "\u2014script"), a blank in place of the ':' ("-proxy_password x", whose
// first word is the option's name without its colon, and holds no secret of its own). `shown` is
// the argument as mask_secret_arguments shows it.
void throw_if_slip(const std::wstring& argument, const std::wstring& shown, const std::vector<std::wstring_view>& names) {
    if (argument.size() < 2) return;
    if (argument.starts_with(L"--")) {
        const std::wstring one_dash = L"-" + argument.substr(argument.find_first_not_of(L'-'));
        if (const auto option = suggestible_beginning(one_dash, names)) {
            ULVO_THROW(invalid_cl_argument(
                localization::get_message_with_args(argument_message_ids::two_dashes, shown, *option)));
        }
        return;
    }
    if (wrong_leading_characters.find(argument.front()) != std::wstring_view::npos) {
        if (const auto option = suggestible_beginning(L"-" + argument.substr(1), names)) {
            ULVO_THROW(invalid_cl_argument(localization::get_message_with_args(
                argument_message_ids::wrong_leading_character, shown, std::wstring(1, argument.front()), *option)));
        }
        return;
    }
    for (const std::wstring_view name : names) {
        if (name.ends_with(L':') && std::wstring_view(argument) == name.substr(0, name.size() - 1)) {
            ULVO_THROW(invalid_cl_argument(
                localization::get_message_with_args(argument_message_ids::blank_for_colon, argument, name)));
        }
    }
}

// A mistyped option ("-update_jobid:1", "-scirpt") is told the option it most likely meant, as a
// mistyped command is. The hint about quoting is given only where the argument may be the rest of
// a value that a blank cut off: a word that follows an option with a value. `shown` is the
// argument as mask_secret_arguments shows it; a word hidden whole is the rest of a secret, and
// gets no hint that would say what it is like.
[[noreturn]] void throw_unknown_argument(const std::wstring& argument, const std::wstring& shown, bool after_value,
                                         const std::vector<std::wstring_view>& names) {
    if (shown == secret_mask) throw_invalid(argument_message_ids::unknown_argument_after_value, shown);
    if (argument.starts_with(L'-')) {
        const std::size_t separator = argument.find_first_of(value_separators);
        const std::wstring_view name = separator == std::wstring::npos
                                           ? std::wstring_view(argument)
                                           : std::wstring_view(argument).substr(0, separator + 1);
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

std::vector<std::wstring> mask_secret_arguments(int argc, const wchar_t* const* argv) {
    std::vector<std::wstring> shown;
    if (argc > 0) shown.emplace_back(argv[0]);  // the program
    bool in_secret = false;  // the words since an argument that opened a secret value
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (in_secret && option_beginning(argument) == nullptr) {
            shown.emplace_back(secret_mask);
            continue;
        }
        masked_argument one = masked(argument);
        in_secret = one.opens_secret;
        shown.push_back(std::move(one.shown));
    }
    return shown;
}

std::wstring masked_command_line(int argc, const wchar_t* const* argv) {
    std::wstring line;
    for (const std::wstring& argument : mask_secret_arguments(argc, argv)) {
        process_management::append_to_command_line(line, argument);
    }
    return line;
}

std::wstring masked_command_line(const std::wstring& command_line) {
    const std::vector<std::wstring> arguments = process_management::split_command_line(command_line);
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& argument : arguments) pointers.push_back(argument.c_str());
    return masked_command_line(static_cast<int>(pointers.size()), pointers.data());
}

parsed_parameters parse_params(int argc, const wchar_t* const* argv, const command_table* table) {
    ULVO_TRACE_SCOPE("av_cli::parse_params");
    const std::vector<std::wstring> shown = mask_secret_arguments(argc, argv);
    ULVO_LOG(trace) << L"Command line arguments:";
    for (const std::wstring& argument : shown) ULVO_LOG(trace) << argument;
    const std::vector<std::wstring_view> suggestible = suggestible_options(table, argc, argv);

    parsed_parameters parameters;
    int first_unmatched = 0;  // none
    bool first_unmatched_after_value = false;
    bool previous_takes_value = false;  // the last option matched took a value
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        const option_description* option = option_beginning(argument);
        if (option == nullptr) {
            // A slip is named as what it is; two options run together ("x-c:wait") are told so
            // rather than "unknown". The secret stays masked, since the message is printed and logged.
            throw_if_slip(argument, shown[i], suggestible);
            if (holds_option_name(argument)) throw_invalid(argument_message_ids::option_inside, shown[i]);
            if (first_unmatched == 0) {
                first_unmatched = i;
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
    if (first_unmatched != 0) {
        throw_unknown_argument(argv[first_unmatched], shown[first_unmatched], first_unmatched_after_value, suggestible);
    }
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
