// Dispatchers built like the service's two (24 functions for the administrators' pipe, 14 for the
// users', in the service's order, the service's exception types), each function bound to a fake
// whose result is a pure function of its argument, so a client can check every reply. Functions
// without a result throw for an argument marked bad, so an argument that arrived wrong shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/rpc_light.h"
#include "rpc_light/rpc_test_support.h"

namespace service_fakes {

namespace mu = management::updates;
using rpc_light::details::call_adapter;

// dispatcher_of adds this prefix, so a fake's key in fake_functions is the bare name and its
// registered name is the full wire name.
inline const std::string prefix = "management::updates::";

// The id shows up in the id, the version string, the path and the number 1700000000 + id, so a
// reply reveals which id the service received. For id 7 that gives L"1.7" and a path ending in 7.
// The last string holds a non-ASCII character to exercise wide conversion.
inline mu::update_package_info_t package_of(std::int64_t id) {
    return {id, L"1." + std::to_wstring(id), L"/var/lib/ulvo/bases/" + std::to_wstring(id), 1700000000 + id,
            mu::package_status_t::accepted, L"v\u00e9"};
}
inline mu::task_info_t task_of(std::int64_t id) {
    // The state cycles with id % 5, so ids 5 apart share a state. For example, id 12 gives the
    // state cast from 2 and the value 120.
    return {id, static_cast<mu::task_state_t>(id % 5), id * 10, 0, mu::task_type_t::update};
}
// Only the alias varies, echoed from the argument. Everything else is a fixed https source with a
// direct connection and empty proxy settings.
inline mu::update_source_parameters_t source_of(const std::wstring& alias) {
    return {0, mu::update_source_t::https,
            {L"updates.example", 443, L"user", 4096, 60, 5, 3, mu::proxy_mode_t::direct_connection, L"", 0, false, L"",
             L""},
            {L""}, alias, false};
}
inline mu::schedule_item_t item_of(const std::wstring& alias) { return {0, L"0 3 * * *", alias, L"default", false}; }
inline mu::update_settings_t settings() { return {0, 3, 30, mu::auto_update_state_t::on}; }

// Thrown by the fakes for a bad argument; travels under its own wire name.
inline common::application_exception bad_argument() {
    // Since service_dispatcher registers common::application_exception, the client gets this back
    // as that type, with the update_service_not_initialized code and the text "bad argument".
    return common::application_exception(common::make_error_code(common::app_error::update_service_not_initialized), std::string("bad argument"));
}

// Every fake, by function name; `calls` counts the calls that reached one.
inline std::map<std::string, rpc_light::function_handler> fake_functions(std::atomic<int>& calls) {
    std::map<std::string, rpc_light::function_handler> f;
    auto count = [&calls] { ++calls; };
    // An empty alias is the bad argument for every fake that takes an alias, or a record holding
    // one.
    auto check_alias = [](const std::wstring& alias) {
        if (alias.empty()) throw bad_argument();
    };
    f["get_update_packages_list"] = call_adapter<std::vector<mu::update_package_info_t>()>([=] {
        count();
        return std::vector<mu::update_package_info_t>{package_of(1), package_of(2)};
    });
    f["get_task_state"] = call_adapter<mu::task_state_t(std::int64_t)>([=](std::int64_t id) {
        count();
        return mu::field::task_state(task_of(id));
    });
    f["start_update_task"] = call_adapter<std::int64_t()>([=] {
        count();
        return std::int64_t{42};
    });
    f["start_update_version_change_task"] = call_adapter<std::int64_t(std::int64_t)>([=](std::int64_t id) {
        count();
        return id + 1000;
    });
    f["cancel_task"] = call_adapter<void(std::int64_t)>([=](std::int64_t id) {
        count();
        if (id < 0) throw bad_argument();
    });
    f["list_tasks"] = call_adapter<std::vector<std::int64_t>()>([=] {
        count();
        return std::vector<std::int64_t>{1, 2, 3};
    });
    f["get_task_info"] = call_adapter<mu::task_info_t(std::int64_t)>([=](std::int64_t id) {
        count();
        return task_of(id);
    });
    f["get_current_update_id"] = call_adapter<std::int64_t()>([=] {
        count();
        return std::int64_t{7};
    });
    f["get_update_package_ids"] = call_adapter<std::vector<std::int64_t>()>([=] {
        count();
        return std::vector<std::int64_t>{7, 8};
    });
    f["get_update_package_info"] = call_adapter<mu::update_package_info_t(std::int64_t)>([=](std::int64_t id) {
        count();
        return package_of(id);
    });
    f["get_current_update_info"] = call_adapter<mu::update_package_info_t()>([=] {
        count();
        return package_of(7);
    });
    f["get_common_update_settings"] = call_adapter<mu::update_settings_t()>([=] {
        count();
        return settings();
    });
    f["set_common_update_settings"] = call_adapter<void(mu::update_settings_t)>([=](const mu::update_settings_t& s) {
        count();
        // Zero updates to keep is rejected with a standard exception rather than bad_argument, so
        // this fake also checks that a standard type crosses the wire.
        if (mu::field::number_of_updates_to_keep(s) == 0) throw std::out_of_range("number_of_updates_to_keep");
    });
    // Both names get a copy of one fake; std::map builds each std::string key from the char
    // pointer.
    for (const char* name : {"create_source_parameters", "update_source_parameters"}) {
        f[name] = call_adapter<void(mu::update_source_parameters_t)>([=](const mu::update_source_parameters_t& s) {
            count();
            check_alias(mu::field::alias(s));
        });
    }
    for (const char* name : {"delete_source_parameters", "delete_schedule_item"}) {
        f[name] = call_adapter<void(std::wstring)>([=](const std::wstring& alias) {
            count();
            check_alias(alias);
        });
    }
    f["get_update_source_parameters"] = call_adapter<mu::update_source_parameters_t(std::wstring)>(
        [=](const std::wstring& alias) {
            count();
            return source_of(alias);
        });
    f["list_update_source_parameters"] = call_adapter<std::vector<std::wstring>()>([=] {
        count();
        return std::vector<std::wstring>{L"default", L"mirror"};
    });
    f["get_update_destination_directory"] = call_adapter<std::wstring()>([=] {
        count();
        return std::wstring(L"/var/lib/ulvo/bases");
    });
    for (const char* name : {"create_schedule_item", "update_schedule_item"}) {
        f[name] = call_adapter<void(mu::schedule_item_t)>([=](const mu::schedule_item_t& item) {
            count();
            check_alias(mu::field::schedule_alias(item));
        });
    }
    f["get_schedule_item"] = call_adapter<mu::schedule_item_t(std::wstring)>([=](const std::wstring& alias) {
        count();
        return item_of(alias);
    });
    f["list_schedule_items"] = call_adapter<std::vector<std::wstring>()>([=] {
        count();
        return std::vector<std::wstring>{L"nightly"};
    });
    return f;
}

// Registers fakes in the order of names; a name absent from fake_functions makes at() throw
// std::out_of_range. Each call builds a new set of fakes, all bound to the same counter.
inline rpc_light::function_call_dispatcher dispatcher_of(const std::vector<std::string>& names, std::atomic<int>& calls) {
    auto functions = fake_functions(calls);
    auto dispatcher = test_support::service_dispatcher();
    for (const std::string& name : names) dispatcher.register_function(prefix + name, functions.at(name));
    return dispatcher;
}

// All 24 fakes, so every function the client library offers has a reply here.
inline rpc_light::function_call_dispatcher admin_dispatcher(std::atomic<int>& calls) {
    return dispatcher_of({"get_update_packages_list", "get_task_state", "start_update_task",
                          "start_update_version_change_task", "cancel_task", "list_tasks", "get_task_info",
                          "get_current_update_id", "get_update_package_ids", "get_update_package_info",
                          "get_current_update_info", "get_common_update_settings", "set_common_update_settings",
                          "create_source_parameters", "delete_source_parameters", "update_source_parameters",
                          "get_update_source_parameters", "list_update_source_parameters",
                          "get_update_destination_directory", "create_schedule_item", "delete_schedule_item",
                          "update_schedule_item", "get_schedule_item", "list_schedule_items"},
                         calls);
}

// Leaves out get_update_packages_list, cancel_task, start_update_version_change_task,
// set_common_update_settings and every create, update and delete. A call to one of those reaches
// no fake and does not count.
inline rpc_light::function_call_dispatcher users_dispatcher(std::atomic<int>& calls) {
    return dispatcher_of({"get_task_state", "start_update_task", "list_tasks", "get_task_info", "get_current_update_id",
                          "get_update_package_ids", "get_current_update_info", "get_update_package_info",
                          "get_common_update_settings", "get_update_source_parameters",
                          "list_update_source_parameters", "get_update_destination_directory", "get_schedule_item",
                          "list_schedule_items"},
                         calls);
}

}  // namespace service_fakes
