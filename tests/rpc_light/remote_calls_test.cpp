/*
 * Drives each update-management remote function through rpc_light::call_function against
 * in-process dispatchers. It checks results, request bytes, reply handling and how exceptions
 * travel back. stub_service registers a stub per function on a dispatcher already set up for the
 * service's exception types. loopback_channel hands each request to that dispatcher,
 * recording_channel also keeps the hex of each request, and canned_channel returns fixed reply
 * bytes without reaching any service. Every call passes a thrower and a resolver, and the thrower
 * decides which exception types a reply can be rebuilt into on the client side.
 */
#include "common/rpc_light_calls.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"
#include "rpc_light/rpc_test_support.h"
#include "rpc_light/wire_bytes.h"
#include "support/log_capture.h"

using common::app_error;

namespace {

namespace fn = rpc_light::functions;
namespace mu = management::updates;
using rpc_light::details::call_adapter;
using serialization::binary_stream;
using test_support::hex;
using test_support::hex_of;

// The thrower used by most calls. exceptions_of_the_service_come_back_as_themselves shows that it
// rebuilds common::application_exception, win32::exception and std::out_of_range as their own
// types.
constexpr auto thrower = &rpc_light::application_exceptions_thrower;
constexpr auto resolver = &rpc_light::application_category_resolver;

// Keeps every request it is given and answers through the loopback.
struct recording_channel {
    const rpc_light::function_call_dispatcher& dispatcher;
    std::vector<std::string> requests;

    template <class It>
    void send(It begin, It end, binary_stream& response) {
        // The request is rebuilt as a stream only so hex_of can render it; the forwarded bytes are
        // the original range.
        binary_stream request;
        request.append(begin, end);
        requests.push_back(hex_of(request));
        test_support::loopback_channel{dispatcher}.send(begin, end, response);
    }
};

const mu::task_info_t task{5, mu::task_state_t::running, 100, 0, mu::task_type_t::rollback};
const mu::update_package_info_t package{7, L"u1", L"/b/p.pkg", 1700000000, mu::package_status_t::accepted, L"v1"};
const mu::update_settings_t settings{0, 3, 30, mu::auto_update_state_t::on};
const mu::schedule_item_t schedule{0, L"17 * * * *", L"default", L"src", false};

mu::update_source_parameters_t source() {
    mu::update_source_parameters_t s{};
    mu::field::update_source(s) = mu::update_source_t::directory;
    mu::field::host(mu::field::https_downloader_parameters(s)) = L"host";
    mu::field::port(mu::field::https_downloader_parameters(s)) = 443;
    mu::field::updates_source_directory(mu::field::filesystem_downloader_parameters(s)) = L"/src";
    mu::field::alias(s) = L"default";
    return s;
}

// A service with a recording stub for every function the client calls.
struct stub_service {
    std::vector<std::string> calls;
    // This initializer runs before the constructor body, so the stubs are added to a dispatcher
    // that already knows the service's exception types.
    rpc_light::function_call_dispatcher dispatcher = test_support::service_dispatcher();

