#include "av_cli_common_lib/av_cli_commands_updates.h"

#include <cstdint>
#include <string>

#include "av_cli_common_lib/av_cli_commands_common.h"
#include "av_cli_common_lib/av_cli_output_formatting.h"
#include "av_cli_common_lib/details/command_output.h"
#include "common/rpc_light_calls.h"
#include "logger/cpplogger.h"
#include "rpc_light/client_channel.h"

namespace av_cli {

namespace fn = rpc_light::functions;
namespace mu = management::updates;
using details::print_message;
using details::print_value;

namespace {

constexpr auto thrower = &rpc_light::application_exceptions_thrower;
constexpr auto resolver = &rpc_light::application_category_resolver;

// The client's channels never stop on their own: the service's answer is awaited.
pipe_channel::client_channel open_channel(const std::wstring& pipe_name) {
    return pipe_channel::client_channel(pipe_name, {});
}

// The output of a command whose result is one id.
void print_id(const parsed_parameters& parameters, std::int64_t id, std::uint32_t message_id) {
    if (script_mode(parameters)) {
        print_value(id);
    } else {
        print_message(message_id, id);
    }
}

}  // namespace

void get_current_update_id(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::get_current_update_id");
    auto channel = open_channel(pipe_names.get_pipe_name());
    const std::int64_t id = rpc_light::call_function(channel, fn::get_current_update_id, thrower, resolver);
    print_id(parameters, id, 0x420104BC);
}

void list_update_package(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::list_update_package");
    const auto package_id = get_parameter_or_fail<std::int64_t>(parameters, options::package_id);
    auto channel = open_channel(pipe_names.get_pipe_name());
    const mu::update_package_info_t package =
        rpc_light::call_function(channel, fn::get_update_package_info, thrower, resolver, package_id);
    const auto& [id, update_version, path, registration_time, status, package_version] = package;
    const std::wstring& version = package_version.empty() ? update_version : package_version;
    if (script_mode(parameters)) {
        print_value(id);
        print_value(version);
        print_value(path);
    } else {
        print_message(0x420104C0, id, version, path);
    }
}

void new_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::new_update_job");
    auto channel = open_channel(pipe_names.get_pipe_name());
    const std::int64_t task_id = rpc_light::call_function(channel, fn::start_update_task, thrower, resolver);
    print_id(parameters, task_id, 0x420104C1);
}

void new_rollback_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::new_rollback_update_job");
    const auto package_id = get_parameter_or_fail<std::int64_t>(parameters, options::package_id);
    auto channel = open_channel(pipe_names.get_administrators_pipe_name());
    const std::int64_t task_id =
        rpc_light::call_function(channel, fn::start_update_version_change_task, thrower, resolver, package_id);
    print_id(parameters, task_id, 0x420104C2);
}

void cancel_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::cancel_update_job");
    const auto job_id = get_parameter_or_fail<std::int64_t>(parameters, options::update_job_id);
    auto channel = open_channel(pipe_names.get_administrators_pipe_name());
    rpc_light::call_function(channel, fn::cancel_task, thrower, resolver, job_id);
    if (!script_mode(parameters)) print_message(0x420104C3, job_id);
}

void list_update_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    ULVO_TRACE_SCOPE("av_cli::list_update_job");
    const auto job_id = get_parameter_or_fail<std::int64_t>(parameters, options::update_job_id);
    auto channel = open_channel(pipe_names.get_pipe_name());
    const mu::task_info_t task = rpc_light::call_function(channel, fn::get_task_info, thrower, resolver, job_id);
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

}  // namespace av_cli
