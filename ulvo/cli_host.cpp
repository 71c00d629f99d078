#include <cstring>
#include <cwctype>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "audit_log/audit_arguments.h"
#include "audit_log/audit_log.h"
#include "audit_log/catalogue_check.h"
#include "av_cli_common_lib/av_cli_arguments.h"
#include "av_cli_common_lib/av_cli_help.h"
#include "av_cli_common_lib/av_cli_utils.h"
#include "av_cli_common_lib/av_cli_dispatcher.h"
#include "av_cli_common_lib/command_effect.h"
#include "av_cli_common_lib/command_table.h"
#include "av_cli_common_lib/output_sink.h"
#include "common/fs_utils.h"
#include "diag_core/on_exit.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "common/security.h"
#include "common/service_management.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/error_texts.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/message_format.h"
#include "localization/message.h"
#include "localization/message_language.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "platform/termination_signals.h"
#include "rpc_light/client_channel.h"
#include "ulvo/service_host.h"

using common::app_error;

namespace ulvo {
namespace {

constexpr std::uint32_t updates_destination_dir_command = 68;
constexpr std::uint32_t logo_message = 0x420105DC;
constexpr std::uint32_t destination_dir_message = 0x420205DD;
constexpr std::uint32_t application_error_message = 0x420104B3;
constexpr std::uint32_t std_error_message = 0x42010407;
constexpr std::uint32_t connection_failed_message = 0x420104E8;
constexpr std::uint32_t cli_command_event = 0x02020134;
constexpr std::uint32_t cli_connection_failure_event = 0xC2020135;
const std::wstring administrators_pipe = L"update_service_management_vazuva";
const std::wstring users_pipe = L"update_service_management_for_users_vazuva";

bool is_script_mode(int argc, const wchar_t* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::wstring_view(argv[i]) == L"-script") return true;
    }
    return false;
}

void write_error_line(const std::wstring& text) {
    ULVO_LOG(debug) << text;
    av_cli::standard_error().write_line(text);
}


// SIGINT and SIGTERM (blocked in every thread since main) end the client's waits.
void start_stop_signal_thread() {
    std::thread([] {
        const int signal_number = platform::wait_for_termination_signal();
        ULVO_LOG(trace) << (signal_number == 2 ? L"Ctrl+C event was triggered" : L"Termination was requested");
        sync_helpers::set_event(av_cli::cli_stop_event());
    }).detach();
}

void audit_cli_command(const std::wstring& sid, const std::wstring& process_name, std::uint32_t pid,
                       const std::wstring& command_line) {
    audit_log::details::write_event_message(
        cli_command_event, true, sid,
        audit_log::details::reposition_arguments({process_name, std::to_wstring(pid), command_line}, cli_command_event));
}

void audit_cli_connection_failure(const std::wstring& sid, const std::wstring& command_line, const std::wstring& text) {
    audit_log::details::write_event_message(
        cli_connection_failure_event, true, sid,
        audit_log::details::reposition_arguments({command_line, text}, cli_connection_failure_event));
}

// Held until the command writes (or ends): the command is sent before the client writes anything
// of its own, so that no output that cannot be written keeps a command from running.
void print_ulvo_logo_if_needed(const av_cli::parsed_parameters& parameters) {
    ULVO_TRACE_SCOPE("ulvo::print_ulvo_logo_if_needed");
    if (!av_cli::is_parameter_defined(parameters, av_cli::options::script)) {
        av_cli::standard_output().hold(localization::get_message(logo_message) + L"\n");
    }
}

// The code's own text: an application code's (the catalogue holds none for most application codes;
// the built-in English table has them all), else the exception's, which has the insertions
// filled; any other code as its category tells it.
std::wstring readable_code_text(const common::application_exception& e) {
    if (e.code().category() == common::get_application_category()) {
        if (auto text = error_lib::find_application_code_text(e.code().value())) {
            return string_conversion::utf8_to_wide_lenient(*text);
        }
        if (!e.wide_message().empty()) return e.wide_message();
    }
    return string_conversion::utf8_to_wide_lenient(e.code().message());
}