    // Every stub that records captures record, which captures this, so a stub_service must stay
    // where it was built; a copy or move would leave the stubs writing into the old object's
    // calls. Only stubs with an argument or an effect record anything; the query stubs just return
    // the fixed records.
    stub_service() {
        auto record = [this](std::string what) { calls.push_back(std::move(what)); };
        // The key is the descriptor's own name, the same string call_function puts in the request,
        // so a stub is found under the name the client sends.
        auto add = [this](const auto& function, auto adapter) {
            dispatcher.register_function(std::string(function.name), std::move(adapter));
        };
        add(fn::get_current_update_id, call_adapter<std::int64_t()>([=] { record("current"); return 11; }));
        add(fn::start_update_task, call_adapter<std::int64_t()>([=] { record("start"); return 12; }));
        add(fn::get_update_package_info,
            call_adapter<mu::update_package_info_t(std::int64_t)>([=](std::int64_t id) {
                record("package " + std::to_string(id));
                return package;
            }));
        add(fn::start_update_version_change_task, call_adapter<std::int64_t(std::int64_t)>([=](std::int64_t id) {
                record("rollback " + std::to_string(id));
                return 13;
            }));
        add(fn::cancel_task, call_adapter<void(std::int64_t)>([=](std::int64_t id) { record("cancel " + std::to_string(id)); }));
        add(fn::get_task_info, call_adapter<mu::task_info_t(std::int64_t)>([=](std::int64_t) { return task; }));
        add(fn::get_update_package_ids, call_adapter<std::vector<std::int64_t>()>([] { return std::vector<std::int64_t>{1, 2}; }));
        add(fn::list_tasks, call_adapter<std::vector<std::int64_t>()>([] { return std::vector<std::int64_t>{}; }));
        add(fn::get_task_state, call_adapter<mu::task_state_t(std::int64_t)>([](std::int64_t) { return mu::task_state_t::failed; }));
        add(fn::get_common_update_settings, call_adapter<mu::update_settings_t()>([] { return settings; }));
        add(fn::set_common_update_settings, call_adapter<void(mu::update_settings_t)>([=](mu::update_settings_t s) {
                record("settings " + std::to_string(mu::field::number_of_updates_to_keep(s)));
            }));
        add(fn::list_update_source_parameters, call_adapter<std::vector<std::wstring>()>([] { return std::vector<std::wstring>{L"a", L"b"}; }));
        add(fn::get_update_source_parameters,
            call_adapter<mu::update_source_parameters_t(std::wstring)>([](std::wstring) { return source(); }));
        add(fn::create_source_parameters,
            call_adapter<void(mu::update_source_parameters_t)>([=](mu::update_source_parameters_t) { record("create source"); }));
        add(fn::update_source_parameters,
            call_adapter<void(mu::update_source_parameters_t)>([=](mu::update_source_parameters_t) { record("update source"); }));
        add(fn::list_schedule_items, call_adapter<std::vector<std::wstring>()>([] { return std::vector<std::wstring>{L"default"}; }));
        add(fn::get_schedule_item, call_adapter<mu::schedule_item_t(std::wstring)>([](std::wstring) { return schedule; }));
        add(fn::create_schedule_item, call_adapter<void(mu::schedule_item_t)>([=](mu::schedule_item_t) { record("create item"); }));
        add(fn::update_schedule_item, call_adapter<void(mu::schedule_item_t)>([=](mu::schedule_item_t) { record("update item"); }));
        add(fn::get_update_destination_directory, call_adapter<std::wstring()>([] { return std::wstring(L"/srv/bases"); }));
    }
};

TEST(remote_calls, every_function_round_trips_with_the_service_signature) {
    stub_service service;
    test_support::loopback_channel channel{service.dispatcher};
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_current_update_id, thrower, resolver), 11);
    EXPECT_EQ(rpc_light::call_function(channel, fn::start_update_task, thrower, resolver), 12);
    // The result is compared with the fixed package record, so every field must survive
    // serialization on both sides.
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_update_package_info, thrower, resolver, std::int64_t{7}), package);
    EXPECT_EQ(rpc_light::call_function(channel, fn::start_update_version_change_task, thrower, resolver, std::int64_t{7}), 13);
    rpc_light::call_function(channel, fn::cancel_task, thrower, resolver, std::int64_t{5});
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_task_info, thrower, resolver, std::int64_t{5}), task);
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_update_package_ids, thrower, resolver),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(rpc_light::call_function(channel, fn::list_tasks, thrower, resolver).empty());
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_task_state, thrower, resolver, std::int64_t{5}),
              mu::task_state_t::failed);
    const auto got_settings = rpc_light::call_function(channel, fn::get_common_update_settings, thrower, resolver);
    EXPECT_EQ(mu::field::number_of_updates_to_keep(got_settings), 3u);
    EXPECT_EQ(mu::field::auto_update_state(got_settings), mu::auto_update_state_t::on);
    rpc_light::call_function(channel, fn::set_common_update_settings, thrower, resolver, settings);
    EXPECT_EQ(rpc_light::call_function(channel, fn::list_update_source_parameters, thrower, resolver),
              (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_update_source_parameters, thrower, resolver, std::wstring(L"a")),
              source());
    rpc_light::call_function(channel, fn::create_source_parameters, thrower, resolver, source());
    rpc_light::call_function(channel, fn::update_source_parameters, thrower, resolver, source());
    EXPECT_EQ(rpc_light::call_function(channel, fn::list_schedule_items, thrower, resolver),
              std::vector<std::wstring>{L"default"});
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_schedule_item, thrower, resolver, std::wstring(L"default")),
              schedule);
    rpc_light::call_function(channel, fn::create_schedule_item, thrower, resolver, schedule);
    rpc_light::call_function(channel, fn::update_schedule_item, thrower, resolver, schedule);
    EXPECT_EQ(rpc_light::call_function(channel, fn::get_update_destination_directory, thrower, resolver), L"/srv/bases");
    // Only recording stubs add entries, in call order, so this list also proves the arguments
    // arrived. For example, "package 7" comes from the id 7 passed, and "settings 3" from
    // number_of_updates_to_keep in settings.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"current", "start", "package 7", "rollback 7", "cancel 5",
                                                        "settings 3", "create source", "update source",
                                                        "create item", "update item"}));
}

