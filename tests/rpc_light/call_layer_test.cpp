/*
 * Tests the call layer from raw request bytes to reply bytes and back. A dispatcher built on the
 * service dispatcher is served hand-built requests, and each reply is compared byte for byte with
 * a table. Other tests check that registration and header writing refuse bad names, and that the
 * client turns each canned reply status into its error. check_call and check_call_without_result
 * send every service signature through a loopback channel to a fake handler. The last test checks
 * which log lines a dispatched call leaves behind.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "rpc_light/rpc_test_support.h"
#include "rpc_light/wire_bytes.h"
#include "support/error_code.h"
#include "support/log_capture.h"

namespace {

namespace mu = management::updates;
using rpc_light::details::call_adapter;
using serialization::binary_stream;
using test_support::hex;
using test_support::hex_of;
using test_support::hex_text;
using test_support::stream_of;

// Used both as a registered name and as wire text, so the table rows, the duplicate registration
// and the loopback call all refer to the same entry.
const std::string start_update_task = "management::updates::start_update_task";

// Gives the hex of a string exactly as binary_stream writes it, so table rows can spell names in
// the dispatcher's own encoding instead of writing a length prefix by hand.
std::string narrow(const std::string& text) {
    binary_stream s;
    s.write(text);
    return hex_of(s);
}

// Runs call and returns the value of the rpc_light::exception it throws, after checking that the
// code belongs to rpc_light's category. A call that throws nothing gives -1, so any expected code
// then fails. Any other exception type passes through and fails the test.
int rpc_code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const rpc_light::exception& e) {
        EXPECT_EQ(&e.code().category(), &rpc_light::get_category());
        return e.code().value();
    }
    return -1;
}

// Three handlers cover the reply shapes: a result whose eight bytes all differ, so any reordering
// shows in the reply bytes; a function with one argument and no result; and a handler that throws
// an int rather than a std::exception.
rpc_light::function_call_dispatcher test_dispatcher() {
    auto dispatcher = test_support::service_dispatcher();
    dispatcher.register_function(start_update_task, call_adapter<std::int64_t()>([] { return 0x0102030405060708; }));
    dispatcher.register_function("management::updates::cancel_task", call_adapter<void(std::int64_t)>([](std::int64_t) {}));
    dispatcher.register_function("throws_int", call_adapter<void()>([] { throw 7; }));
    return dispatcher;
}

// Each row pairs a complete request with the exact reply, including the error text the server
// sends for truncated or empty input.
TEST(call_layer, requests_get_the_replies_of_the_table) {
    const auto dispatcher = test_dispatcher();
    // The expected message when the request ends right after the function name, before the
    // argument count.
    const std::string partial = "The buffer for deserialization contains only a part of required data.";
    struct row {
        const char* name;
        std::string request;
        std::string reply;
    };
    // The first two rows differ only in the declared argument count, so a zero-argument function
    // called with a count of one must give a different reply. The name-only row and the empty
    // request each get their own deserialization message.
    const row rows[] = {
        {"start_update_task", hex("c1 2600000000000000") + hex_text(start_update_task) + hex("04 00000000"),
         hex("01 00 48 0807060504030201")},
        {"argument count 1", hex("c1 2600000000000000") + hex_text(start_update_task) + hex("04 01000000"),
         hex("01 01")},
        {"empty name", hex("c1 0000000000000000 04 00000000"), hex("01 01")},
        {"unknown name", narrow("nosuch") + hex("04 00000000"),
         hex("01 03") + narrow("rpc_light::exception") + hex("44 07000000") + narrow("rpc_light")},
        {"the name alone", narrow(start_update_task), hex("01 03") + narrow("std::exception") + narrow(partial)},
        {"no request at all", "", hex("01 03") + narrow("std::exception") + narrow("The buffer for deserialization is empty.")},
        {"function without result", narrow("management::updates::cancel_task") + hex("04 01000000 48 0500000000000000"),
         hex("01 00")},
        {"argument of the wrong kind", narrow("management::updates::cancel_task") + hex("04 01000000 04 05000000"),
         hex("01 03") + narrow("std::exception") + narrow("Unexpected type of value.")},
        {"handler throws an int", narrow("throws_int") + hex("04 00000000"), hex("01 02")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        binary_stream request;
        // Turns the hex text back into bytes, two digits at a time. The i + 1 bound drops a
        // trailing odd digit, and an empty string yields an empty request for the "no request at
        // all" row.
        for (std::size_t i = 0; i + 1 < r.request.size(); i += 2) {
            request.push_back(static_cast<std::uint8_t>(std::stoi(r.request.substr(i, 2), nullptr, 16)));
        }
        // The request is moved into serve, so it is rebuilt for every row.
        EXPECT_EQ(hex_of(test_support::serve(dispatcher, std::move(request))), r.reply);
    }
}

TEST(call_layer, registration_refuses_empty_and_duplicate_names_and_keeps_the_first) {
    auto dispatcher = test_dispatcher();
    // An empty name is refused with code 5 before anything is registered.
    EXPECT_EQ(rpc_code_of([&] { dispatcher.register_function("", call_adapter<void()>([] {})); }), 5);
    // A second registration under an existing name is refused with code 6, even though its handler
    // returns a different value.
    EXPECT_EQ(rpc_code_of([&] {
                  dispatcher.register_function(start_update_task, call_adapter<std::int64_t()>([] { return 1; }));
              }),
              6);
    // The loopback call still returns the first handler's value, which shows the refused
    // registration left the existing entry in place.
    test_support::loopback_channel channel{dispatcher};
    EXPECT_EQ(rpc_light::details::invoke_remote<std::int64_t>(channel, start_update_task, nullptr, nullptr),
              0x0102030405060708);
    binary_stream request;
    // write_call_header refuses an empty name with the same code as registration, and the size
    // check below shows that nothing was written to the stream first.
    EXPECT_EQ(rpc_code_of([&] { rpc_light::details::write_call_header(request, ""); }), 5);
    EXPECT_EQ(request.size(), 0u);
}

// A canned channel returns a fixed reply, so the client's status handling is tested without any
// dispatcher.
TEST(call_layer, client_raises_the_error_of_each_status) {
    struct row {
        const char* reply;
        int rpc_code;
    };
    // Each reply is paired with the rpc_light code the client raises for it. The first two rows
    // differ in their status byte but raise the same code.
    const row rows[] = {{"01 04", 8}, {"01 ff", 8}, {"01 01", 3}, {"01 02", 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply);
        test_support::canned_channel channel{stream_of(r.reply)};
        EXPECT_EQ(rpc_code_of([&] {
                      rpc_light::details::invoke_remote<void>(channel, "f", &rpc_light::application_exceptions_thrower,
                                                              &rpc_light::application_category_resolver);
                  }),
                  r.rpc_code);
    }
    // An empty reply raises the serialization layer's empty-buffer error, not an
    // rpc_light::exception.
    test_support::canned_channel empty{};
    EXPECT_THROW(rpc_light::details::invoke_remote<void>(empty, "f", nullptr, nullptr),
                 serialization::deserialization_empty_buffer_error);
    // A reply that lacks the int64 result raises the partial-buffer error.
    test_support::canned_channel no_result{stream_of("01 00")};
    EXPECT_THROW(rpc_light::details::invoke_remote<std::int64_t>(no_result, "f", nullptr, nullptr),
                 serialization::deserialization_partial_buffer_error);
    // Bytes after the result are left unread, and the call still returns the result.
    test_support::canned_channel extra_bytes{stream_of("01 00 48 0500000000000000 04 01000000")};
    EXPECT_EQ(rpc_light::details::invoke_remote<std::int64_t>(extra_bytes, "f", nullptr, nullptr), 5);
}

// Each signature of the service's functions, through the client template, the envelope, the
// dispatcher and an adapter bound to a fake: the fake sees the argument, the caller its result.
template <class Result, class... Args>
void check_call(const std::string& name, const Result& result, const Args&... arguments) {
    SCOPED_TRACE(name);
    auto dispatcher = test_support::service_dispatcher();
    // Value-initialized, so for a signature with no arguments the tuple comparison is always true
    // and only the result is checked.
    std::tuple<Args...> seen{};
    dispatcher.register_function(name, call_adapter<Result(Args...)>([&](Args... received) {
                                     seen = std::tuple<Args...>(received...);
                                     return result;
                                 }));
    test_support::loopback_channel channel{dispatcher};
    // The call's arguments come before the exception thrower and the category resolver.
    const Result returned = rpc_light::details::invoke_remote<Result>(
        channel, name, arguments..., &rpc_light::application_exceptions_thrower, &rpc_light::application_category_resolver);
    EXPECT_EQ(returned, result);
    EXPECT_EQ(seen, std::tuple<Args...>(arguments...));
}

template <class Arg>
void check_call_without_result(const std::string& name, const Arg& argument) {
    SCOPED_TRACE(name);
    auto dispatcher = test_support::service_dispatcher();
    // If the handler never runs, seen keeps Arg{}, and the check fails unless the argument itself
    // equals Arg{}.
    Arg seen{};
    dispatcher.register_function(name, call_adapter<void(Arg)>([&](Arg received) { seen = received; }));
    test_support::loopback_channel channel{dispatcher};
    rpc_light::details::invoke_remote<void>(channel, name, argument, nullptr, nullptr);
    EXPECT_EQ(seen, argument);
}

TEST(call_layer, every_signature_round_trips_through_a_loopback) {
    const std::string p = "management::updates::";
    // Fixture values are built once and reused, both as arguments and as results, across the calls
    // below.
    const mu::update_package_info_t package{7, L"1.0", L"/b/0/p.bin", 1700000000, mu::package_status_t::accepted, L"v"};
    const mu::task_info_t task{9, mu::task_state_t::running, 10, 0, mu::task_type_t::update};
    const mu::update_settings_t settings{0, 3, 30, mu::auto_update_state_t::on};
    const mu::update_source_parameters_t source{
        0, mu::update_source_t::https,
        {L"host", 443, L"user", 4096, 60, 5, 3, mu::proxy_mode_t::system_proxy, L"", 0, false, L"", L""},
        {L""}, L"default", true};
    const mu::schedule_item_t item{0, L"0 3 * * *", L"nightly", L"default", false};
    const std::vector<std::wstring> aliases{L"a", L"b"};
    const std::vector<std::int64_t> ids{1, 2, 3};

    check_call(p + "get_task_state", mu::task_state_t::completed, std::int64_t{9});
    check_call(p + "start_update_task", std::int64_t{11});
    check_call(p + "start_update_version_change_task", std::int64_t{12}, std::int64_t{7});
    check_call_without_result(p + "cancel_task", std::int64_t{9});
    check_call(p + "list_tasks", ids);
    check_call(p + "get_task_info", task, std::int64_t{9});
    check_call(p + "get_current_update_id", std::int64_t{-1});
    // Empty vectors check that a zero-length sequence survives the round trip.
    check_call(p + "get_update_package_ids", std::vector<std::int64_t>{});
    check_call(p + "get_update_package_info", package, std::int64_t{7});
    check_call(p + "get_current_update_info", package);
    check_call(p + "get_common_update_settings", settings);
    check_call_without_result(p + "set_common_update_settings", settings);
    check_call_without_result(p + "create_source_parameters", source);
    check_call_without_result(p + "update_source_parameters", source);
    check_call_without_result(p + "delete_source_parameters", std::wstring(L"default"));
    check_call(p + "get_update_source_parameters", source, std::wstring(L"default"));
    check_call(p + "list_update_source_parameters", aliases);
    // A non-ASCII character checks that wide strings keep characters outside ASCII.
    check_call(p + "get_update_destination_directory", std::wstring(L"/var/lib/ulvo/\u00e9"));
    check_call_without_result(p + "create_schedule_item", item);
    check_call_without_result(p + "update_schedule_item", item);
    check_call_without_result(p + "delete_schedule_item", std::wstring(L"nightly"));
    check_call(p + "get_schedule_item", item, std::wstring(L"nightly"));
    check_call(p + "list_schedule_items", std::vector<std::wstring>{});

    // No client reads the package list: its reply is checked by its bytes.
    auto dispatcher = test_support::service_dispatcher();
    // The list goes through the dispatcher directly, because no invoke_remote is used for this
    // function.
    dispatcher.register_function(p + "get_update_packages_list",
                                 call_adapter<std::vector<mu::update_package_info_t>()>([&] {
                                     return std::vector<mu::update_package_info_t>{package, package};
                                 }));
    binary_stream request, expected;
    rpc_light::details::write_call_header(request, p + "get_update_packages_list");
    // The expected reply is one zero byte followed by the list, written the way
    // serialize_update_package_list writes it.
    expected.write(std::uint8_t{0});
    serialization::serialize_update_package_list(expected, {package, package});
    EXPECT_EQ(hex_of(test_support::serve(dispatcher, std::move(request))), hex_of(expected));
}

TEST(call_layer, the_log_names_each_dispatched_function_and_no_argument_value) {
    const std::string name = "management::updates::get_schedule_item";
    auto dispatcher = test_support::service_dispatcher();
    dispatcher.register_function(name, call_adapter<mu::schedule_item_t(std::wstring)>([](const std::wstring& alias) {
                                     return mu::schedule_item_t{0, L"", alias, L"", false};
                                 }));
    test_support::loopback_channel channel{dispatcher};
    test_support::log_capture capture;
    // The distinctive argument value makes it possible to check that argument text never reaches
    // the log.
    rpc_light::details::invoke_remote<mu::schedule_item_t>(channel, name, std::wstring(L"secret-alias-42"), nullptr,
                                                           nullptr);
    // Exactly one "Received" line appears per dispatched call, alongside the client's invoke and
    // response lines.
    EXPECT_EQ(capture.texts_starting_with(L"Received RPC call for ").size(), 1u);
    EXPECT_TRUE(capture.contains(L"Received RPC call for management::updates::get_schedule_item"));
    EXPECT_TRUE(capture.contains(L"Invoking remote management::updates::get_schedule_item"));
    EXPECT_TRUE(capture.contains(L"Getting response from management::updates::get_schedule_item"));
    EXPECT_FALSE(capture.contains(L"secret-alias-42"));

    // A name that is not registered never reaches the log.
    capture.clear();
    // A call to an unregistered name raises code 7 at the client and, as the empty check below
    // shows, leaves no "Received" line.
    EXPECT_EQ(rpc_code_of([&] {
                  rpc_light::details::invoke_remote<void>(channel, "unregistered-name-7", nullptr, nullptr);
              }),
              7);
    EXPECT_TRUE(capture.texts_starting_with(L"Received RPC call for ").empty());
}

}  // namespace
