// Used by the command-line client (layer 7) over rpc_light; it stays among the shared RPC templates of src/common.
// The command-line client's remote calls: each function of the update service that the client
// calls, with its wire name and its argument and result types, and call_function, which makes
// one such call through the command's channel.
//
// A call writes the request (name, argument count, argument), sends it as one message, checks the
// reply's status and decodes the result; bytes after the result are ignored. A failure carried in
// the reply comes back as its own exception: first through the caller's thrower, then the
// standard types; anything else (an unknown type name, status 1, 2 or an unknown status, a short
// or mistyped result) is raised as the call layer says. The call catches nothing.
//
// The channel is the handler's; the call only sends through it, so one channel serves every call
// of a command. Calls run on the command's thread, one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "common/updates_management_types.h"
#include "logger/cpplogger.h"

namespace rpc_light {

// A function without argument.
struct no_argument {};

// A remote function as the client sees it: its wire name, argument type and result type (void:
// none).
template <class Result, class Argument = no_argument>
struct remote_function {
    std::string_view name;
};

namespace functions {
namespace mu = management::updates;
using id_list = std::vector<std::int64_t>;
using alias_list = std::vector<std::wstring>;

inline constexpr remote_function<std::int64_t> get_current_update_id{"management::updates::get_current_update_id"};
inline constexpr remote_function<std::int64_t> start_update_task{"management::updates::start_update_task"};
inline constexpr remote_function<mu::update_package_info_t, std::int64_t> get_update_package_info{
    "management::updates::get_update_package_info"};
inline constexpr remote_function<std::int64_t, std::int64_t> start_update_version_change_task{
    "management::updates::start_update_version_change_task"};
inline constexpr remote_function<void, std::int64_t> cancel_task{"management::updates::cancel_task"};
inline constexpr remote_function<mu::task_info_t, std::int64_t> get_task_info{"management::updates::get_task_info"};
inline constexpr remote_function<id_list> get_update_package_ids{"management::updates::get_update_package_ids"};
inline constexpr remote_function<id_list> list_tasks{"management::updates::list_tasks"};
inline constexpr remote_function<mu::task_state_t, std::int64_t> get_task_state{"management::updates::get_task_state"};
inline constexpr remote_function<mu::update_settings_t> get_common_update_settings{
    "management::updates::get_common_update_settings"};
inline constexpr remote_function<void, mu::update_settings_t> set_common_update_settings{
    "management::updates::set_common_update_settings"};
inline constexpr remote_function<alias_list> list_update_source_parameters{
    "management::updates::list_update_source_parameters"};
inline constexpr remote_function<mu::update_source_parameters_t, std::wstring> get_update_source_parameters{
    "management::updates::get_update_source_parameters"};
inline constexpr remote_function<void, mu::update_source_parameters_t> create_source_parameters{
    "management::updates::create_source_parameters"};
inline constexpr remote_function<void, mu::update_source_parameters_t> update_source_parameters{
    "management::updates::update_source_parameters"};
inline constexpr remote_function<alias_list> list_schedule_items{"management::updates::list_schedule_items"};
inline constexpr remote_function<mu::schedule_item_t, std::wstring> get_schedule_item{
    "management::updates::get_schedule_item"};
inline constexpr remote_function<void, mu::schedule_item_t> create_schedule_item{
    "management::updates::create_schedule_item"};
inline constexpr remote_function<void, mu::schedule_item_t> update_schedule_item{
    "management::updates::update_schedule_item"};
inline constexpr remote_function<std::wstring> get_update_destination_directory{
    "management::updates::get_update_destination_directory"};
// The job states of the other program built on the client library; this service does not offer
// them, so a call ends in its "not registered" error (rpc_light 7).
inline constexpr remote_function<std::uint32_t, std::int64_t> scan_job_get_state{
    "management::scan_job_service::get_state"};
inline constexpr remote_function<std::uint32_t, std::uint64_t> quarantine_get_state{
    "management::quarantine::get_state"};
}  // namespace functions

// One call of a function without argument. An empty name raises rpc_light::exception 5 before
// anything is sent.
template <class Result, class Channel>
Result call_function(Channel& channel, const remote_function<Result>& function, exception_deserializer thrower,
                     category_resolver resolver) {
    ULVO_TRACE_SCOPE("rpc_light::call_function");
    const std::string name(function.name);
    if (name.empty()) ULVO_THROW(exception(5));
    return details::invoke_remote<Result>(channel, name, thrower, resolver);
}

// One call of a function with its argument.
template <class Result, class Argument, class Channel>
    requires(!std::is_same_v<Argument, no_argument>)
Result call_function(Channel& channel, const remote_function<Result, Argument>& function,
                     exception_deserializer thrower, category_resolver resolver, const Argument& argument) {
    ULVO_TRACE_SCOPE("rpc_light::call_function");
    const std::string name(function.name);
    if (name.empty()) ULVO_THROW(exception(5));
    return details::invoke_remote<Result>(channel, name, argument, thrower, resolver);
}

}  // namespace rpc_light