TEST(remote_calls, requests_carry_the_name_the_count_and_the_argument) {
    stub_service service;
    recording_channel channel{service.dispatcher, {}};
    test_support::log_capture log;
    rpc_light::call_function(channel, fn::get_task_info, thrower, resolver, std::int64_t{5});
    rpc_light::call_function(channel, fn::create_schedule_item, thrower, resolver, schedule);
    rpc_light::call_function(channel, fn::get_update_package_ids, thrower, resolver);
    ASSERT_EQ(channel.requests.size(), 3u);
    // The layout is c1 and an 8-byte name length, then the name, then 04 with a 4-byte argument
    // count, then the arguments. "management::updates::get_task_info" has 21 + 13 = 34 characters,
    // hence 0x22, and the count 1 comes before the int64 5.
    EXPECT_EQ(channel.requests[0], hex("c1 2200000000000000") + test_support::hex_text("management::updates::get_task_info") +
                                       hex("04 01000000 48 0500000000000000"));
    // The name has 21 + 20 = 41 characters, hence 0x29. The schedule record follows as three
    // strings, where "17 * * * *" is 10 units (0x0a), and the false flag is 00. The record's
    // leading 0 is not sent.
    EXPECT_EQ(channel.requests[1],
              hex("c1 2900000000000000") + test_support::hex_text("management::updates::create_schedule_item") +
                  hex("04 01000000"
                      "82 0a00000000000000 3100 3700 2000 2a00 2000 2a00 2000 2a00 2000 2a00"
                      "82 0700000000000000 6400 6500 6600 6100 7500 6c00 7400"
                      "82 0300000000000000 7300 7200 6300"
                      "20 00"));
    // The name has 21 + 22 = 43 characters, hence 0x2b. A call without arguments still sends a
    // count of 0.
    EXPECT_EQ(channel.requests[2], hex("c1 2b00000000000000") +
                                       test_support::hex_text("management::updates::get_update_package_ids") +
                                       hex("04 00000000"));
    // Both log lines are checked, one written before the send and one before the reply is read.
    EXPECT_TRUE(log.contains(L"Invoking remote management::updates::get_task_info"));
    EXPECT_TRUE(log.contains(L"Getting response from management::updates::get_task_info"));
}

TEST(remote_calls, replies_become_results_or_the_errors_they_carry) {
    // A task record followed by bytes of no use: the record.
    binary_stream with_extra = test_support::stream_of("01 00");
    serialization::serialize_task_info(with_extra, task);
    // The two bytes after the record are left unread and do not make the call fail.
    with_extra.append("\x48\x01", 2);
    test_support::canned_channel extra{with_extra};
    EXPECT_EQ(rpc_light::call_function(extra, fn::get_task_info, thrower, resolver, std::int64_t{5}), task);

    // Returns the code of the rpc_light::exception that a bare two-byte reply turns into, or -1 if
    // the call returns normally; any other exception escapes the lambda.
    auto code_of = [](const std::string& reply_hex) {
        test_support::canned_channel channel{test_support::stream_of(reply_hex)};
        try {
            rpc_light::call_function(channel, fn::get_task_info, thrower, resolver, std::int64_t{5});
        } catch (const rpc_light::exception& e) {
            return e.code().value();
        }
        return -1;
    };
    // The test pins these pairs: a first byte 01 with second byte 05, 01 or 02 yields codes 8, 3
    // and 4, while 01 00 leads on to reading a result.
    EXPECT_EQ(code_of("01 05"), 8);
    EXPECT_EQ(code_of("01 01"), 3);
    EXPECT_EQ(code_of("01 02"), 4);

    test_support::canned_channel empty{};
    // A reply with no bytes fails before any status is read.
    EXPECT_THROW(rpc_light::call_function(empty, fn::get_task_info, thrower, resolver, std::int64_t{5}),
                 serialization::deserialization_empty_buffer_error);
    // The stream keeps the empty-buffer error for a buffer without any byte; the status was read.
    test_support::canned_channel no_result{test_support::stream_of("01 00")};
    EXPECT_THROW(rpc_light::call_function(no_result, fn::get_task_info, thrower, resolver, std::int64_t{5}),
                 serialization::deserialization_partial_buffer_error);
}

