// A fake update service for the client's tests: the real channel servers on both sockets of a
// temporary RuntimeDir, each running the real call layer against a dispatcher of stubs that record
// every call with the socket it came through and answer with the results the test scripts. The
// audit log runs with the fake platform event library, which records the alerts.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit_log/audit_fixture.h"
#include "av_cli_common_lib/command_handler.h"
#include "av_cli_common_lib/output_sink.h"
#include "client_messages.h"
#include "common/rpc_light.h"
#include "common/rpc_light_calls.h"
#include "rpc_light/pipe_channel_fixture.h"
#include "rpc_light/rpc_test_support.h"

namespace client_test {

inline constexpr wchar_t administrators_socket[] = L"update_service_management_vazuva";
inline constexpr wchar_t users_socket[] = L"update_service_management_for_users_vazuva";

// Test fixture built on audit_fixture, from which it uses dir, registry_path(), socket_path() and
// calls(). Tests set the public scripted fields before calling run(), then inspect recorded() or
// alerts().
class fake_service_fixture : public audit_test::audit_fixture {
protected:
    // The order matters. The base SetUp comes first so that dir exists. The registry text and the
    // event library name are in place before initialize_audit_logging. The stubs are registered
    // before either server is built, so no request can reach a dispatcher without them.
    void SetUp() override {
        audit_fixture::SetUp();
        const std::string runtime_dir = dir / "run";
        // RuntimeDir and AdminGroup are written under both keys. For example, with dir "/tmp/x",
        // RuntimeDir is "/tmp/x/run".
        const std::string common = "\"RuntimeDir\"=\"" + runtime_dir + "\"\n\"AdminGroup\"=\"ulvo-admin\"\n";
        // The Client key gets the common values plus AuditLevel 7 and a SyslogSocket equal to
        // socket_path(). The Server key gets only the common values. A later test finds the exact
        // "\Server\Basewell]\n" header text and inserts more values after it.
        test_support::write_bytes(registry_path(),
                                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n" +
                                      common + "\"AuditLevel\"=dword:00000007\n\"SyslogSocket\"=\"" + socket_path() +
                                      "\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n" +
                                      common);
        // The fake library is named before logging starts, so the alerts the audit log raises land
        // in calls(), where alerts() reads them.
        audit_log::details::set_event_library_name_for_tests(ULVO_FAKE_EVENT_LIBRARY);
        audit_log::initialize_audit_logging(L"Basewellsvc");
        register_stubs();
        // Only the administrators server gets plan::administrators, passed with default
        // server_settings. Its requests are recorded under "admin".
        administrators_ = std::make_unique<channel_test::test_server>(administrators_socket, handler_for(L"admin"),
                                                                      pipe_channel::details::server_settings{},
                                                                      channel_test::plan::administrators);
        // The users server uses the constructor's defaults, and its requests are recorded under
        // "users".
        users_ = std::make_unique<channel_test::test_server>(users_socket, handler_for(L"users"));
    }

    void TearDown() override {
        // The servers go before the base TearDown, so no handler that captured this can still run
        // while the fixture is torn down.
        administrators_.reset();
        users_.reset();
        audit_fixture::TearDown();
    }

    // The alerts the fake library received (the audit log is stopped first, so all are written).
    std::vector<std::string> alerts() {
        // Stopping the log here makes alerts() a final read. Call it once, after every command
        // whose alert the test counts.
        audit_log::uninitialize_audit_logging();
        std::vector<std::string> found;
        // Each line the fake library wrote is kept in order if it starts with "alert" and a tab.
        // Tests then look for tab-delimited fields such as an alert number.
        for (const std::string& call : calls()) {
            if (call.starts_with("alert\t")) found.push_back(call);
        }
        return found;
    }

