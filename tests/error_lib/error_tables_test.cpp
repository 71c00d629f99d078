/*
 * Checks the built-in error text tables and the functions that read them: the application table's
 * exact code list, sample raw texts, the rpc_light table, the order and code suffixes of the win32
 * and com tables, argument insertion into application texts, the replacement thrown for codes
 * without a text, and how message ids are built and logged. A log_capture collects the lines
 * written while it lives, so tests that inspect EXCEPTION or debug lines create one before the
 * calls and clear it between parts.
 */
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "error_lib/error_texts.h"
#include "error_lib/generated/generated_error_codes.h"
#include "error_lib/generated/generated_rpc_error_codes.h"
#include "error_lib/message_format.h"
#include "error_lib/message_id.h"
#include "error_lib/rpc_light_error.h"
#include "error_lib/win32_error.h"
#include "support/log_capture.h"

namespace {

using error_lib::error_text_entry;
using testing::HasSubstr;

// Keeps only the codes, in table order, so a whole table compares with one expected vector and a
// mismatch shows where order or membership differs.
std::vector<std::uint32_t> codes_of(std::span<const error_text_entry> table) {
    std::vector<std::uint32_t> codes;
    for (const auto& e : table) codes.push_back(e.code);
    return codes;
}

TEST(error_tables, application_table_holds_every_listed_code_once_in_order) {
    const auto table = error_lib::details::application_error_table();
    // 636 follows from the ranges below: 662 codes from 5000 to 5661 plus 45 from 20000 to 20044
    // make 707, less 71 absent codes (14 listed, 4 from 5484 to 5487, 53 from 5547 to 5599).
    EXPECT_EQ(table.size(), 636u);
    // The codes without an entry; every other code of the two ranges has one.
    std::set<std::uint32_t> absent = {5107, 5109, 5111, 5317, 5318, 5321, 5322, 5323, 5342, 5378, 5394, 5510, 20008, 20009};
    for (std::uint32_t c = 5484; c <= 5487; ++c) absent.insert(c);
    for (std::uint32_t c = 5547; c <= 5599; ++c) absent.insert(c);
    std::vector<std::uint32_t> expected;
    // Building the expected list in ascending order makes the comparison also check that the table
    // is sorted by code with no duplicates.
    for (std::uint32_t c = 5000; c <= 5661; ++c) {
        if (!absent.count(c)) expected.push_back(c);
    }
    for (std::uint32_t c = 20000; c <= 20044; ++c) {
        if (!absent.count(c)) expected.push_back(c);
    }
    EXPECT_EQ(codes_of(table), expected);
}

TEST(error_tables, sample_texts_are_exact) {
    // The stored texts keep their insertion marks and escapes such as %1 and %n unexpanded;
    // find_application_text returns the raw string.
    const error_text_entry rows[] = {
        {5000, "The operation was completed successfully."},
        {5003, "Invalid result code."},
        {5172, "Invalid argument file_name was passed to the does_path_contain_reparse_points function."},
        {5372, "Unexpected HTTP status: %1"},
        {5546, "Error checking digital signature of file '%1'."},
        {5606, "Cannot find ZIZA SDK file (ziza_api.dll)."},
        {5624, "The function '%2' failed with error '%1'."},
        {5651, "Update package was designed for other component.%n"},
        {5661, "Error setting the required confidential level setting to the service folder of on-access scanner. "
               "Reason: %1."},
        {20000, "Not enough parameters."},
        {20044, "Iexpress error"},
    };
    for (const auto& r : rows) {
        const char* text = error_lib::details::find_application_text(r.code);
        // ASSERT ends the test on a missing entry, so STREQ never reads a null pointer.
        ASSERT_NE(text, nullptr) << r.code;
        EXPECT_STREQ(text, r.text) << r.code;
    }
}

TEST(error_tables, rpc_light_table_is_whole) {
    // The codes run from 1 with no gap, so entry i holds code i + 1 and texts[i] lists the texts
    // in that order.
    const char* const texts[] = {"Invalid RPC-code error",
                                 "Serialization failed",
                                 "Deserialization failed",
                                 "An unexpected exception was thrown on the server side",
                                 "Function name not specified",
                                 "Specified function already registered",
                                 "Specified function not registered",
                                 "Unknown response type",
                                 "Deserialization error code failed"};
    const auto table = rpc_light::details::rpc_error_table();
    ASSERT_EQ(table.size(), 9u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].code, i + 1);
        EXPECT_STREQ(table[i].text, texts[i]);
    }
}

