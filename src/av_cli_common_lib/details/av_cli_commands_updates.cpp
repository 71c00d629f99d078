/*
 * Implements the update commands of the command-line client. Each handler reads and checks its
 * options first. It then opens a channel to the service, using the users' pipe for reads and for
 * starting an update and the administrators' pipe for rollback, cancellation and settings changes.
 * It makes one or more rpc_light calls and prints either bare values in script mode or one
 * localized message. Setters fetch the current record, overlay only the given options, and skip
 * both the write and the effect report when nothing changed. Source and schedule commands accept
 * at most one update source and one schedule item and throw application errors beyond that.
 */
#include "av_cli_common_lib/av_cli_commands_updates.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_commands_common.h"
#include "av_cli_common_lib/av_cli_exceptions.h"
#include "av_cli_common_lib/av_cli_output_formatting.h"
#include "av_cli_common_lib/av_cli_utils.h"
#include "av_cli_common_lib/command_effect.h"
#include "av_cli_common_lib/details/command_output.h"
#include "common/rpc_light_calls.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "localization/message.h"
#include "logger/cpplogger.h"
#include "rpc_light/client_channel.h"

using common::app_error;

namespace av_cli {

namespace fn = rpc_light::functions;
namespace mu = management::updates;
using details::print_message;
using details::print_value;

namespace {

// Every rpc_light call in this file passes this thrower and the resolver below, so a failure
// reported by the service surfaces to the dispatcher in the same way whichever command made it.
constexpr auto thrower = &rpc_light::application_exceptions_thrower;
constexpr auto resolver = &rpc_light::application_category_resolver;

// The stored proxy password is never printed by get_update_source_parameters; this fixed text
// takes its place in both script and message output.
constexpr wchar_t password_mask[] = L"******";
// The alias given to the schedule item that set_update_schedule creates when the service has none.
constexpr wchar_t new_schedule_item_alias[] = L"default";

// The service's answer is awaited until a stop signal comes.
pipe_channel::client_channel open_channel(const std::wstring& pipe_name) {
    return pipe_channel::client_channel(pipe_name, &stop_requested);
}

// The output of a command whose result is one id.
void print_id(const parsed_parameters& parameters, std::int64_t id, std::uint32_t message_id) {
    // Script mode prints the bare number on its own line; otherwise the number is the only
    // argument of the given localized message.
    if (script_mode(parameters)) {
        print_value(id);
    } else {
        print_message(message_id, id);
    }
}

// The aliases of the update sources, of which the client handles at most one (5454).
std::vector<std::wstring> list_sources(pipe_channel::client_channel& channel) {
    std::vector<std::wstring> aliases =
        rpc_light::call_function(channel, fn::list_update_source_parameters, thrower, resolver);
    // An empty list is returned as it is: get_the_source treats it as an error, while
    // set_update_source_parameters treats it as a reason to create a source.
    if (aliases.size() > 1) common::throw_application_error(app_error::unsupported_auto_update_source);
    return aliases;
}

// The record of the one update source there must be (5453 when there is none).
mu::update_source_parameters_t get_the_source(pipe_channel::client_channel& channel) {
    const std::vector<std::wstring> aliases = list_sources(channel);
    if (aliases.empty()) common::throw_application_error(app_error::auto_update_source_missing);
    // Taking the front alias is enough because list_sources has already refused more than one.
    return rpc_light::call_function(channel, fn::get_update_source_parameters, thrower, resolver, aliases.front());
}

// The count goes into the error text: two items yield "There are 2 schedule items".
[[noreturn]] void throw_unsupported_schedule(std::size_t items) {
    common::throw_application_error(app_error::unsupported_scheduler_configuration, L"There are ", items,
                                    L" schedule items");
}

// The options of set_update_source_parameters over the record, in their fixed order.
void apply_source_options(const parsed_parameters& parameters, mu::update_source_parameters_t& record) {
    // The bindings are references, so assignments below write into the caller's record. Their
    // number must match the fields of each type exactly, six and thirteen, or this stops
    // compiling.
    auto& [id, source, https, directory, alias, predefined] = record;
    auto& [host, port, ziza_user_name, block_size, download_timeout, time_between_retries, retry_count, proxy_mode,
           proxy_address, proxy_port, proxy_authentication, proxy_user_name, proxy_password] = https;
    // The enum options are read only when given, so an absent option leaves the value that came
    // from the service.
    if (is_parameter_defined(parameters, options::source)) {
        source = get_parameter_or_fail<mu::update_source_t>(parameters, options::source);
    }
    // Apart from source and proxy mode, each option is handed to set_parameter together with its
    // field.
    set_parameter(parameters, options::alias, alias);
    set_parameter(parameters, options::updates_host, host);
    set_parameter(parameters, options::updates_port, port);
    set_parameter(parameters, options::ziza_user_name, ziza_user_name);
    set_parameter(parameters, options::download_block_size, block_size);
    set_parameter(parameters, options::download_timeout, download_timeout);
    set_parameter(parameters, options::time_between_retries, time_between_retries);
    set_parameter(parameters, options::download_retry_count, retry_count);
    if (is_parameter_defined(parameters, options::proxy_mode)) {
        proxy_mode = get_parameter_or_fail<mu::proxy_mode_t>(parameters, options::proxy_mode);
    }
    set_parameter(parameters, options::proxy_address, proxy_address);
    set_parameter(parameters, options::proxy_port, proxy_port);
    set_parameter(parameters, options::proxy_authentication, proxy_authentication);
    set_parameter(parameters, options::proxy_user_name, proxy_user_name);
    set_parameter(parameters, options::proxy_password, proxy_password);
    // The directory goes through its field accessor instead of being bound by name.
    set_parameter(parameters, options::updates_source_directory, mu::field::updates_source_directory(directory));
}

// Returns nullopt when the option is absent, so the caller keeps the stored value. A given value
// that cannot be read is left to get_parameter_or_fail.
std::optional<std::uint32_t> optional_number(const parsed_parameters& parameters, const option_description& option) {
    if (!is_parameter_defined(parameters, option)) return std::nullopt;
    return get_parameter_or_fail<std::uint32_t>(parameters, option);
}

}  // namespace

// Takes no options: one call on the users' pipe, and its result is printed as an id.
void get_current_update_id(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::get_current_update_id");
    auto channel = open_channel(pipe_names.get_pipe_name());
    const std::int64_t id = rpc_light::call_function(channel, fn::get_current_update_id, thrower, resolver);
    print_id(parameters, id, 0x420104BC);
}

void list_update_package(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::list_update_package");
    // The package id is read before the channel is opened, so a missing or unreadable option fails
    // without contacting the service.
    const auto package_id = get_parameter_or_fail<std::int64_t>(parameters, options::package_id);
    auto channel = open_channel(pipe_names.get_pipe_name());
    const mu::update_package_info_t package =
        rpc_light::call_function(channel, fn::get_update_package_info, thrower, resolver, package_id);
    const auto& [id, update_version, path, registration_time, status, package_version] = package;
    // The package's own version wins when it is set. With an empty package_version and an
    // update_version of "X", "X" is printed.
    const std::wstring& version = package_version.empty() ? update_version : package_version;
    if (script_mode(parameters)) {
        print_value(id);
        print_value(version);
        print_value(path);
    } else {
        print_message(0x420104C0, id, version, path);
    }
}

// Takes no options and uses the users' pipe, unlike rollback and cancellation.
void new_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::new_update_job");
    auto channel = open_channel(pipe_names.get_pipe_name());
    const std::int64_t task_id = rpc_light::call_function(channel, fn::start_update_task, thrower, resolver);
    // Queued, not made: on the users' socket a job of the same source that still waits is joined.
    report_command_effect(L"update job " + std::to_wstring(task_id) + L" was queued", L"its id");
    print_id(parameters, task_id, 0x420104C1);
}

