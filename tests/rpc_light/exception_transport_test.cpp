/*
 * Tests the exception path end to end. A handler throws, the dispatcher serves the call, and
 * check_response_status, given the application thrower and resolver, rebuilds the exception from
 * the reply. Registered standard, rpc_light, application and win32 types come back as their own
 * type with their code and text, while any other exception becomes rpc_light::received_exception.
 * Type names that do not match exactly raise rpc_light error 3, and bad categories raise error 9.
 * One golden test pins the bytes of a thrown application_exception.
 */
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include <gtest/gtest.h>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "rpc_light/rpc_test_support.h"
#include "rpc_light/wire_bytes.h"
#include "support/log_capture.h"

using common::app_error;

namespace {

using rpc_light::details::call_adapter;
using serialization::binary_stream;
using test_support::hex;
using test_support::hex_of;
using test_support::hex_text;

// Hex of a string as binary_stream writes it, so payloads can be written next to hand-typed bytes.
std::string narrow(const std::string& text) {
    binary_stream s;
    s.write(text);
    return hex_of(s);
}

// The reply of a function that throws what `thrower` throws.
binary_stream reply_of(const std::function<void()>& thrower) {
    auto dispatcher = test_support::service_dispatcher();
    dispatcher.register_function("f", call_adapter<void()>(thrower));
    binary_stream request;
    rpc_light::details::write_call_header(request, "f");
    return test_support::serve(dispatcher, std::move(request));
}

// What the client throws for a reply.
std::exception_ptr rebuilt_from(binary_stream reply) {
    try {
        rpc_light::details::check_response_status(reply, &rpc_light::application_exceptions_thrower,
                                                  &rpc_light::application_category_resolver);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Gives the rpc_light code of a rebuilt exception, or -1 for any other exception type.
int rpc_code_of(std::exception_ptr rebuilt) {
    try {
        std::rethrow_exception(rebuilt);
    } catch (const rpc_light::exception& e) {
        return e.code().value();
    } catch (...) {
    }
    return -1;
}

// Prefixes a payload with the same two bytes that begin the golden reply, so the client reads it
// as a transported exception.
binary_stream status_3_carrying(const std::string& payload_hex) {
    return test_support::stream_of("01 03 " + payload_hex);
}

// A runtime_error subtype that is not registered, used to test the fallback for unknown types.
struct custom_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(exception_transport, application_exception_golden) {
    const auto reply = reply_of(
        [] { throw common::application_exception(common::make_error_code(app_error::update_service_not_initialized), std::string("abc")); });
    EXPECT_EQ(hex_of(reply), hex("01 03") + narrow("common::application_exception") + hex("44 18150000") +
                                 narrow("application") + narrow("abc"));
}

// Plain std::exception, custom_error and the deserialization type error all arrive as
// received_exception, which still carries the sent what().
TEST(exception_transport, each_registered_type_is_rebuilt_with_its_code_and_text) {
    struct row {
        std::function<void()> thrower;
        const std::type_info& rebuilt_type;
    };
    const std::error_code system_code(2, std::system_category());
    const row rows[] = {
        {[] { throw std::bad_alloc(); }, typeid(std::bad_alloc)},
        {[] { throw std::bad_cast(); }, typeid(std::bad_cast)},
        {[] { throw std::bad_exception(); }, typeid(std::bad_exception)},
        {[] { throw std::bad_function_call(); }, typeid(std::bad_function_call)},
        {[] { throw std::bad_typeid(); }, typeid(std::bad_typeid)},
        {[] { throw std::runtime_error("runtime \xc3\xa9"); }, typeid(std::runtime_error)},
        {[] { throw std::invalid_argument("invalid"); }, typeid(std::invalid_argument)},
        {[] { throw std::logic_error("logic"); }, typeid(std::logic_error)},
        {[] { throw std::length_error("length"); }, typeid(std::length_error)},
        {[] { throw std::out_of_range("range"); }, typeid(std::out_of_range)},
        {[] { throw std::overflow_error("overflow"); }, typeid(std::overflow_error)},
        {[] { throw std::range_error("range"); }, typeid(std::range_error)},
        {[] { throw std::underflow_error("underflow"); }, typeid(std::underflow_error)},
        {[] { throw std::exception(); }, typeid(rpc_light::received_exception)},
        {[&] { throw std::system_error(system_code, "open"); }, typeid(std::system_error)},
        {[] { throw rpc_light::exception(7); }, typeid(rpc_light::exception)},
        {[] { throw common::application_exception(common::make_error_code(app_error::update_service_not_initialized), std::string("abc")); },
         typeid(common::application_exception)},
        {[] { throw win32::exception(win32::make_error_code(5), std::string("CreateFileW")); },
         typeid(win32::exception)},
        // Not registered: travels as "std::exception" with its text.
        {[] { throw custom_error("custom"); }, typeid(rpc_light::received_exception)},
        {[] { throw serialization::deserialization_type_error(); }, typeid(rpc_light::received_exception)},
    };
    for (const auto& r : rows) {
        // The thrower runs twice, once here to keep the original for comparison and once inside
        // reply_of for the reply.
        std::exception_ptr original;
        try {
            r.thrower();
        } catch (...) {
            original = std::current_exception();
        }
        try {
            std::rethrow_exception(original);
        } catch (const std::exception& sent) {
            SCOPED_TRACE(typeid(sent).name());
            try {
                std::rethrow_exception(rebuilt_from(reply_of(r.thrower)));
            } catch (const std::exception& received) {
                EXPECT_EQ(typeid(received), r.rebuilt_type);
                const auto* sent_code = dynamic_cast<const std::system_error*>(&sent);
                const auto* received_code = dynamic_cast<const std::system_error*>(&received);
                // Either both sides are system_error types or neither is, so a lost or invented
                // code fails the test.
                ASSERT_EQ(sent_code == nullptr, received_code == nullptr);
                if (sent_code == nullptr) {
                    EXPECT_STREQ(received.what(), sent.what());
                } else if (typeid(sent) == typeid(std::system_error)) {
                    // Rebuilt from the code and the text, which adds the code's message again.
                    EXPECT_EQ(std::string(received.what()).rfind(sent.what(), 0), 0u) << received.what();
                    EXPECT_EQ(received_code->code(), sent_code->code());
                } else {
                    EXPECT_STREQ(received.what(), sent.what());
                    EXPECT_EQ(received_code->code(), sent_code->code());
                }
            }
        }
    }
}

TEST(exception_transport, rpc_error_7_arrives_with_its_text) {
    try {
        // The client supplies the text for code 7, because the reply carries only the code and
        // category.
        std::rethrow_exception(rebuilt_from(reply_of([] { throw rpc_light::exception(7); })));
    } catch (const rpc_light::exception& e) {
        EXPECT_STREQ(e.what(), "Specified function not registered");
    }
}

TEST(exception_transport, unknown_or_malformed_wire_names_are_rpc_error_3) {
    // The payload is valid for common::application_exception, so only the type name decides the
    // outcome.
    const std::string application_payload = hex("44 18150000") + narrow("application") + narrow("abc");
    // Near misses such as a leading "::", a trailing comma, a leading space, a bare prefix, an
    // empty name or invalid UTF-8 are all rejected, so names must match exactly.
    const std::string names[] = {"nosuch", "exception", "", "::common::application_exception",
                                 "common::application_exception,", " std::exception", "std::exception,", "std::",
                                 "\xff\xfe not UTF-8"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rpc_code_of(rebuilt_from(status_3_carrying(narrow(name) + application_payload))), 3);
    }
    // Without the caller's deserializer the application type is unknown as well.
    binary_stream reply = status_3_carrying(narrow("common::application_exception") + application_payload);
    try {
        // With no thrower and no resolver, even a correctly named application_exception is
        // reported as an unknown type.
        rpc_light::details::check_response_status(reply, nullptr, nullptr);
        ADD_FAILURE();
    } catch (const rpc_light::exception& e) {
        EXPECT_EQ(e.code().value(), 3);
    }
}

TEST(exception_transport, unknown_or_mismatching_category_is_rpc_error_9) {
    // Each payload has either a category nobody resolves or a category that differs from the one
    // its type requires.
    const std::string rows[] = {
        narrow("common::application_exception") + hex("44 18150000") + narrow("nosuch") + narrow("abc"),
        narrow("common::application_exception") + hex("44 02000000") + narrow("win32") + narrow("abc"),
        narrow("win32::exception") + hex("44 02000000") + narrow("application") + narrow("abc"),
        narrow("rpc_light::exception") + hex("44 07000000") + narrow("application"),
        narrow("std::system_error") + hex("44 02000000") + narrow("Generic") + narrow("x"),
    };
    for (const auto& payload : rows) {
        SCOPED_TRACE(payload);
        test_support::log_capture capture;
        EXPECT_EQ(rpc_code_of(rebuilt_from(status_3_carrying(payload))), 9);
        EXPECT_TRUE(capture.contains(L"Can't deserialize error code"));
    }
}

TEST(exception_transport, the_log_names_serialized_and_rebuilt_types) {
    test_support::log_capture capture;
    // Throwing an unregistered type logs both the serialization and the fact that the type was not
    // found in the list, and the client then logs the fallback name it used to rebuild it.
    const auto reply = reply_of([] { throw custom_error("x"); });
    EXPECT_TRUE(capture.contains(L"Serializing exception "));
    EXPECT_TRUE(capture.contains(L"was not found in exceptions list"));
    rebuilt_from(reply);
    EXPECT_TRUE(capture.contains(L"Deserializing exception: std::exception"));
}

}  // namespace
