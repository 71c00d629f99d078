/*
 * Tests how the process's preferred UI languages and product_language_id are chosen from a product
 * locale and the catalogue. The locale comes from a provider set by the test, whose throwing
 * stands for a failed registry read. The application path puts the locale ahead of en-US and keeps
 * as the id the first of these whose catalogue holds the test message 0x42000001, else en-US. The
 * client path sets en-US alone with no catalogue, and the locale-name table is checked both ways.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue_fixture.h"
#include "error_lib/last_error.h"
#include "localization/message_language.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;
using test_support::message;

// Lists of null-terminated names ended by an extra null, as SetProcessPreferredUILanguages takes
// them; the s suffix keeps the embedded nulls in the string.
const std::wstring ru_then_en = L"ru-RU\0en-US\0\0"s;
const std::wstring en_only = L"en-US\0\0"s;

TEST(product_languages, service_choice_table) {
    const std::string english = message("0x42000001", "en-US", "test");
    const std::string russian = english + message("0x42000001", "ru-RU", "\xd1\x82\xd0\xb5\xd1\x81\xd1\x82");
    struct row {
        std::optional<std::wstring> locale;    // nothing: the registry read fails
        std::optional<std::string> catalogue;  // nothing: no catalogue file
        bool result;
        std::wstring list;
        localization::language_id id;
        std::vector<std::wstring> lines;  // each the start of one logged line, in order
    };
    // Rows: a ru-RU catalogue keeps 0x419; an English-only one falls back to 0x409; no catalogue
    // returns false; "ru" and a failed read leave en-US alone; an unknown name stays in the list
    // but fails its id lookup. In the last row neither language has the test message, so the id
    // ends as 0x400, which has no locale name.
    const row rows[] = {
        {L"ru-RU", russian, true, ru_then_en, 0x419,
         {L"Set 2 language(s) by SetProcessPreferredUILanguages for 'ru-RU;en-US'.",
          L"Lang_id_hex = 0x419 , Lang_id = 1049 aka 'ru-RU'."}},
        {L"ru-RU", english, true, ru_then_en, 0x409,
         {L"Get the test message for language '0x419' failed",
          L"Get suite_product_languages faled, error : check_lang_id failed. Use 'en-US' as fallback.",
          L"Lang_id_hex = 0x409 , Lang_id = 1033 aka 'en-US'."}},
        {L"ru-RU", std::nullopt, false, ru_then_en, 0x409,
         {L"Get suite_product_languages faled, error : Failed to load localization library. Use 'en-US' as fallback.",
          L"Could not install the product language: Failed to load localization library"}},
        {L"ru", russian, true, en_only, 0x409,
         {L"suite_product_languages faled, error : Size of languages mismatch.",
          L"Set 1 language(s) by SetProcessPreferredUILanguages for 'en-US'.",
          L"Get suite_product_languages faled, error : Size of languages mismatch.. Use 'en-US' as fallback."}},
        {std::nullopt, english, true, en_only, 0x409,
         {L"suite_product_languages faled, error : ProductLocale is missing",
          L"Get suite_product_languages faled, error : ProductLocale is missing. Use 'en-US' as fallback."}},
        {L"xx-YY", russian, true, L"xx-YY\0en-US\0\0"s, 0x409,
         {L"Get suite_product_languages faled, error : The function 'LocaleNameToLCID' failed: 'A parameter is not "
          L"valid. Code: 87 (0x57)'. Use 'en-US' as fallback."}},
        {L"ru-RU", message("0x42000001", "de-DE", "test"), true, ru_then_en, 0x400,
         {L"Get the test message for language '0x419' failed", L"Get the test message for language '0x409' failed", L"LCIDToLocaleName failed : A parameter is not valid.",
          L"Lang_id_hex = 0x400 , Lang_id = 1024 aka ''."}},
    };
    // Each row gets a fresh fixture so no catalogue loaded by an earlier row is reused, and the id
    // is reset to 0x409 so the expected value comes from this call.
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.locale.value_or(L"<missing>")));
        test_support::catalogue_fixture fixture;
        if (r.catalogue) fixture.write(*r.catalogue);
        localization::set_product_locale_provider([&r]() -> std::wstring {
            if (!r.locale) throw std::runtime_error("ProductLocale is missing");
            return *r.locale;
        });
        localization::product_language_id = 0x409;
        test_support::log_capture capture;

        EXPECT_EQ(localization::set_product_languages_for_process_for_application(), r.result);
        EXPECT_EQ(localization::details::preferred_ui_languages(), r.list);
        EXPECT_EQ(localization::product_language_id, r.id);
        const auto texts = capture.texts();
        auto at = texts.begin();
        for (const auto& expected : r.lines) {
            // Expected lines must appear in this order with others allowed between them; each
            // search resumes at the last match, so once one is missing every later one also fails.
            at = std::find_if(at, texts.end(), [&](const std::wstring& t) { return t.starts_with(expected); });
            EXPECT_NE(at, texts.end()) << testing::PrintToString(expected);
        }
    }
    localization::set_product_locale_provider(nullptr);
}

// 0x419 is preset so the check shows the client call overwrites it with en-US.
TEST(product_languages, client_is_english_and_needs_no_catalogue) {
    localization::product_language_id = 0x419;
    localization::set_product_languages_for_process_for_cli();
    EXPECT_EQ(localization::details::preferred_ui_languages(), en_only);
    EXPECT_EQ(localization::product_language_id, 0x409);
    EXPECT_EQ(localization::get_product_language_id_for_cli(), 0x409);
}

// Lookup by name ignores case and each pair round-trips; 0x0C0A shows ids outside the 0x4xx range.
TEST(product_languages, locale_table) {
    using localization::details::lcid_to_locale_name;
    using localization::details::locale_name_to_lcid;
    EXPECT_EQ(locale_name_to_lcid(L"en-US"), 0x409);
    EXPECT_EQ(locale_name_to_lcid(L"RU-ru"), 0x419);
    EXPECT_EQ(lcid_to_locale_name(0x419), L"ru-RU");
    EXPECT_EQ(lcid_to_locale_name(0x0C0A), L"es-ES");
    for (const auto& [name, id] : std::vector<std::pair<std::wstring, localization::language_id>>{
             {L"de-DE", 0x407}, {L"fr-FR", 0x40C}, {L"ja-JP", 0x411}, {L"zh-CN", 0x804}, {L"pt-BR", 0x416}}) {
        EXPECT_EQ(locale_name_to_lcid(name), id);
        EXPECT_EQ(lcid_to_locale_name(id), name);
    }
    // The last error is cleared first so 87 can only come from the failing call; a bad name gives
    // 0 and an unknown id an empty name, the same code row six logs as "A parameter is not valid".
    win32::set_last_error(0);
    EXPECT_EQ(locale_name_to_lcid(L"en-USA"), 0);
    EXPECT_EQ(win32::get_last_error(), 87u);
    win32::set_last_error(0);
    EXPECT_EQ(lcid_to_locale_name(0x400), L"");
    EXPECT_EQ(win32::get_last_error(), 87u);
}

}  // namespace
