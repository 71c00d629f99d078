/*
 * Checks the error categories of error_lib and win32: their names, the message forms for codes
 * with and without a known text, which codes compare equal to which conditions, how errno values
 * become win32 numbers and last-error state, and how application_exception and win32::exception
 * build their what() texts. Some tests set process-wide state (the last error, the localized
 * message provider) and read it back within the same test, so the order of calls inside those
 * tests matters.
 */
#include <cerrno>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/error_texts.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"

namespace {

using common::application_exception;
using common::make_application_error_code;

// An application code falls back to a generic text naming its number and category; a win32 code
// without a table entry shows decimal then lower-case hex (99999 is 0x1869f), while a com value
// with no text shows only the hex form in parentheses.
TEST(categories, names_and_number_forms) {
    EXPECT_STREQ(common::get_application_category().name(), "application");
    EXPECT_STREQ(win32::get_win32_category().name(), "win32");
    EXPECT_STREQ(win32::get_com_category().name(), "com");

    EXPECT_EQ(make_application_error_code(5003).message(), "internal error code: 5003 [category: application]");
    EXPECT_EQ(win32::make_error_code(99999).message(), "Code: 99999(0x1869f)");
    EXPECT_EQ(std::error_code(0x12345, win32::get_com_category()).message(), "Code: (0x12345)");
}

TEST(categories, errno_without_win32_number_reads_as_system_text) {
    // ELOOP has no win32 counterpart, so errno_to_win32 returns it tagged with
    // unmapped_errno_flag; the win32 category reads such a value as the system's errno
    // description, which is why the check looks for words of that description.
    const auto code = win32::errno_to_win32(ELOOP);
    EXPECT_EQ(code, win32::unmapped_errno_flag | ELOOP);
    const std::string text = win32::make_error_code(static_cast<int>(code)).message();
    EXPECT_NE(text.find("symbolic links"), std::string::npos) << text;
}

TEST(categories, equivalence_rules) {
    const auto& app = common::get_application_category();
    const auto& w32 = win32::get_win32_category();
    struct row {
        std::error_code code;
        const std::error_category& condition_category;
        int condition;
        bool expected;
    };
    // Success reads the same across categories: code 0 of either category equals application
    // condition 5000, and application 5000 equals win32 condition 0. Win32 2 and 3 match win32
    // condition 1, while 5 and application 2 do not.
    const row rows[] = {
        {make_application_error_code(0), app, 5000, true},
        {win32::make_error_code(0), app, 5000, true},
        {make_application_error_code(1), app, 5000, false},
        {win32::make_error_code(3), w32, 1, true},
        {win32::make_error_code(2), w32, 1, true},
        {make_application_error_code(2), w32, 1, false},
        {win32::make_error_code(5), w32, 0, false},
        {win32::make_error_code(5), w32, 1, false},
        {win32::make_error_code(0), w32, 0, true},
        {make_application_error_code(5000), w32, 0, true},
        {win32::make_error_code(0), w32, 7, false},
    };
    for (const auto& r : rows) {
        // The streamed names and numbers identify the failing row, since rows carry no label of
        // their own.
        EXPECT_EQ(r.code == std::error_condition(r.condition, r.condition_category), r.expected)
            << r.code.category().name() << " " << r.code.value() << " vs " << r.condition_category.name() << " "
            << r.condition;
    }
}

TEST(errno_table, maps_to_the_win32_numbers_callers_test) {
    struct row {
        int error_number;
        win32::errno_context context;
        std::uint32_t expected;
    };
    using ctx = win32::errno_context;
    // The context changes the result for one errno: EEXIST gives 80 for a file but 183 for a
    // directory or an event, and EPIPE gives 109 except 232 for a pipe write; errno 0 maps to 0.
    const row rows[] = {
        {ENOENT, ctx::file, 2},      {ENOTDIR, ctx::file, 3},       {EMFILE, ctx::file, 4},
        {EACCES, ctx::file, 5},      {EPERM, ctx::file, 5},         {EBADF, ctx::file, 6},
        {ENOMEM, ctx::file, 8},      {EXDEV, ctx::file, 17},        {EINVAL, ctx::file, 87},
        {ENOSPC, ctx::file, 112},    {ENOTEMPTY, ctx::file, 145},   {EBUSY, ctx::file, 170},
        {ENAMETOOLONG, ctx::file, 206}, {ETIMEDOUT, ctx::file, 1460}, {EEXIST, ctx::file, 80},
        {EEXIST, ctx::directory, 183},  {EEXIST, ctx::event, 183},    {EPIPE, ctx::file, 109},
        {EPIPE, ctx::pipe_write, 232},  {0, ctx::file, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(win32::errno_to_win32(r.error_number, r.context), r.expected) << r.error_number;
    }
    // set_last_error_from_errno both returns the mapped number and stores it as the last error,
    // which the next two checks read back, so they must follow it directly.
    EXPECT_EQ(win32::set_last_error_from_errno(ENOENT), 2u);
    EXPECT_EQ(win32::get_last_error(), 2u);
    EXPECT_EQ(win32::make_last_error_code(), win32::make_error_code(2));
}

TEST(application_exception, texts_by_category) {
    // what() prefers the application text, while the base-class call shows the system_error
    // message still holds the generic form.
    const application_exception app(make_application_error_code(5003));
    EXPECT_EQ(app.text(), "Invalid result code.");
    EXPECT_STREQ(app.what(), "Invalid result code.");
    EXPECT_STREQ(app.std::system_error::what(), "internal error code: 5003 [category: application]");

    // A win32 code has no application text, so text() is empty and what() falls back to the
    // category message; wide_message gives the same characters widened.
    const application_exception other(win32::make_error_code(99999));
    EXPECT_TRUE(other.text().empty());
    EXPECT_STREQ(other.what(), "Code: 99999(0x1869f)");
    EXPECT_EQ(other.wide_message(), L"Code: 99999(0x1869f)");

    // A given text replaces the looked-up one; no_text_lookup skips the lookup, so text() stays
    // empty even for a code that has a text.
    const application_exception given(make_application_error_code(5372), std::string("Unexpected HTTP status: 404"));
    EXPECT_STREQ(given.what(), "Unexpected HTTP status: 404");

    const application_exception bare(make_application_error_code(5003), common::no_text_lookup);
    EXPECT_TRUE(bare.text().empty());

    // A copy keeps both the message and the code.
    const application_exception copy = given;
    EXPECT_STREQ(copy.what(), given.what());
    EXPECT_EQ(copy.code(), given.code());
}

TEST(win32_exception, english_forms_name_the_function_and_the_error) {
    // The constructor taking only a function name reads the current last error, so the last error
    // has to be set before it runs.
    win32::set_last_error(2);
    const win32::exception named("CreateFileW");
    const std::string m = "The system cannot find the file specified. Code: 2 (0x2)";
    EXPECT_EQ(win32::make_error_code(2).message(), m);
    EXPECT_EQ(std::string(named.what()), "The function 'CreateFileW' failed: '" + m + "'");
    EXPECT_EQ(named.code(), win32::make_error_code(2));
    EXPECT_TRUE(named.text().empty());
    EXPECT_EQ(named.wide_message(), string_conversion::utf8_to_wide(named.what()));

    // A null name leaves the function out and uses a generic lead-in around the same message.
    const win32::exception unnamed(nullptr);
    EXPECT_EQ(std::string(unnamed.what()), "Error with function execution: '" + m + "'");

    // A wide function name gives the same form as a narrow one.
    const win32::exception wide_name(win32::make_error_code(5), std::wstring(L"MoveFileEx"));
    EXPECT_EQ(std::string(wide_name.what()),
              "The function 'MoveFileEx' failed: '" + win32::make_error_code(5).message() + "'");
}

// A text for an administrator ends in words: what failed, then the cause without its number; a
// refusal that says why keeps its sentence alone, with the code still carried.
TEST(win32_exception, a_cause_and_a_refusal_end_in_words) {
    // The first three causes are table or errno texts with their trailing number cut off; the last
    // row has no text, so the bare number form is kept whole.
    const struct {
        int code;
        std::string cause;
    } rows[] = {
        {5, "Access is denied."},
        {2, "The system cannot find the file specified."},
        {static_cast<int>(win32::unmapped_errno_flag | ELOOP), "Too many levels of symbolic links."},
        {99999, "Code: 99999(0x1869f)"},  // nothing but the number: kept
    };
    for (const auto& row : rows) {
        EXPECT_EQ(win32::cause_text(win32::make_error_code(row.code)), row.cause) << row.code;
        const win32::exception about = win32::exception_about(win32::make_error_code(row.code), "Could not open x");
        EXPECT_EQ(std::string(about.what()), "Could not open x: " + row.cause);
        EXPECT_EQ(about.code(), win32::make_error_code(row.code));
    }
    // refusal keeps the given sentence alone with no cause appended, yet code() still gives the
    // error.
    const win32::exception refused = win32::refusal(win32::make_error_code(5), "Refusing x: its parent may be written");
    EXPECT_EQ(std::string(refused.what()), "Refusing x: its parent may be written");
    EXPECT_EQ(refused.code(), win32::make_error_code(5));
}

// A catalogue that knows only the two texts of win32::exception and the win32 code 5.
std::wstring fake_catalogue(std::uint32_t id, const std::vector<std::wstring>& args) {
    // Each argument is wrapped in angle brackets so the test can see which argument landed where;
    // any other request throws, signalling no localized text.
    if (id == 0x43000BBE && args.size() == 2) return L"<" + args[0] + L"> <" + args[1] + L">";
    if (id == 5 && args.empty()) return L"Zugriff verweigert";
    throw std::runtime_error("no text");
}

TEST(win32_exception, localized_texts_come_first) {
    // The provider is process-wide: the texts are built while it is set and it is reset before any
    // check, so the expectations read texts fixed at construction and later tests never see the
    // fake catalogue.
    error_lib::set_localized_message_provider(&fake_catalogue);
    const std::string access = win32::make_error_code(5).message();
    const win32::exception e(win32::make_error_code(5), std::string("CreateFileW"));
    const win32::exception unnamed(win32::make_error_code(5), std::string());
    error_lib::set_localized_message_provider(nullptr);

    EXPECT_EQ(access, "Zugriff verweigert");
    EXPECT_STREQ(e.what(), "<CreateFileW> <Zugriff verweigert>");
    // With an empty function name the two-argument localized form is not used; the built-in
    // lead-in wraps the localized cause instead.
    EXPECT_STREQ(unnamed.what(), "Error with function execution: 'Zugriff verweigert'");
}

}  // namespace