void new_rollback_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::new_rollback_update_job");
    const auto package_id = get_parameter_or_fail<std::int64_t>(parameters, options::package_id);
    // Rollback goes through the administrators' pipe; a refusal there reaches execute_command as
    // an access-denied error.
    auto channel = open_channel(pipe_names.get_administrators_pipe_name());
    const std::int64_t task_id =
        rpc_light::call_function(channel, fn::start_update_version_change_task, thrower, resolver, package_id);
    report_command_effect(L"rollback job " + std::to_wstring(task_id) + L" was queued", L"its id");
    print_id(parameters, task_id, 0x420104C2);
}

void cancel_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::cancel_update_job");
    const auto job_id = get_parameter_or_fail<std::int64_t>(parameters, options::update_job_id);
    auto channel = open_channel(pipe_names.get_administrators_pipe_name());
    rpc_light::call_function(channel, fn::cancel_task, thrower, resolver, job_id);
    report_command_effect(L"the cancellation of update job " + std::to_wstring(job_id) + L" was requested");
    // In script mode nothing is printed; the effect report is the only trace of success.
    if (!script_mode(parameters)) print_message(0x420104C3, job_id);
}

void list_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::list_update_job");
    const auto job_id = get_parameter_or_fail<std::int64_t>(parameters, options::update_job_id);
    auto channel = open_channel(pipe_names.get_pipe_name());
    const mu::task_info_t task = rpc_light::call_function(channel, fn::get_task_info, thrower, resolver, job_id);
    // Both times are formatted by time_t_to_wstring, and state and type by their to_wstring
    // overloads, in both output modes.
    const auto& [id, state, start_time, finish_time, type] = task;
    if (script_mode(parameters)) {
        // Each line is out before the next value is formatted, as a script reads them.
        print_value(id);
        print_value(to_wstring(state));
        print_value(time_t_to_wstring(start_time));
        print_value(time_t_to_wstring(finish_time));
        print_value(to_wstring(type));
    } else {
        print_message(0x420104E0, id, to_wstring(state), time_t_to_wstring(start_time), time_t_to_wstring(finish_time),
                      to_wstring(type));
    }
}