// Win32 entries must rise strictly by code, hold no insertion marks and end with their code in
// decimal and hex; com entries must be unique, in any order, and end with the eight-digit hex
// code.
TEST(error_tables, win32_and_com_texts_carry_their_own_code) {
    std::uint32_t previous = 0;
    bool first = true;
    for (const auto& e : error_lib::details::win32_error_table()) {
        // The first entry has nothing before it, so the rising check starts from the second.
        EXPECT_TRUE(first || e.code > previous) << e.code;
        first = false;
        previous = e.code;
        const std::string text = e.text;
        EXPECT_EQ(text.find('%'), std::string::npos) << text;
        char suffix[48];
        // For code 34 the suffix is " Code: 34 (0x22)", as in the rows below; hex digits are upper
        // case.
        std::snprintf(suffix, sizeof suffix, " Code: %u (0x%X)", e.code, e.code);
        EXPECT_TRUE(text.ends_with(suffix)) << text;
    }
    std::set<std::uint32_t> seen;
    for (const auto& e : error_lib::details::com_error_table()) {
        EXPECT_TRUE(seen.insert(e.code).second) << std::hex << e.code;
        char suffix[32];
        // %08X pads to eight upper-case hex digits, as in ". Code: 0x80004005".
        std::snprintf(suffix, sizeof suffix, ". Code: 0x%08X", e.code);
        EXPECT_TRUE(std::string(e.text).ends_with(suffix)) << e.text;
    }
    EXPECT_EQ(error_lib::details::com_error_table().front().code, 0x8000FFFFu);

    const error_text_entry win32_rows[] = {
        {0, "The operation completed successfully. Code: 0 (0x0)"},
        {2, "The system cannot find the file specified. Code: 2 (0x2)"},
        {5, "Access is denied. Code: 5 (0x5)"},
        {34, "The wrong diskette is in the drive. Code: 34 (0x22)"},
        {182, "The operating system cannot run function. Code: 182 (0xB6)"},
        {193, "Application is not a valid Win32 application. Code: 193 (0xC1)"},
        {15841, "This API cannot be used in the context of the caller's application type. Code: 15841 (0x3DE1)"},
    };
    for (const auto& r : win32_rows) EXPECT_STREQ(error_lib::details::find_win32_text(r.code), r.text);
    // Unlike win32 texts, a com text may keep a mark, as 0x80030002 keeps %1; find_com_text
    // returns it unexpanded.
    const error_text_entry com_rows[] = {
        {0x8000FFFF, "Catastrophic failure. Code: 0x8000FFFF"},
        {0x80004005, "Unspecified error. Code: 0x80004005"},
        {0x80070005, "General access denied error. Code: 0x80070005"},
        {0x80030002, "%1 could not be found. Code: 0x80030002"},
        {0xC05CFF0A,
         "The requested operation cannot be performed on the virtual disk as it is currently used in shared mode. "
         "Code: 0xC05CFF0A"},
    };
    for (const auto& r : com_rows) EXPECT_STREQ(error_lib::details::find_com_text(r.code), r.text);
}

TEST(error_texts, application_codes_without_a_catalogue) {
    // Marks are filled from the wide arguments by number, not position: for 5624 the first
    // argument fills %1, the error, and the second %2, the function, though %2 comes first in the
    // text.
    EXPECT_EQ(error_lib::get_application_error_text(5000, {}), "The operation was completed successfully.");
    EXPECT_EQ(error_lib::get_application_error_text(5372, {L"404"}), "Unexpected HTTP status: 404");
    EXPECT_EQ(error_lib::get_application_error_text(5624, {L"5", L"CreateFileW"}),
              "The function 'CreateFileW' failed with error '5'.");
    // The line break that closes a built-in text is dropped, as the catalogue's are.
    EXPECT_EQ(error_lib::get_application_error_text(5651, {}), "Update package was designed for other component.");
    // The expected text carries no value, so the given argument goes unused.
    EXPECT_EQ(error_lib::get_application_error_text(5656, {L"8.2"}),
              "The product version more then version of the update server.");

    const common::application_exception e(common::make_application_error_code(5003));
    EXPECT_STREQ(e.what(), "Invalid result code.");
    EXPECT_EQ(e.wide_message(), L"Invalid result code.");
}

TEST(error_texts, application_code_without_text_raises_5003) {
    test_support::log_capture capture;
    try {
        // 5107 is one of the codes with no entry; constructing the exception throws a replacement
        // with code 5003 and logs one EXCEPTION line naming 5107.
        common::application_exception e(common::make_application_error_code(5107));
        ADD_FAILURE() << "built " << e.what();
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code(), common::make_application_error_code(5003));
        EXPECT_STREQ(e.what(), "Invalid result code.");
    }
    const auto lines = capture.texts_starting_with(L"EXCEPTION");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith(L"EXCEPTION Invalid result code: 5107; Invalid result code.; "
                                              L"common::application_exception; file: "));
    // The details give the code as a 16-bit number, as the message id does.
    capture.clear();
    // Adding 65536 changes only the high bits; the call still throws application_exception and the
    // log shows 5107, not 70643.
    EXPECT_THROW(error_lib::get_application_error_text(0x10000 + 5107, {}), common::application_exception);
    EXPECT_THAT(capture.texts_starting_with(L"EXCEPTION").at(0), HasSubstr(L"Invalid result code: 5107;"));
}

