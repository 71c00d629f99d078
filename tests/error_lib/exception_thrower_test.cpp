/*
 * Checks the ULVO_THROW macros, which write one EXCEPTION line at debug level before throwing,
 * built from optional detail pieces, the exception's what(), its type name and the throwing file
 * and line. exception_line_of runs a throwing callable under a fresh log_capture, swallows
 * whatever it throws and returns the single EXCEPTION line it expects to find.
 */
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "support/log_capture.h"

namespace {

using test_support::log_capture;

template <class F>
std::wstring exception_line_of(F&& throwing) {
    log_capture capture;
    try {
        throwing();
    } catch (...) {
    }
    const auto lines = capture.texts_starting_with(L"EXCEPTION");
    EXPECT_EQ(lines.size(), 1u);
    // An empty result when no line was logged lets the caller's comparison fail with a readable
    // value instead of indexing past the end.
    return lines.empty() ? std::wstring() : lines.front();
}

TEST(exception_thrower, line_forms) {
    const std::wstring file = L"tests/error_lib/exception_thrower_test.cpp";
    int line = 0;
    struct row {
        std::wstring what;
        bool with_details;
        std::wstring expected_prefix;
    };
    // An empty what() is left out of the line entirely rather than leaving an empty field between
    // separators.
    const row rows[] = {
        {L"boom", true, L"EXCEPTION path=/x 7; boom; std::runtime_error; file: "},
        {L"boom", false, L"EXCEPTION boom; std::runtime_error; file: "},
        {L"", true, L"EXCEPTION path=/x 7; std::runtime_error; file: "},
        {L"", false, L"EXCEPTION std::runtime_error; file: "},
    };
    for (const auto& r : rows) {
        const std::string what(r.what.begin(), r.what.end());
        const std::wstring text = exception_line_of([&] {
            if (r.with_details) {
                // Each line number is recorded one above its macro, so the expected text names the
                // macro's own line; in rows with details the first throw leaves the lambda and the
                // second is never reached.
                line = __LINE__ + 1;
                // Details of wide, narrow, character and integer types are written in order with
                // no separator added, giving "path=/x 7".
                ULVO_THROW(std::runtime_error(what), L"path=", "/x", L' ', 7);
            }
            line = __LINE__ + 1;
            ULVO_THROW(std::runtime_error(what));
        });
        EXPECT_EQ(text, r.expected_prefix + file + L"(" + std::to_wstring(line) + L")");
    }
}

TEST(exception_thrower, line_is_written_at_debug_before_the_throw) {
    log_capture capture;
    EXPECT_THROW(ULVO_THROW(std::invalid_argument("bad")), std::invalid_argument);
    const auto messages = capture.messages();
    // Exactly one message is captured, written before the exception leaves the macro, at level 1.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].level, 1);
}

TEST(exception_thrower, throws_a_copy_of_the_stated_type) {
    const std::runtime_error derived("sliced");
    try {
        // The thrown object is a std::exception copied from the runtime_error, so the derived part
        // is dropped and the runtime_error catch must not be reached; the log still shows the
        // original what() with the stated type's name.
        ULVO_THROW_AS(std::exception, derived);
    } catch (const std::runtime_error&) {
        ADD_FAILURE() << "caught as the derived type";
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(std::exception));
    }
    const std::wstring text = exception_line_of([&] { ULVO_THROW_AS(std::exception, derived); });
    EXPECT_THAT(text, testing::HasSubstr(L"sliced; std::exception; file: "));
}

TEST(exception_thrower, application_exception_keeps_code_and_text_and_type_name) {
    const auto code = common::make_application_error_code(5003);
    try {
        ULVO_THROW(common::application_exception(code, std::string("Invalid result code.")), L"Invalid result code: ", 5107);
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_STREQ(e.what(), "Invalid result code.");
    }
    const std::wstring text = exception_line_of([&] {
        ULVO_THROW(common::application_exception(code, std::string("Invalid result code.")), L"Invalid result code: ", 5107);
    });
    EXPECT_THAT(text, testing::StartsWith(
                          L"EXCEPTION Invalid result code: 5107; Invalid result code.; common::application_exception; file: "));
}

TEST(exception_thrower, what_that_is_not_utf8_raises_range_error) {
    log_capture capture;
    // The what() text cannot be read as UTF-8 for the wide log line, so range_error is thrown
    // instead and no EXCEPTION line is written.
    EXPECT_THROW(ULVO_THROW(std::runtime_error("\xff\xfe")), std::range_error);
    EXPECT_TRUE(capture.texts_starting_with(L"EXCEPTION").empty());
}

}  // namespace