// Only forwards to to_wstring; it is used for the message output of get_update_source_parameters.
std::wstring update_source_string(mu::update_source_t source) {
    ULVO_TRACE_SCOPE("av_cli::update_source_string");
    return to_wstring(source);
}

// Only forwards to to_wstring, like update_source_string.
std::wstring proxy_mode_string(mu::proxy_mode_t mode) {
    ULVO_TRACE_SCOPE("av_cli::proxy_mode_string");
    return to_wstring(mode);
}

void get_update_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::get_update_parameters");
    auto channel = open_channel(pipe_names.get_pipe_name());
    const mu::update_settings_t settings =
        rpc_light::call_function(channel, fn::get_common_update_settings, thrower, resolver);
    const auto& [id, keep, days, automatic_state] = settings;
    // Only the number of kept packages and the storage days are printed, in that order.
    if (script_mode(parameters)) {
        print_value(keep);
        print_value(days);
    } else {
        print_message(0x420104C4, keep, days);
    }
}

void set_update_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::set_update_parameters");
    // Both options are read before the channel opens, so an unreadable value stops the command
    // before anything is sent.
    const std::optional<std::uint32_t> keep = optional_number(parameters, options::keep_packages);
    const std::optional<std::uint32_t> days = optional_number(parameters, options::max_update_job_storage_time);
    // The current settings are read over the administrators' pipe, the same channel that writes
    // them back.
    auto channel = open_channel(pipe_names.get_administrators_pipe_name());
    const mu::update_settings_t current =
        rpc_light::call_function(channel, fn::get_common_update_settings, thrower, resolver);
    mu::update_settings_t updated = current;
    if (keep) mu::field::number_of_updates_to_keep(updated) = *keep;
    if (days) mu::field::max_task_info_storage_time_days(updated) = *days;
    // With no option given, or with values equal to the stored ones, nothing is written and no
    // effect is reported.
    if (updated == current) return;
    rpc_light::call_function(channel, fn::set_common_update_settings, thrower, resolver, updated);
    report_command_effect(L"the update settings were changed");
}

// Reads over the users' pipe. get_the_source throws when there is no source or more than one.
void get_update_source_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::get_update_source_parameters");
    auto channel = open_channel(pipe_names.get_pipe_name());
    const mu::update_source_parameters_t record = get_the_source(channel);
    const auto& [id, source, https, directory, alias, predefined] = record;
    const auto& [host, port, ziza_user_name, block_size, download_timeout, time_between_retries, retry_count,
                 proxy_mode, proxy_address, proxy_port, proxy_authentication, proxy_user_name, proxy_password] = https;
    // The predefined flag is shown as one of two localized texts in both modes.
    const std::wstring predefined_text = localization::get_message(predefined ? 0x42010441 : 0x42010442);
    // One value per line in this fixed order, so reordering changes what each line means to a
    // script reading the output.
    if (script_mode(parameters)) {
        print_value(to_wstring(source));
        print_value(alias);
        print_value(host);
        print_value(port);
        print_value(ziza_user_name);
        print_value(block_size);
        print_value(download_timeout);
        print_value(time_between_retries);
        print_value(retry_count);
        print_value(to_wstring(proxy_mode));
        print_value(proxy_address);
        print_value(proxy_port);
        print_value(proxy_authentication);
        print_value(proxy_user_name);
        print_value(password_mask);
        print_value(mu::field::updates_source_directory(directory));
        print_value(predefined_text);
    } else {
        const std::wstring source_text = update_source_string(source);
        const std::wstring proxy_mode_text = proxy_mode_string(proxy_mode);
        // Only the message output turns the authentication flag into localized text; script mode
        // prints the raw value.
        const std::wstring authentication_text =
            localization::get_message(proxy_authentication ? 0x420104CA : 0x420104CB);
        print_message(0x420104C5, source_text, alias, host, port, ziza_user_name, block_size, download_timeout,
                      time_between_retries, retry_count, proxy_mode_text, proxy_address, proxy_port,
                      authentication_text, proxy_user_name, password_mask,
                      mu::field::updates_source_directory(directory), predefined_text);
    }
}