// What a person reads after the code's number: the exception's own sentence when it has one ("There
// is no update job 99999.", "... must be from 1 to 10000, not 0."), since the catalogue's text of
// many codes is the service's internal wording; the code's own text only when it has none.
std::wstring headline_text(const common::application_exception& e) {
    const bool application = e.code().category() == common::get_application_category();
    if (application && e.text().empty()) return readable_code_text(e);
    const std::wstring own = e.wide_message();
    return own.empty() ? readable_code_text(e) : own;
}

// Without -script an error is shown as values are: a refused argument or a value the service
// echoes ('7\x1B[31m' is not a valid update job id) can neither clear the terminal, nor turn the
// line round, nor hide a character, nor end the one line early. Script mode keeps the text as it is.
void print_application_exception(const common::application_exception& e, bool script_mode) {
    try {
        const int code = e.code().value();
        if (script_mode) {
            // Scripts read these lines as they have always been: the number, the category's text,
            // then the exception's own text when it says more.
            const std::wstring code_text = string_conversion::utf8_to_wide_lenient(e.code().message());
            const std::wstring text = e.wide_message();
            write_error_line(std::to_wstring(code));
            write_error_line(code_text);
            if (!text.empty() && text != code_text) write_error_line(text);
        } else {
            write_error_line(localization::get_message(
                {std::to_wstring(code), string_conversion::escape_controls(headline_text(e))}, application_error_message));
        }
    } catch (const localization::localization_exception& le) {
        write_error_line(L"Localization error: " + string_conversion::utf8_to_wide_lenient(le.what()));
    } catch (const std::exception& other) {
        write_error_line(L"Error: " + string_conversion::utf8_to_wide_lenient(other.what()));
    }
}

void print_std_exception(const char* what, bool script_mode) {
    try {
        const std::wstring text = string_conversion::utf8_to_wide_lenient(what);
        if (script_mode) {
            write_error_line(L"-1");
            write_error_line(text);
        } else {
            write_error_line(localization::get_message({string_conversion::escape_controls(text)}, std_error_message));
        }
    } catch (const localization::localization_exception& le) {
        write_error_line(L"Localization error: " + string_conversion::utf8_to_wide_lenient(le.what()));
    } catch (const std::exception& other) {
        write_error_line(L"Error: " + string_conversion::utf8_to_wide_lenient(other.what()));
    }
}

void get_update_destination_directory(const av_cli::parsed_parameters& parameters,
                                      const av_cli::pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("ulvo::get_update_destination_directory");
    pipe_channel::client_channel channel(pipe_names.get_pipe_name(), &av_cli::stop_requested);
    const std::wstring directory = rpc_light::details::invoke_remote<std::wstring>(
        channel, "management::updates::get_update_destination_directory", rpc_light::application_exceptions_thrower,
        rpc_light::application_category_resolver);
    if (av_cli::is_parameter_defined(parameters, av_cli::options::script)) {
        av_cli::standard_output().write_line(directory);
    } else {
        // Shown as the logs show it: a directory named with an escape sequence or a format
        // character cannot clear the terminal or turn the text round.
        av_cli::standard_output().write_line(
            localization::get_message({string_conversion::escape_controls(directory)}, destination_dir_message));
    }
}

av_cli::pipe_channel_names get_pipe_channel_names() {
    return {[] {
                return security::check_current_thread_membership_in_any_group(
                           security::details::get_privileged_sid_types())
                           ? administrators_pipe
                           : users_pipe;
            },
            [] { return administrators_pipe; }};
}

// What standard output could not take, said on standard error once everything else is out: what
// the command did (it stays done: a script must not run it again) and the system's reason. A run
// that succeeded then ends with output_lost_status, a failed one keeps its own status.
int report_lost_output(int status, const std::wstring& command_name, bool script_mode) {
    const int error_number = av_cli::standard_output().failure();
    if (error_number == 0) return status;
    const std::wstring reason = string_conversion::utf8_to_wide_lenient(std::strerror(error_number));
    std::wstring sentence;
    if (status != 0) {
        sentence = L"standard output could not be written either: " + reason + L".";
    } else {
        const std::optional<av_cli::command_effect>& effect = av_cli::reported_command_effect();
        const std::wstring done = effect                  ? effect->done + L", but " + effect->lost
                                  : command_name.empty() ? std::wstring(L"the help")
                                                          : L"the command " + command_name + L" ran, but its output";
        sentence = done + L" could not be written to standard output: " + reason + L".";
    }
    try {
        if (script_mode) {
            if (status == 0) write_error_line(L"-1");
            sentence[0] = static_cast<wchar_t>(std::towupper(sentence[0]));
            write_error_line(sentence);
        } else {
            write_error_line(localization::get_message({sentence}, std_error_message));
        }
    } catch (const std::exception&) {
        write_error_line(L"Error: " + sentence);
    }
    return status == 0 ? av_cli::output_lost_status : status;
}

