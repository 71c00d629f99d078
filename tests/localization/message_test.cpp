/*
 * Tests how localized messages are looked up and formatted: catalogue entries written by a fixture
 * are found in the product language before English, system error codes fall back to the system's
 * texts, and failures surface as exceptions with fixed messages. Each test builds a fresh
 * catalogue_fixture and writes message entries into it before calling the localization functions,
 * so lookups see only that test's texts. install_message_provider routes the error library's texts
 * through the catalogue, and product_language swaps the global language id for the length of a
 * scope.
 */
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue_fixture.h"
#include "error_lib/application_exception.h"
#include "error_lib/error_texts.h"
#include "error_lib/last_error.h"
#include "error_lib/rpc_light_error.h"
#include "error_lib/win32_error.h"
#include "localization/message.h"
#include "support/log_capture.h"

namespace {

using localization::get_message;
using localization::localization_exception;
using test_support::message;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;

// Scoped override of the global product_language_id: the constructor keeps the id that exchange
// replaced, and the destructor puts it back, so a later test starts from the same language even
// when an expectation here fails.
class product_language {
public:
    explicit product_language(localization::language_id id) : saved_(localization::product_language_id.exchange(id)) {}
    ~product_language() { localization::product_language_id = saved_; }

private:
    localization::language_id saved_;
};

// UTF-8 bytes of a ru-RU catalogue text with one insertion %1; the expected wide strings below
// must match it once the argument is inserted.
const char* const russian_hello = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 %1";

TEST(get_message, product_language_first_then_english) {
    test_support::catalogue_fixture fixture;
    // 0x42000002 has only an en-US text, so it exercises the English fallback under a Russian
    // product language; 0x42000003 has both, so its ru-RU text must win.
    fixture.write(message("0x42000002", "en-US", "Hello %1 \n") + message("0x42000003", "en-US", "Hello %1") +
                  message("0x42000003", "ru-RU", russian_hello));
    const product_language russian(0x419);
    EXPECT_EQ(get_message({L"x"}, 0x42000002), L"Hello x");  // trailing white space trimmed
    EXPECT_EQ(get_message({L"x"}, 0x42000003), L"\u041f\u0440\u0438\u0432\u0435\u0442 x");
    // The narrow argument is taken as UTF-8: its two bytes come back as a single wide character in
    // the result.
    EXPECT_EQ(localization::get_message_with_args(0x42000003, "\xc3\xa9", 5), L"\u041f\u0440\u0438\u0432\u0435\u0442 \u00e9");
}

TEST(get_message, what_has_no_text_throws) {
    test_support::catalogue_fixture fixture;
    fixture.write(message("0x42000002", "en-US", "Hello %1"));
    test_support::log_capture capture;
    // No entry has id 0x42000009, so the formatting call fails and a runtime_error is thrown; the
    // logged line records the message id and the language ids that were tried.
    EXPECT_THAT([] { get_message(0x42000009); }, ThrowsMessage<std::runtime_error>(StrEq("FormatMessageW failed")));
    EXPECT_THAT(capture.texts_starting_with(L"EXCEPTION").at(0),
                HasSubstr(L"[message_id: 0x42000009] [languages_ids: 0x00000409]; FormatMessageW failed;"));
    // The text of 0x42000002 uses %1 but no arguments are given, so a localization_exception is
    // raised rather than a text with an unfilled insertion.
    EXPECT_THAT([] { get_message(0x42000002); },
                ThrowsMessage<localization_exception>(StrEq("Insertions count mismatch")));
}

TEST(get_message, catalogue_ids_need_the_catalogue_system_ids_do_not) {
    test_support::catalogue_fixture fixture;  // no file written
    // With no catalogue file, an id such as 0x42000001 fails to load the library, while small
    // codes such as 2 and 5 still get system texts ending in ' Code: n (0xn)'.
    EXPECT_THAT([] { get_message(0x42000001); },
                ThrowsMessage<localization_exception>(StrEq("Failed to load localization library")));
    EXPECT_EQ(get_message(2), L"The system cannot find the file specified. Code: 2 (0x2)");
    // errno_to_win32 maps a POSIX errno into the same code space so its system text can be found;
    // only the start is checked because the code suffix depends on the mapped value.
    const auto loop = win32::errno_to_win32(ELOOP);
    EXPECT_THAT(get_message(loop), testing::StartsWith(L"Too many levels of symbolic links. Code: "));
    // Code 16000 has no system text, so the lookup throws.
    EXPECT_THROW(get_message(16000), std::runtime_error);
    // get_last_error_message reads the code stored by set_last_error, so these two calls must stay
    // in this order.
    win32::set_last_error(5);
    EXPECT_EQ(localization::get_last_error_message(), L"Access is denied. Code: 5 (0x5)");
}

TEST(format_message, sources) {
    using kind = localization::details::source_kind;
    using localization::details::format_message;
    test_support::catalogue_fixture fixture;
    // The catalogue has its own text for code 2 but none for 5, so kind::both can show both
    // outcomes: catalogue first, system text after.
    fixture.write(message("0x2", "en-US", "Catalogue text for 2.\n") + message("0x42000002", "en-US", "Only here"));
    const auto catalogue = localization::get_instance_hmodule();
    EXPECT_EQ(format_message(kind::both, 2, catalogue.get(), {}), L"Catalogue text for 2.");
    EXPECT_EQ(format_message(kind::both, 5, catalogue.get(), {}), L"Access is denied. Code: 5 (0x5)");
    // kind::system ignores the catalogue even though it holds a text for code 2.
    EXPECT_EQ(format_message(kind::system, 2, catalogue.get(), {}), L"The system cannot find the file specified. Code: 2 (0x2)");
    // A catalogue-only id has no system text, so kind::system throws even with a null module.
    EXPECT_THROW(format_message(kind::system, 0x42000002, nullptr, {}), std::runtime_error);
    // kind::library requires a module; a null one is refused with this message.
    EXPECT_THAT([] { format_message(kind::library, 2, nullptr, {}); },
                ThrowsMessage<std::runtime_error>(StrEq("Not found resource library")));
    // A value cast into source_kind that format_message does not accept is rejected with
    // invalid_argument.
    EXPECT_THAT([&] { format_message(static_cast<kind>(3), 2, catalogue.get(), {}); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid flag for FormatMessage.")));
}

// A module's own text first, the system's after it, the arguments inserted.
TEST(get_module_message, module_then_system) {
    test_support::catalogue_fixture fixture;
    fixture.write(message("0x2", "en-US", "Module text for %1.\n"));
    const auto module = localization::get_instance_hmodule();
    EXPECT_EQ(localization::get_module_message(2, module.get(), {L"x"}), L"Module text for x.");
    EXPECT_EQ(localization::get_module_message(5, module.get(), {}), L"Access is denied. Code: 5 (0x5)");
    // A null module throws even though code 5 has a system text, so the module is required here,
    // not optional.
    EXPECT_THAT([] { localization::get_module_message(5, nullptr, {}); },
                ThrowsMessage<std::runtime_error>(StrEq("Not found resource library")));
}

TEST(message_provider, error_texts_come_from_the_catalogue_first) {
    test_support::catalogue_fixture fixture;
    // Entries chosen so each text source can be told apart: a ru-RU entry that is found only
    // because the product language is set below, and en-US entries marked '(catalogue)'.
    fixture.write(message("0x0300138B", "ru-RU", "\xd0\x9a\xd0\xbe\xd0\xb4") +
                  message("0x030014FC", "en-US", "HTTP status %1 (catalogue)") +
                  message("0x03010004", "en-US", "Server side exception (catalogue)") +
                  message("0x42000001", "en-US", "test"));
    // The provider must be installed before the exceptions below are built for their texts to come
    // from the catalogue.
    localization::install_message_provider();
    const product_language russian(0x419);

    // Application code 5003 is looked up under catalogue id 0x0300138B: 5003 is 0x138B, and
    // likewise 5372 is 0x14FC for the HTTP entry.
    EXPECT_STREQ(common::application_exception(common::make_application_error_code(5003)).what(), "\xd0\x9a\xd0\xbe\xd0\xb4");
    // The insertion L"404" fills %1 of the catalogue text.
    const common::application_exception http(common::make_application_error_code(5372), {L"404"});
    EXPECT_STREQ(http.what(), "HTTP status 404 (catalogue)");
    // rpc_light code 4 is found under catalogue id 0x03010004.
    EXPECT_EQ(rpc_light::make_error_code(4).message(), "Server side exception (catalogue)");

    // A code the catalogue lacks: the built-in text. Most codes have none there, so the miss is
    // no exception in the log.
    test_support::log_capture capture;
    EXPECT_STREQ(common::application_exception(common::make_application_error_code(5000)).what(),
                 "The operation was completed successfully.");
    EXPECT_THAT(capture.texts_starting_with(L"EXCEPTION"), IsEmpty());
    // A code's text on its own: the catalogue's, else the built-in one; none where only the
    // insertions of an exception complete it, nor for an unknown code.
    EXPECT_EQ(error_lib::find_application_code_text(5003), "\xd0\x9a\xd0\xbe\xd0\xb4");
    EXPECT_EQ(error_lib::find_application_code_text(5000), "The operation was completed successfully.");
    EXPECT_EQ(error_lib::find_application_code_text(5372), std::nullopt);
    EXPECT_EQ(error_lib::find_application_code_text(5107), std::nullopt);
    // An unknown code still raises 5003, whose own text is found.
    EXPECT_THAT([] { common::application_exception(common::make_application_error_code(5107)); },
                ThrowsMessage<common::application_exception>(StrEq("\xd0\x9a\xd0\xbe\xd0\xb4")));
}

TEST(message_provider, a_catalogue_that_cannot_load_leaves_the_built_in_texts) {
    // The fixture writes no file, so the catalogue cannot load and each text below is the built-in
    // one.
    test_support::catalogue_fixture fixture;
    localization::install_message_provider();
    EXPECT_STREQ(common::application_exception(common::make_application_error_code(5372), {L"404"}).what(),
                 "Unexpected HTTP status: 404");
    // The what() text wraps the function name and the system text of code 2.
    EXPECT_STREQ(win32::exception(win32::make_error_code(2), std::string("CreateFileW")).what(),
                 "The function 'CreateFileW' failed: 'The system cannot find the file specified. Code: 2 (0x2)'");
    // A path provider that fails on the first load makes a nested lookup find no catalogue.
    localization::set_catalogue_path_provider([]() -> std::string {
        // get_message then fails with this application exception rather than a
        // localization_exception.
        throw common::application_exception(common::make_application_error_code(5021));
    });
    // Drops the catalogue state so the next lookup calls the new path provider.
    localization::details::reset_catalogue_for_tests();
    EXPECT_THAT([] { get_message(0x42000001); },
                ThrowsMessage<common::application_exception>(StrEq("Failed to query registry value.")));
}

TEST(shipped_catalogue, holds_the_texts_the_diagnostics_use) {
    // load_file reads the file named by the build macro directly, apart from any fixture.
    const auto catalogue = localization::message_catalogue::load_file(ULVO_MESSAGE_CATALOGUE_FILE);
    // Each row pairs an id with the highest %n its text uses, so a change in a text's insertions
    // fails this test.
    struct row {
        std::uint32_t id;
        unsigned insertions;
    };
    // 0x03001492: application error 5266, which a failed start of the worker raises.
    for (const auto& r : {row{0x42000001, 0}, row{0x42010BBC, 0}, row{0x43000BBE, 2}, row{0x43000BBD, 1},
                          row{0x03001492, 0}}) {
        // find returns null when the id has no text for that language.
        const std::wstring* text = catalogue.find(r.id, 0x409);
        ASSERT_NE(text, nullptr) << std::hex << r.id;
        // max_insertion_number yields the highest %n in the text, e.g. 2 for a text using %1 and
        // %2, and 0 for one with none.
        EXPECT_EQ(localization::details::max_insertion_number(*text), r.insertions) << std::hex << r.id;
    }

    // Exception texts read the same whether the catalogue loads or not.
    const auto texts = [] {
        // Two texts, one with a function name and one with an empty name, joined by '|' so both
        // are compared in one check.
        return std::string(win32::exception(win32::make_error_code(5), std::string("MoveFileEx")).what()) + "|" +
               win32::exception(win32::make_error_code(5), std::string()).what();
    };
    // Taken before the fixture and the provider exist, so these are the built-in texts.
    const std::string built_in = texts();
    test_support::catalogue_fixture fixture;
    // Points the fixture at the shipped catalogue instead of writing one.
    fixture.use(ULVO_MESSAGE_CATALOGUE_FILE);
    localization::install_message_provider();
    EXPECT_EQ(texts(), built_in);
    // path_reads counts calls to the path provider: one read across every lookup above.
    EXPECT_EQ(fixture.path_reads, 1);
    EXPECT_EQ(localization::get_message_with_args(0x43000BBE, "CreateFileW", 5), L"The function 'CreateFileW' failed: '5'");
}

}  // namespace