void set_update_source_parameters(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::set_update_source_parameters");
    // The administrators' pipe is used for the read as well; list_sources throws here when the
    // service holds more than one source.
    auto channel = open_channel(pipe_names.get_administrators_pipe_name());
    const std::vector<std::wstring> aliases = list_sources(channel);
    // Without a source the command starts from the empty one: https, direct connection, nothing
    // else set.
    const mu::update_source_parameters_t current =
        aliases.empty() ? mu::update_source_parameters_t{}
                        : rpc_light::call_function(channel, fn::get_update_source_parameters, thrower, resolver,
                                                   aliases.front());
    mu::update_source_parameters_t updated = current;
    apply_source_options(parameters, updated);
    // Nothing is sent when the options left the record unchanged. With no source and no options,
    // the default record equals itself, so no source is created.
    if (updated == current) return;
    // With no source the record is created, otherwise the existing one is updated. For example,
    // with no source and only an alias given, create_source_parameters receives the default record
    // plus that alias.
    rpc_light::call_function(channel, aliases.empty() ? fn::create_source_parameters : fn::update_source_parameters,
                             thrower, resolver, updated);
    report_command_effect(L"the update source settings were stored");
}

// Exactly one item is accepted: none gives the "schedule missing" error, and two or more give the
// unsupported-configuration error with the count.
std::wstring get_schedule_item_alias(pipe_channel::client_channel& channel) {
    ULVO_TRACE_SCOPE("av_cli::get_schedule_item_alias");
    const std::vector<std::wstring> aliases = rpc_light::call_function(channel, fn::list_schedule_items, thrower, resolver);
    if (aliases.empty()) common::throw_application_error(app_error::auto_update_schedule_missing);
    if (aliases.size() != 1) throw_unsupported_schedule(aliases.size());
    return aliases.front();
}

// The cron text comes from the schedule item, but the on/off state comes from the common update
// settings, so three calls are made.
void get_update_schedule(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::get_update_schedule");
    auto channel = open_channel(pipe_names.get_pipe_name());
    const std::wstring alias = get_schedule_item_alias(channel);
    const mu::schedule_item_t item = rpc_light::call_function(channel, fn::get_schedule_item, thrower, resolver, alias);
    const mu::update_settings_t settings =
        rpc_light::call_function(channel, fn::get_common_update_settings, thrower, resolver);
    const std::wstring& cron = mu::field::cron_string(item);
    const std::wstring state = to_wstring(mu::field::auto_update_state(settings));
    if (script_mode(parameters)) {
        print_value(cron);
        print_value(state);
    } else {
        print_message(0x420104E9, cron, state);
    }
}

void set_update_schedule(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::set_update_schedule");
    // Both options are required together. The error message names both of them.
    if (!is_parameter_defined(parameters, options::by_time) || !is_parameter_defined(parameters, options::enabled)) {
        ULVO_THROW(invalid_cl_argument(
            localization::get_message_with_args(0x42010478, options::by_time.name, options::enabled.name)));
    }
    // Both values are read before anything is sent, so a bad one leaves the schedule as it was.
    const auto cron = get_parameter_or_fail<std::wstring>(parameters, options::by_time, 0x420104ED);
    const auto enabled = get_parameter_or_fail<bool>(parameters, options::enabled, 0x420104EC);

    auto channel = open_channel(pipe_names.get_administrators_pipe_name());
    const std::vector<std::wstring> items = rpc_light::call_function(channel, fn::list_schedule_items, thrower, resolver);
    // More than one item is refused before anything is changed on the service.
    if (items.size() > 1) throw_unsupported_schedule(items.size());
    if (items.empty()) {
        // A new item needs a source, so get_the_source throws when none exists. The item is bound
        // to that source's alias and takes the default alias.
        const mu::update_source_parameters_t source = get_the_source(channel);
        const mu::schedule_item_t item{0, cron, new_schedule_item_alias, mu::field::alias(source), false};
        rpc_light::call_function(channel, fn::create_schedule_item, thrower, resolver, item);
    } else {
        // An existing item keeps all its fields except the cron string.
        mu::schedule_item_t item = rpc_light::call_function(channel, fn::get_schedule_item, thrower, resolver, items.front());
        mu::field::cron_string(item) = cron;
        rpc_light::call_function(channel, fn::update_schedule_item, thrower, resolver, item);
    }
    // The settings are fetched again after the item is written, and only the auto-update state is
    // replaced. A failure in these later calls leaves the new cron stored with the old state.
    mu::update_settings_t settings = rpc_light::call_function(channel, fn::get_common_update_settings, thrower, resolver);
    mu::field::auto_update_state(settings) = enabled ? mu::auto_update_state_t::on : mu::auto_update_state_t::off;
    rpc_light::call_function(channel, fn::set_common_update_settings, thrower, resolver, settings);
    report_command_effect(L"the update schedule was set");
}

}  // namespace av_cli
