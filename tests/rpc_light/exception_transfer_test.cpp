/*
 * Tests how exceptions and error codes are written to a binary_stream and read back. The sender
 * writes the type name, the error code with its category name, and the text. The receiver reads
 * the type name first and then calls the type's deserialize with a resolver that maps category
 * names to error codes. Standard and rpc_light categories are resolved without a resolver. An
 * unknown category, or one that does not match the type, becomes rpc_light error 9, and the reason
 * is logged.
 */
#include <functional>
#include <ios>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "error_lib/rpc_light_error.h"
#include "error_lib/win32_error.h"
#include "diag_core/exception_transfer.h"
#include "rpc_light/wire_bytes.h"
#include "support/log_capture.h"

using common::app_error;

namespace {

using serialization::binary_stream;
using test_support::hex;
using test_support::hex_of;

// A resolver that accepts only the category "application" and rebuilds the code from its value.
// Returning false lets the deserializer report the category as unknown.
bool knows_application(int value, const std::string& name, std::error_code& code) {
    if (name != "application") return false;
    code = common::make_application_error_code(value);
    return true;
}

// Resolves "win32" first and otherwise falls back to knows_application.
bool knows_application_and_win32(int value, const std::string& name, std::error_code& code) {
    if (name == "win32") {
        code = win32::make_error_code(value);
        return true;
    }
    return knows_application(value, name, code);
}

// Reads past the type name, as the receiver does before it picks the deserializer.
std::string read_type_name(binary_stream& stream) {
    std::string name;
    stream.read(name);
    return name;
}

// Pins the exact bytes of the type name, code, category name and text, then reads them back from
// the same stream.
TEST(exception_transfer, application_exception_round_trips_byte_exact) {
    const common::application_exception sent(common::make_error_code(app_error::update_service_not_initialized),
                                             std::string("abc"));
    binary_stream stream;
    sent.serialize(stream, "common::application_exception");
    EXPECT_EQ(hex_of(stream), hex("c1 1d00000000000000") + test_support::hex_text("common::application_exception") +
                                  hex("44 18150000 c1 0b00000000000000") + test_support::hex_text("application") +
                                  hex("c1 0300000000000000 616263"));

    // The stream is read from its start, so the type name must be consumed before deserialize sees
    // the code.
    EXPECT_EQ(read_type_name(stream), "common::application_exception");
    const auto received = common::application_exception::deserialize(stream, &knows_application);
    EXPECT_EQ(received.code(), sent.code());
    EXPECT_STREQ(received.what(), "abc");
    EXPECT_EQ(received.text(), "abc");
}

TEST(exception_transfer, win32_exception_carries_its_finished_text) {
    const win32::exception sent(win32::make_error_code(2), std::string("CreateFileW"));
    binary_stream stream;
    sent.serialize(stream, "win32::exception");
    EXPECT_EQ(read_type_name(stream), "win32::exception");
    const auto received = win32::exception::deserialize(stream, &knows_application_and_win32);
    EXPECT_EQ(received.code(), sent.code());
    EXPECT_EQ(&received.code().category(), &win32::get_win32_category());
    // The received text equals the sender's full what(), which already contains the call name
    // checked below.
    EXPECT_STREQ(received.what(), sent.what());
    EXPECT_NE(std::string(received.what()).find("CreateFileW"), std::string::npos);
}

// With a null resolver, the generic, iostream, system and rpc_light categories are still found by
// their names.
TEST(exception_transfer, standard_categories_resolve_by_exact_name) {
    const std::error_code codes[] = {std::make_error_code(std::errc::permission_denied),
                                     std::make_error_code(std::io_errc::stream),
                                     std::error_code(5, std::system_category()), rpc_light::make_error_code(7)};
    for (const auto& code : codes) {
        binary_stream stream;
        serialization::write_error_code(stream, code);
        // The category name is printed on failure to show which code did not round trip.
        EXPECT_EQ(rpc_light::details::deserialize_error_code(stream, nullptr), code) << code.category().name();
    }
}

TEST(exception_transfer, unknown_or_mismatching_category_is_rpc_error_9_with_the_logged_detail) {
    struct row {
        const char* name;
        std::function<void(binary_stream&)> write;
        std::function<void(binary_stream&)> read;
        const wchar_t* detail;
    };
    // Writes a code followed by a text, the layout the deserializers expect.
    const auto write_code = [](std::error_code code) {
        return [code](binary_stream& s) {
            serialization::write_error_code(s, code);
            s.write("text");
        };
    };
    // The first row writes a raw value and an unknown category name by hand. The last two rows use
    // a category the resolver knows but that differs from the one the type requires, and the
    // logged detail quotes both names.
    const row rows[] = {
        {"unknown category", [](binary_stream& s) { s.write(std::int32_t{12}), s.write("nosuch"), s.write("t"); },
         [](binary_stream& s) { common::application_exception::deserialize(s, &knows_application); },
         L"Can't deserialize error code 12 from the category nosuch"},
        {"win32 unknown to the resolver", write_code(win32::make_error_code(5)),
         [](binary_stream& s) { win32::exception::deserialize(s, &knows_application); },
         L"Can't deserialize error code 5 from the category win32"},
        {"application code rebuilt as win32",
         write_code(common::make_error_code(app_error::update_service_not_initialized)),
         [](binary_stream& s) { win32::exception::deserialize(s, &knows_application_and_win32); },
         L"Can't deserialize error code: no equal categories: 'application' != 'win32'"},
        {"system code rebuilt as application", write_code(std::error_code(2, std::system_category())),
         [](binary_stream& s) { common::application_exception::deserialize(s, &knows_application); },
         L"Can't deserialize error code: no equal categories: 'system' != 'application'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        binary_stream stream;
        r.write(stream);
        // The capture starts after writing, so only messages from the read side are checked.
        test_support::log_capture capture;
        try {
            r.read(stream);
            ADD_FAILURE() << "no error";
        } catch (const rpc_light::exception& e) {
            // Only rpc_light::exception is caught. Any other type escapes and fails the test, and
            // returning normally hits ADD_FAILURE.
            EXPECT_EQ(e.code(), rpc_light::make_error_code(9));
        }
        EXPECT_TRUE(capture.contains(r.detail));
    }
}

// serialize_std_exception writes the type name and then what(). serialize_system_error adds the
// error code between the two. All string fields are read back with read_type_name, and the final
// check shows nothing else was written.
TEST(exception_transfer, standard_payloads) {
    binary_stream stream;
    rpc_light::details::serialize_std_exception(stream, "std::out_of_range", std::out_of_range("far"));
    rpc_light::details::serialize_system_error(stream, "std::system_error",
                                               std::system_error(std::error_code(2, std::system_category()), "open"));
    EXPECT_EQ(read_type_name(stream), "std::out_of_range");
    EXPECT_EQ(read_type_name(stream), "far");
    EXPECT_EQ(read_type_name(stream), "std::system_error");
    EXPECT_EQ(rpc_light::details::deserialize_error_code(stream, nullptr), std::error_code(2, std::system_category()));
    EXPECT_EQ(read_type_name(stream), std::system_error(std::error_code(2, std::system_category()), "open").what());
    EXPECT_EQ(stream.remaining(), 0u);
}

}  // namespace