TEST(error_texts, missing_or_surplus_arguments) {
    try {
        // A missing argument for the %1 of 5372 raises localization_exception with a fixed text.
        error_lib::get_application_error_text(5372, {});
        ADD_FAILURE();
    } catch (const localization::localization_exception& e) {
        EXPECT_STREQ(e.what(), "Insertions count mismatch");
    }
    // Fewer arguments than marks: the formatter must not read past them.
    EXPECT_THROW(error_lib::get_application_error_text(5654, {L"proxy", L"8080"}), std::runtime_error);
    // Surplus arguments are ignored.
    EXPECT_EQ(error_lib::get_application_error_text(5000, {L"x"}), "The operation was completed successfully.");
}

TEST(rpc_light_errors, category_texts_and_unknown_codes) {
    // rpc_light codes belong to their own category, whose message is the table text for the code.
    EXPECT_STREQ(rpc_light::get_category().name(), "rpc_light");
    EXPECT_EQ(&rpc_light::make_error_code(4).category(), &rpc_light::get_category());
    EXPECT_EQ(rpc_light::get_rpc_error_text(4, {}), "An unexpected exception was thrown on the server side");
    EXPECT_EQ(rpc_light::make_error_code(9).message(), "Deserialization error code failed");

    // rpc_light::exception has no separate text, yet what() gives the table text, also when
    // reached through the application_exception base.
    const rpc_light::exception e(3);
    EXPECT_EQ(e.code(), rpc_light::make_error_code(3));
    EXPECT_TRUE(e.text().empty());
    EXPECT_STREQ(e.what(), "Deserialization failed");
    const common::application_exception& base = e;
    EXPECT_STREQ(base.what(), "Deserialization failed");

    test_support::log_capture capture;
    // Code 10 lies past the nine-entry table; the failure comes as a plain application_exception
    // carrying rpc_light code 1, so the more derived catch placed first must not be reached.
    try {
        rpc_light::get_rpc_error_text(10, {});
        ADD_FAILURE();
    } catch (const rpc_light::exception&) {
        ADD_FAILURE() << "thrown as rpc_light::exception";
    } catch (const common::application_exception& unknown) {
        EXPECT_EQ(unknown.code(), rpc_light::make_error_code(1));
        EXPECT_TRUE(unknown.text().empty());
        EXPECT_STREQ(unknown.what(), "Invalid RPC-code error");
    }
    // The log still records the requested code 10.
    EXPECT_THAT(capture.texts_starting_with(L"EXCEPTION").at(0), HasSubstr(L"Invalid result code: 10;"));
}

TEST(categories, win32_and_com_messages_from_the_tables) {
    EXPECT_EQ(win32::make_error_code(193).message(), "Application is not a valid Win32 application. Code: 193 (0xC1)");
    // 16000 has no win32 entry, so the message falls back to decimal and lower-case hex, unlike
    // the upper-case hex stored in table texts.
    EXPECT_EQ(win32::make_error_code(16000).message(), "Code: 16000(0x3e80)");
    const auto com = [](std::uint32_t v) { return std::error_code(static_cast<int>(v), win32::get_com_category()); };
    EXPECT_EQ(com(0x80004005).message(), "Unspecified error. Code: 0x80004005");
    // The category gives the stored text unchanged, marks included.
    EXPECT_EQ(com(0x80030002).message(), "%1 could not be found. Code: 0x80030002");
}

TEST(message_ids, composition_and_debug_lines) {
    test_support::log_capture capture;
    // The facility goes in the high 16 bits and the code in the low 16: 0x300 shifted gives
    // 0x03000000, and 5003 is 0x138B, giving 0x0300138B.
    EXPECT_EQ(error_lib::make_message_id(0x300, 5003), 0x0300138Bu);
    EXPECT_EQ(error_lib::make_message_id(0x301, 9), 0x03010009u);
    EXPECT_EQ(error_lib::make_message_id(0x300, 0x7138B), 0x0300138Bu);  // only the low 16 bits
    EXPECT_EQ(error_lib::make_message_id(0x1300, 1), 0x03000001u);      // facility cut to 12 bits

    // From an error code, application codes get facility 0x300; win32 gets facility 0 and
    // rpc_light none, so both come back as the bare code.
    EXPECT_EQ(error_lib::make_message_id_from_error_code(common::make_application_error_code(5003)), 0x0300138Bu);
    EXPECT_EQ(error_lib::make_message_id_from_error_code(win32::make_error_code(2)), 2u);
    EXPECT_EQ(error_lib::make_message_id_from_error_code(rpc_light::make_error_code(3)), 3u);

    const auto lines = capture.texts_starting_with(L"make message_id: ");
    // Seven lines: four from the direct calls and three from the error-code forms; the third and
    // fourth go unchecked.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], L"make message_id: 0x0300138B [code: 5003] [facility: 0x0300]");
    EXPECT_EQ(lines[1], L"make message_id: 0x03010009 [code: 9] [facility: 0x0301]");
    EXPECT_EQ(lines[4], L"make message_id: 0x0300138B [err_code: 5003] [category: application] [facility: 0x0300]");
    EXPECT_EQ(lines[5], L"make message_id: 0x00000002 [err_code: 2] [category: win32] [facility: 0x0000]");
    EXPECT_EQ(lines[6], L"make message_id: 0x00000003 [err_code: 3] [category: rpc_light] [facility: <none>]");
}

}  // namespace