    // "<socket> <function> <argument>" for each call, in order.
    std::vector<std::wstring> recorded() {
        // Copies under the lock, so the caller gets a snapshot while server threads may still
        // append.
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // What a handler prints to standard output (and the error it ends with, rethrown).
    using any_handler = std::function<void(const av_cli::parsed_parameters&, const av_cli::pipe_channel_names&)>;
    std::string run(const any_handler& handler, const av_cli::parsed_parameters& parameters,
                    bool own_socket_is_users = false) {
        // The handler's standard output goes into printed only while redirected lives.
        std::string printed;
        av_cli::output_sink sink(printed);
        av_cli::details::scoped_standard_output redirected(sink);
        // The first name is the caller's own socket, picked by own_socket_is_users. The second is
        // always the administrators socket. For example, with own_socket_is_users true, a cancel
        // is still recorded as "admin cancel_task 21".
        const av_cli::pipe_channel_names names{
            [own_socket_is_users] { return std::wstring(own_socket_is_users ? users_socket : administrators_socket); },
            [] { return std::wstring(administrators_socket); }};
        // If the handler throws, the exception leaves before the return, so the caller never sees
        // what was printed up to that point.
        handler(parameters, names);
        return printed;
    }

    // Scripted results.
    std::int64_t current_id = 17;
    std::int64_t new_task_id = 21;
    std::vector<std::int64_t> package_ids{3, 5, 8};
    std::vector<std::int64_t> task_ids{};
    // The stub returns this package whatever id is asked. When the last string is cleared,
    // list_update_package shows "u-5" in its place, as a test checks.
    management::updates::update_package_info_t package{5, L"u-5", L"/bases/p5.pkg", 1700000000,
                                                       management::updates::package_status_t::accepted, L"v-5"};
    // list_update_job prints the 1 and the 0 as "01/01/70 00:00:01" and the not-set word, in that
    // order.
    management::updates::task_info_t task{21, management::updates::task_state_t::running, 1, 0,
                                          management::updates::task_type_t::update};
    // The configuration, kept as the service keeps it: sources and schedule items by alias.
    management::updates::update_settings_t settings{0, 2, 30, management::updates::auto_update_state_t::on};
    // Ordered maps make the list stubs return aliases sorted, whatever order they were created in.
    std::map<std::wstring, management::updates::update_source_parameters_t> sources;
    std::map<std::wstring, management::updates::schedule_item_t> schedule_items;
    // The states each job answers, one per poll; the last one stays.
    std::map<std::int64_t, std::deque<management::updates::task_state_t>> task_states;
    std::map<std::uint64_t, std::deque<std::uint32_t>> quarantine_states;
    // Thrown by every stub when set.
    std::function<void()> failure;

    echo_catalogue catalogue;

private:
    // The line is "socket function" plus " argument" only when the argument is not empty. For
    // example: "users list_tasks" and "admin cancel_task 21".
    void record(const std::wstring& function, const std::wstring& argument = L"") {
        std::lock_guard lock(mutex_);
        calls_.push_back(socket_ + L" " + function + (argument.empty() ? L"" : L" " + argument));
    }
    void fail_if_asked() {
        if (failure) failure();
    }
    template <class Key, class State>
    State next_state(std::map<Key, std::deque<State>>& states, Key id) {
        std::lock_guard lock(mutex_);
        // at() throws std::out_of_range for an id the test did not script, rather than adding an
        // empty queue.
        std::deque<State>& answers = states.at(id);
        const State state = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return state;
    }
    template <class Record>
    static std::vector<std::wstring> aliases_of(const std::map<std::wstring, Record>& records) {
        std::vector<std::wstring> aliases;
        for (const auto& entry : records) aliases.push_back(entry.first);
        return aliases;
    }

    // Every stub follows the same three steps: record, then fail_if_asked, then answer or store.
    // The setters change the scripted state only once the failure hook has passed.
    void register_stubs() {
        namespace fn = rpc_light::functions;
        namespace mu = management::updates;
        using rpc_light::details::call_adapter;
        // Each stub is registered under the name taken from the rpc_light::functions entry, added
        // to the dispatcher that service_dispatcher() produced.
        auto add = [this](const auto& function, auto adapter) {
            dispatcher_.register_function(std::string(function.name), std::move(adapter));
        };
        add(fn::get_current_update_id, call_adapter<std::int64_t()>([this] {
                record(L"get_current_update_id");
                fail_if_asked();
                return current_id;
            }));
        add(fn::start_update_task, call_adapter<std::int64_t()>([this] {
                record(L"start_update_task");
                fail_if_asked();
                return new_task_id;
            }));
        // The id is only recorded. The answer is the scripted package for any id.
        add(fn::get_update_package_info, call_adapter<mu::update_package_info_t(std::int64_t)>([this](std::int64_t id) {
                record(L"get_update_package_info", std::to_wstring(id));
                fail_if_asked();
                return package;
            }));
        add(fn::start_update_version_change_task, call_adapter<std::int64_t(std::int64_t)>([this](std::int64_t id) {
                record(L"start_update_version_change_task", std::to_wstring(id));
                fail_if_asked();
                return new_task_id;
            }));
        add(fn::cancel_task, call_adapter<void(std::int64_t)>([this](std::int64_t id) {
                record(L"cancel_task", std::to_wstring(id));
                fail_if_asked();
            }));
        add(fn::get_task_info, call_adapter<mu::task_info_t(std::int64_t)>([this](std::int64_t id) {
                record(L"get_task_info", std::to_wstring(id));
                fail_if_asked();
                return task;
            }));
        add(fn::get_update_package_ids, call_adapter<std::vector<std::int64_t>()>([this] {
                record(L"get_update_package_ids");
                fail_if_asked();
                return package_ids;
            }));
        add(fn::list_tasks, call_adapter<std::vector<std::int64_t>()>([this] {
                record(L"list_tasks");
                fail_if_asked();
                return task_ids;
            }));
        add(fn::get_task_state, call_adapter<mu::task_state_t(std::int64_t)>([this](std::int64_t id) {
                record(L"get_task_state", std::to_wstring(id));
                fail_if_asked();
                return next_state(task_states, id);
            }));
        // The other program's quarantine service, to see the unsigned ids arrive.
        add(fn::quarantine_get_state, call_adapter<std::uint32_t(std::uint64_t)>([this](std::uint64_t id) {
                // The unsigned id is recorded through to_wstring(std::uint64_t), so ids above the
                // signed range show as their unsigned value.
                record(L"quarantine_get_state", std::to_wstring(id));
                fail_if_asked();
                return next_state(quarantine_states, id);
            }));
        add(fn::get_common_update_settings, call_adapter<mu::update_settings_t()>([this] {
                record(L"get_common_update_settings");
                fail_if_asked();
                return settings;
            }));
        add(fn::set_common_update_settings, call_adapter<void(mu::update_settings_t)>([this](mu::update_settings_t s) {
                // Records the three fields as numbers, with the automatic update state cast to
                // int, in the order keep count, storage days, state.
                record(L"set_common_update_settings",
                       std::to_wstring(mu::field::number_of_updates_to_keep(s)) + L" " +
                           std::to_wstring(mu::field::max_task_info_storage_time_days(s)) + L" " +
                           std::to_wstring(static_cast<int>(mu::field::auto_update_state(s))));
                fail_if_asked();
                settings = s;
            }));
        add(fn::list_update_source_parameters, call_adapter<std::vector<std::wstring>()>([this] {
                record(L"list_update_source_parameters");
                fail_if_asked();
                return aliases_of(sources);
            }));
        add(fn::get_update_source_parameters,
            call_adapter<mu::update_source_parameters_t(std::wstring)>([this](std::wstring alias) {
                record(L"get_update_source_parameters", alias);
                fail_if_asked();
                // at() throws for an alias that was never created.
                return sources.at(alias);
            }));
        add(fn::create_source_parameters,
            call_adapter<void(mu::update_source_parameters_t)>([this](mu::update_source_parameters_t source) {
                record(L"create_source_parameters", mu::field::alias(source));
                fail_if_asked();
                // operator[] makes a create with an existing alias replace that source. The update
                // stub below uses at(), so an unknown alias throws instead of being created.
                sources[mu::field::alias(source)] = source;
            }));
        add(fn::update_source_parameters,
            call_adapter<void(mu::update_source_parameters_t)>([this](mu::update_source_parameters_t source) {
                record(L"update_source_parameters", mu::field::alias(source));
                fail_if_asked();
                sources.at(mu::field::alias(source)) = source;
            }));
        add(fn::list_schedule_items, call_adapter<std::vector<std::wstring>()>([this] {
                record(L"list_schedule_items");
                fail_if_asked();
                return aliases_of(schedule_items);
            }));
        add(fn::get_schedule_item, call_adapter<mu::schedule_item_t(std::wstring)>([this](std::wstring alias) {
                record(L"get_schedule_item", alias);
                fail_if_asked();
                return schedule_items.at(alias);
            }));
        add(fn::create_schedule_item, call_adapter<void(mu::schedule_item_t)>([this](mu::schedule_item_t item) {
                record(L"create_schedule_item", mu::field::schedule_alias(item));
                fail_if_asked();
                // As with sources, a create overwrites an existing alias, while
                // update_schedule_item needs the alias to exist already.
                schedule_items[mu::field::schedule_alias(item)] = item;
            }));
        add(fn::update_schedule_item, call_adapter<void(mu::schedule_item_t)>([this](mu::schedule_item_t item) {
                record(L"update_schedule_item", mu::field::schedule_alias(item));
                fail_if_asked();
                schedule_items.at(mu::field::schedule_alias(item)) = item;
            }));
    }

    // Each socket's server runs the call layer; the socket is noted for the stubs (one call at a
    // time in these tests).
    pipe_channel::message_handler handler_for(std::wstring socket) {
        // The third argument is ignored. socket_ is set under the lock before serving, and the
        // stubs read it while recording. This holds only because the tests make one call at a
        // time.
        return [this, socket](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t) {
            {
                std::lock_guard lock(mutex_);
                socket_ = socket;
            }
            serialization::binary_stream request;
            // The request bytes [begin, end) are copied into a binary_stream. The dispatcher's
            // reply is returned as a byte vector.
            request.append(begin, static_cast<std::size_t>(end - begin));
            const serialization::binary_stream reply = test_support::serve(dispatcher_, std::move(request));
            return std::vector<std::uint8_t>(reply.begin(), reply.end());
        };
    }

    // Built before register_stubs adds the stubs and before the servers that use it exist. The
    // servers are declared last, so they are also destroyed first.
    rpc_light::function_call_dispatcher dispatcher_ = test_support::service_dispatcher();
    std::mutex mutex_;
    std::wstring socket_;
    std::vector<std::wstring> calls_;
    std::unique_ptr<channel_test::test_server> administrators_;
    std::unique_ptr<channel_test::test_server> users_;
};

}  // namespace client_test