int run_command(int argc, const wchar_t* const* argv, std::int64_t clock_scale, std::wstring& command_name) {
    ULVO_TRACE_SCOPE("ulvo::run_as_cli");
    common::on_exit stop_audit(audit_log::uninitialize_audit_logging);
    audit_log::initialize_audit_logging(audit_log::get_event_source_name());
    localization::set_product_languages_for_process_for_cli();
    audit_log::require_message_catalogue();
    // Each argument quoted by the rules the splitter reads back, the secrets masked: the text goes
    // into audit records.
    const std::wstring command_line = av_cli::masked_command_line(argc, argv);
    av_cli::cli_stop_event();
    start_stop_signal_thread();

    av_cli::command_table table;
    av_cli::add_update_command_descriptions(table);
    av_cli::add_updates_destination_dir_command_description(table);
    av_cli::add_wait_command_description(table);
    av_cli::init_common_commands(table);
    {
        ULVO_TRACE_SCOPE("ulvo::init_ulvo_commands");
        av_cli::set_handler(table, updates_destination_dir_command, get_update_destination_directory);
    }
    av_cli::check_handlers_for_commands(table);
    if (av_cli::process_help_request(table, argc, argv)) return 0;

    const av_cli::parsed_parameters parameters = av_cli::parse_params(argc, argv, &table);
    const av_cli::command_description command = av_cli::get_command(table, parameters);
    command_name = av_cli::get_unique_parameter(parameters, av_cli::options::command);
    if (!service_management::is_ulvo_service_running()) {
        ULVO_LOG(debug) << product_names::get_service_display_name() << L" service is not running.";
        // A command that never ran is a failure for a script (exit 1), not a success.
        write_error_line(L"Service is not running. Please start " + product_names::get_service_display_name() +
                         L" to perform commands.");
        return 1;
    }
    if (!av_cli::wait_for_pipe(clock_scale)) {
        const common::application_exception error(common::make_error_code(app_error::service_connection_failed));
        audit_cli_connection_failure(security::get_current_process_sid(), command_line, error.wide_message());
        ULVO_THROW(error, localization::get_message(connection_failed_message));
    }
    print_ulvo_logo_if_needed(parameters);
    const std::uint32_t pid = platform::current_process_id();
    audit_cli_command(security::get_current_process_sid(), security::get_process_name(pid), pid, command_line);
    av_cli::execute_command(command, parameters, command_line, get_pipe_channel_names());
    return 0;
}

}  // namespace

int run_as_cli(int argc, const wchar_t* const* argv, const program_seams& seams) {
    int status = 0;
    std::wstring command_name;
    try {
        try {
            product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
            product_registry_settings::install_setting_providers();
            av_cli::initialize_logging(product_names::get_logger_config_file_name());
            status = run_command(argc, argv, seams.client_clock_scale, command_name);
        } catch (const localization::localization_exception& e) {
            status = 1;
            av_cli::standard_error().write_line(string_conversion::utf8_to_wide_lenient(e.what()));
        } catch (const common::application_exception& e) {
            status = av_cli::exit_status_of(e.code().value());
            print_application_exception(e, is_script_mode(argc, argv));
        } catch (const std::exception& e) {
            status = 1;
            print_std_exception(e.what(), is_script_mode(argc, argv));
        } catch (...) {
            status = 1;
            av_cli::standard_error().write_line(L"Error: unknown exception");
        }
        av_cli::standard_output().finish();
        status = report_lost_output(status, command_name, is_script_mode(argc, argv));
        av_cli::standard_error().finish();
    } catch (const std::exception&) {
        status = status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace ulvo
