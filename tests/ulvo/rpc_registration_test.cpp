// The functions each of the service's two sockets offers, as the host builds their dispatchers:
// every function is tried on both, so a function added to or dropped from either shows here.
#include "ulvo/rpc_registration.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "error_lib/application_exception.h"
#include "rpc_light/rpc_test_support.h"
#include "updates_management/update_service_lifecycle.h"
#include "updates_management/service_fixture.h"

namespace {

namespace mu = management::updates;
using test_support::loopback_channel;

constexpr auto thrower = &rpc_light::application_exceptions_thrower;
constexpr auto resolver = &rpc_light::application_category_resolver;

// One call of a function by its full name, with an argument of the function's kind.
using caller = std::function<void(loopback_channel&, const std::string&)>;

caller without_argument() {
    return [](loopback_channel& channel, const std::string& name) {
        rpc_light::details::invoke_remote<void>(channel, name, thrower, resolver);
    };
}

template <class Argument>
caller with(Argument argument) {
    return [argument](loopback_channel& channel, const std::string& name) {
        rpc_light::details::invoke_remote<void>(channel, name, argument, thrower, resolver);
    };
}

// The socket's answer to a call: the error it carried back, as "<kind> <code>".
std::string answer_to(const std::function<void()>& call) {
    try {
        call();
    } catch (const rpc_light::exception& e) {
        return "rpc_light " + std::to_string(e.code().value());
    } catch (const common::application_exception& e) {
        return "application " + std::to_string(e.code().value());
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "returned";
}

struct offered_function {
    const char* name;
    bool on_users_socket;
    caller call;
};

// Every function of the service, and whether the users' socket offers it as well as the
// administrators'. Any local user reaches the users' socket: it reads state and starts an update,
// and changes nothing else.
std::vector<offered_function> service_functions() {
    const mu::update_settings_t settings{0, 3, 30, mu::auto_update_state_t::off};
    const mu::update_source_parameters_t source{
        0, mu::update_source_t::directory, {L"a.bc", 443, L"u", 1024, 60, 1, 5, mu::proxy_mode_t::direct_connection,
                                            L"", 0, false, L"", L""},
        {L"/srv/updates"}, L"alias", false};
    const mu::schedule_item_t item{0, L"0 3 * * *", L"item", L"alias", false};
    return {
        {"get_update_packages_list", false, without_argument()},
        {"get_task_state", true, with(std::int64_t{1})},
        {"start_update_task", true, without_argument()},
        {"start_update_version_change_task", false, with(std::int64_t{1})},
        {"cancel_task", false, with(std::int64_t{1})},
        {"list_tasks", true, without_argument()},
        {"get_task_info", true, with(std::int64_t{1})},
        {"get_current_update_id", true, without_argument()},
        {"get_update_package_ids", true, without_argument()},
        {"get_update_package_info", true, with(std::int64_t{1})},
        {"get_current_update_info", true, without_argument()},
        {"get_common_update_settings", true, without_argument()},
        {"set_common_update_settings", false, with(settings)},
        {"create_source_parameters", false, with(source)},
        {"delete_source_parameters", false, with(std::wstring(L"alias"))},
        {"update_source_parameters", false, with(source)},
        {"get_update_source_parameters", true, with(std::wstring(L"alias"))},
        {"list_update_source_parameters", true, without_argument()},
        {"get_update_destination_directory", true, without_argument()},
        {"create_schedule_item", false, with(item)},
        {"delete_schedule_item", false, with(std::wstring(L"item"))},
        {"update_schedule_item", false, with(item)},
        {"get_schedule_item", true, with(std::wstring(L"item"))},
        {"list_schedule_items", true, without_argument()},
    };
}

std::string full_name(const offered_function& function) { return std::string("management::updates::") + function.name; }

TEST(rpc_registration, each_socket_offers_exactly_its_functions) {
    const std::vector<offered_function> functions = service_functions();
    ASSERT_EQ(functions.size(), 24u);
    ASSERT_EQ(std::count_if(functions.begin(), functions.end(), [](const auto& f) { return f.on_users_socket; }), 14);

    const rpc_light::function_call_dispatcher administrators = ulvo::initialize_function_call_dispatcher();
    const rpc_light::function_call_dispatcher users = ulvo::initialize_function_call_dispatcher_for_users();
    std::vector<std::string> all_names, users_names;
    for (const offered_function& function : functions) {
        SCOPED_TRACE(function.name);
        all_names.push_back(full_name(function));
        if (function.on_users_socket) users_names.push_back(full_name(function));
        // An offered function reads its argument and reaches the service, which is not running here.
        loopback_channel to_administrators{administrators};
        EXPECT_EQ(answer_to([&] { function.call(to_administrators, full_name(function)); }), "application 5400");
        loopback_channel to_users{users};
        EXPECT_EQ(answer_to([&] { function.call(to_users, full_name(function)); }),
                  function.on_users_socket ? "application 5400" : "rpc_light 7");
    }
    // Nothing beyond the table either.
    std::sort(all_names.begin(), all_names.end());
    std::sort(users_names.begin(), users_names.end());
    EXPECT_EQ(administrators.function_names(), all_names);
    EXPECT_EQ(users.function_names(), users_names);
}

// The users' copy of a source is the administrators' with the proxy password blank, and nothing
// else changed.
class rpc_registration_with_service : public service_test::service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        open_storage();
        mu::details::initialize_service_lifecycle(present_dependencies(), config());
    }
    void TearDown() override {
        mu::details::stop_service();
        service_fixture::TearDown();
    }
};

TEST_F(rpc_registration_with_service, the_users_copy_of_a_source_blanks_only_the_proxy_password) {
    const rpc_light::function_call_dispatcher administrators = ulvo::initialize_function_call_dispatcher();
    const rpc_light::function_call_dispatcher users = ulvo::initialize_function_call_dispatcher_for_users();
    loopback_channel to_administrators{administrators};
    loopback_channel to_users{users};
    // Every field set, none to its default, so a field blanked on the way shows.
    const mu::update_source_parameters_t source{0,
                                                mu::update_source_t::https,
                                                {L"updates.example.test", 4443, L"ziza", 65536, 61, 7, 9,
                                                 mu::proxy_mode_t::custom_settings, L"10.0.0.1", 3128, true,
                                                 L"proxy user", L"pr0xy pass"},
                                                {L"/srv/updates"},
                                                L"every field",
                                                false};
    rpc_light::details::invoke_remote<void>(to_administrators, "management::updates::create_source_parameters", source,
                                            thrower, resolver);
    const auto read = [](loopback_channel& channel) {
        return rpc_light::details::invoke_remote<mu::update_source_parameters_t>(
            channel, "management::updates::get_update_source_parameters", std::wstring(L"every field"), thrower,
            resolver);
    };
    const mu::update_source_parameters_t for_administrators = read(to_administrators);
    EXPECT_EQ(mu::field::https_downloader_parameters(for_administrators), mu::field::https_downloader_parameters(source));
    mu::update_source_parameters_t expected = for_administrators;
    mu::field::proxy_password(mu::field::https_downloader_parameters(expected)).clear();
    EXPECT_EQ(read(to_users), expected);
}

}  // namespace
