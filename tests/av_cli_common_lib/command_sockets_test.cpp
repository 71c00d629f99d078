// Which socket each command of the client talks to when the caller's own socket is the users':
// a user outside the admin group runs the commands that read and the one that starts an update
// there; every command that changes something goes to the administrators' socket, which refuses
// such a user.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_dispatcher.h"
#include "diag_core/string_conversion.h"
#include "fake_service.h"

namespace {

using namespace av_cli;
using client_test::fake_service_fixture;
using client_test::with;
namespace mu = management::updates;

class command_sockets : public fake_service_fixture {};

TEST_F(command_sockets, a_user_outside_the_admin_group_runs_only_the_reading_commands_and_new_update_job) {
    struct row {
        parsed_parameters parameters;
        const wchar_t* socket;
    };
    const std::map<std::wstring, row> rows{
        {L"current_update_id", {{}, L"users"}},
        {L"list_updates", {{}, L"users"}},
        {L"list_update", {with({{L"-package_id:", L"5"}}), L"users"}},
        {L"new_update_job", {{}, L"users"}},
        {L"list_update_jobs", {{}, L"users"}},
        {L"list_update_job", {with({{L"-update_job_id:", L"21"}}), L"users"}},
        {L"get_update_parameters", {{}, L"users"}},
        {L"get_update_source_parameters", {{}, L"users"}},
        {L"get_update_schedule", {{}, L"users"}},
        {L"wait", {with({{L"-update_job_id:", L"21"}}), L"users"}},
        {L"new_update_rollback_job", {with({{L"-package_id:", L"5"}}), L"admin"}},
        {L"cancel_update_job", {with({{L"-update_job_id:", L"21"}}), L"admin"}},
        {L"set_update_parameters", {with({{L"-keep_packages:", L"5"}}), L"admin"}},
        {L"set_update_source_parameters", {with({{L"-proxy_port:", L"1"}}), L"admin"}},
        {L"set_update_schedule", {with({{L"-by_time:", L"0 1 * * *"}, {L"-enabled:", L"yes"}}), L"admin"}},
    };
    sources[L"main"] = {0, mu::update_source_t::directory, {}, {L"/srv/updates"}, L"main", false};
    schedule_items[L"nightly"] = {0, L"17 * * * *", L"nightly", L"main", false};
    task_states[21] = {mu::task_state_t::failed};

    command_table table = client_test::ulvo_commands();
    init_common_commands(table);
    std::size_t run_commands = 0;
    for (const auto& [name, command] : table) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(name));
        if (name == L"get_updates_destination_dir") {
            EXPECT_EQ(command.handler, nullptr);  // the host's own handler, on the caller's socket
            continue;
        }
        const auto found = rows.find(name);
        ASSERT_NE(found, rows.end()) << "a command the table does not know";
        const std::size_t before = recorded().size();
        parsed_parameters parameters = found->second.parameters;
        parameters.emplace(L"-script", L"");
        run(command.handler, parameters, true);
        ++run_commands;
        std::set<std::wstring> sockets;
        const std::vector<std::wstring> calls = recorded();
        for (std::size_t i = before; i < calls.size(); ++i) sockets.insert(calls[i].substr(0, calls[i].find(L' ')));
        EXPECT_EQ(sockets, std::set<std::wstring>{found->second.socket});
    }
    EXPECT_EQ(run_commands, rows.size());
}

}  // namespace