TEST(remote_calls, exceptions_of_the_service_come_back_as_themselves) {
    // One stub throws one of three types depending on the id. The client must raise the same type
    // with the same code and message.
    rpc_light::function_call_dispatcher dispatcher = test_support::service_dispatcher();
    dispatcher.register_function(std::string(fn::cancel_task.name),
                                 call_adapter<void(std::int64_t)>([](std::int64_t id) {
                                     if (id == 1) throw common::application_error(app_error::task_not_found);
                                     if (id == 2)
                                         throw win32::exception(win32::make_error_code(5), std::string("OpenEventW"));
                                     throw std::out_of_range("no task " + std::to_string(id));
                                 }));
    test_support::loopback_channel channel{dispatcher};
    auto cancel = [&](std::int64_t id, rpc_light::exception_deserializer which) {
        rpc_light::call_function(channel, fn::cancel_task, which, resolver, id);
    };
    try {
        cancel(1, thrower);
        ADD_FAILURE();
    } catch (const common::application_exception& e) {
        // Comparing typeid rules out a subclass or wrapper standing in for the rebuilt exception.
        EXPECT_EQ(typeid(e), typeid(common::application_exception));
        EXPECT_EQ(e.code(), common::make_error_code(app_error::task_not_found));
        // what() must match the service-side message, so the text crosses the wire as well as the
        // code.
        EXPECT_STREQ(e.what(), common::application_error(app_error::task_not_found).what());
    }
    try {
        cancel(2, thrower);
        ADD_FAILURE();
    } catch (const win32::exception& e) {
        EXPECT_EQ(e.code(), win32::make_error_code(5));
    }
    try {
        cancel(3, thrower);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no task 3");
    }

    // The polls' thrower knows the application type alone: a win32 exception is no type it can
    // rebuild.
    EXPECT_THROW(cancel(1, &rpc_light::application_only_exceptions_thrower), common::application_exception);
    // With no way to rebuild win32::exception, the call ends in an rpc_light::exception whose code
    // is 3.
    try {
        cancel(2, &rpc_light::application_only_exceptions_thrower);
        ADD_FAILURE();
    } catch (const rpc_light::exception& e) {
        EXPECT_EQ(e.code().value(), 3);
    }
}

// A function missing from the stub dispatcher ends in code 7. An empty name ends in code 5 before
// any byte is sent, which the empty recorder proves.
TEST(remote_calls, a_function_the_service_does_not_offer_and_a_call_without_name) {
    stub_service service;
    test_support::loopback_channel channel{service.dispatcher};
    try {
        rpc_light::call_function(channel, fn::scan_job_get_state, &rpc_light::application_only_exceptions_thrower,
                                 resolver, std::int64_t{1});
        ADD_FAILURE();
    } catch (const rpc_light::exception& e) {
        EXPECT_EQ(e.code().value(), 7);
    }
    recording_channel recorder{service.dispatcher, {}};
    try {
        rpc_light::call_function(recorder, rpc_light::remote_function<std::int64_t>{""}, thrower, resolver);
        ADD_FAILURE();
    } catch (const rpc_light::exception& e) {
        EXPECT_EQ(e.code().value(), 5);
    }
    EXPECT_TRUE(recorder.requests.empty());
}

}  // namespace
