#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_lib/message_format.h"
#include "support/log_capture.h"

namespace {

using namespace localization::details;
using localization::language_id;
using testing::HasSubstr;

// Sets the product language for one test and restores it.
class product_language {
public:
    // exchange stores the new id and returns the old one in one step; the destructor puts that one
    // back.
    explicit product_language(language_id id) : saved_(localization::product_language_id.exchange(id)) {}
    ~product_language() { localization::product_language_id = saved_; }

private:
    language_id saved_;
};

TEST(message_format, insertions_and_escapes) {
    const std::vector<std::wstring> ten = {L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"i", L"j"};
    struct row {
        std::wstring text;
        std::vector<std::wstring> arguments;
        std::optional<std::wstring> expected;
    };
    // A null expected value means expansion fails, as when a mark's number exceeds the arguments
    // given, such as %11 with ten. %% gives %, %. and %! give the character, %0 ends the text
    // there, and unknown escapes such as %x or a trailing % stay as written.
    const row rows[] = {
        {L"%1", {L"100%2"}, L"100%2"},  // arguments are never rescanned
        {L"%1-%10-%2", ten, L"a-j-b"},  // %1 does not match inside %10
        {L"%2 before %1", {L"x", L"y"}, L"y before x"},
        {L"%1!s! and %2!d!", {L"x", L"y"}, L"x and y"},
        {L"line%nnext", {L"_"}, L"line\nnext"},
        {L"100%% %. %! % end", {L"_"}, L"100% . !  end"},
        {L"kept%0 dropped %1", {L"_"}, L"kept"},
        {L"tab%tcr%rend", {L"_"}, L"tab\tcr\rend"},
        // The break that closes a text's last line is no part of it; one inside stays.
        {L"ends.%n", {L"_"}, L"ends."},
        {L"ends.%r%n%n", {L"_"}, L"ends."},
        {L"%1%n", {L"x\n"}, L"x\n"},  // an argument's own break is its own
        {L"ends.%n%0", {L"_"}, L"ends."},
        {L"50% off, %x, trailing %", {L"_"}, L"50 off, %x, trailing %"},  // "% " is a blank
        {L"%1 %2", {L"only one"}, std::nullopt},
        {L"%11", ten, std::nullopt},
        {L"", {}, L""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(expand_insertions(r.text, &r.arguments), r.expected) << testing::PrintToString(r.text);
    }
    // Without arguments the insertion marks stay as they are; the escapes are written out all the
    // same, so no "%n" is ever shown.
    EXPECT_EQ(expand_insertions(L"%1 and %2!d! %n %%%n", nullptr), L"%1 and %2!d! \n %");
}

TEST(message_format, max_insertion_number) {
    struct row {
        std::wstring text;
        unsigned expected;
    };
    // Ten digits after % count as no mark while nine are read in full, and %%5 counts as mark 5
    // here even though expand_insertions reads %% as a literal percent.
    const row rows[] = {
        {L"no marks", 0}, {L"%0", 0},  {L"trailing %", 0},          {L"%1234567890", 0},
        {L"%12", 12},     {L"%3 %7 %2", 7}, {L"%123456789", 123456789}, {L"%%5", 5},
    };
    for (const auto& r : rows) EXPECT_EQ(max_insertion_number(r.text), r.expected) << testing::PrintToString(r.text);
}

TEST(message_format, languages_to_try) {
    using list = std::vector<language_id>;
    // The first argument, when nonzero, comes first, then the second, then 0x409, each only once
    // and with zero entries skipped: (0x409, 0x419) gives 0x409 then 0x419 with nothing added.
    EXPECT_EQ(get_languages_to_try(0, 0x419), (list{0x419, 0x409}));
    EXPECT_EQ(get_languages_to_try(0, 0x409), (list{0x409}));
    EXPECT_EQ(get_languages_to_try(0x407, 0x419), (list{0x407, 0x419, 0x409}));
    EXPECT_EQ(get_languages_to_try(0x419, 0x419), (list{0x419, 0x409}));
    EXPECT_EQ(get_languages_to_try(0x409, 0x419), (list{0x409, 0x419}));
    EXPECT_EQ(get_languages_to_try(0, 0), (list{0x409}));
}

TEST(message_format, first_language_with_a_text_wins) {
    const product_language russian(0x419);
    std::vector<language_id> asked;
    const text_source english_only = [&](language_id language) -> std::optional<std::wstring> {
        asked.push_back(language);
        if (language == 0x409) return L"Hello, %1";
        return std::nullopt;
    };
    // With product language 0x419 the source is asked for 0x419 first, then 0x409, which answers;
    // the recorded list shows the order and that asking stops there.
    EXPECT_EQ(format_message_for_languages(english_only, 0x42000002, 0, {L"world"}), L"Hello, world");
    EXPECT_EQ(asked, (std::vector<language_id>{0x419, 0x409}));
}

TEST(message_format, no_text_in_any_language) {
    test_support::log_capture capture;
    const text_source nothing = [](language_id) { return std::optional<std::wstring>(); };
    {
        const product_language russian(0x419);
        EXPECT_THROW(format_message_for_languages(nothing, 0x4201FFFF, 0, {}), std::runtime_error);
    }
    // This call runs after the scope restored the product language, leaving only 0x409 to try;
    // each failure logs one EXCEPTION line listing the languages tried.
    EXPECT_THROW(format_message_for_languages(nothing, 0x4201FFFF, 0, {}), std::runtime_error);
    const auto lines = capture.texts_starting_with(L"EXCEPTION");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], testing::StartsWith(L"EXCEPTION Unable to resolve the string [message_id: 0x4201FFFF] "
                                              L"[languages_ids: 0x00000419, 0x00000409]; FormatMessageW failed; "
                                              L"std::runtime_error; file: "));
    EXPECT_THAT(lines[1], HasSubstr(L"[languages_ids: 0x00000409]; FormatMessageW failed;"));
}

TEST(message_format, unfilled_marks) {
    test_support::log_capture capture;
    const text_source needs_two = [](language_id) { return std::optional<std::wstring>(L"%1 of %2"); };
    // Too few arguments: a WARN line per language, then no text at all.
    {
        const product_language russian(0x419);
        // Both languages return a text needing two arguments, so each gives one level 3 warning
        // before the call throws.
        EXPECT_THROW(format_message_for_languages(needs_two, 0x42000010, 0, {L"one"}), std::runtime_error);
    }
    const auto warnings = capture.texts_starting_with(L" SEH-EXCEPTION");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], L" SEH-EXCEPTION FormatMessageW failed [message_id: 0x42000010] [language_id: 0x00000419] "
                           L"[arg_1: one]");
    EXPECT_EQ(capture.messages().front().level, 3);

    // No arguments: the marks stay and nothing explains them.
    capture.clear();
    try {
        // With no arguments at all there is no per-language warning; localization_exception is
        // thrown and the EXCEPTION line gives the language as 1033, which is 0x409 in decimal.
        format_message_for_languages(needs_two, 0x42000010, 0, {});
        ADD_FAILURE();
    } catch (const localization::localization_exception& e) {
        EXPECT_STREQ(e.what(), "Insertions count mismatch");
    }
    EXPECT_THAT(capture.texts_starting_with(L"EXCEPTION").at(0),
                testing::StartsWith(L"EXCEPTION Insufficiently arg_as_strings for build message. Message id: "
                                    L"0x42000010 Language id: 1033; Insertions count mismatch;"));
}

TEST(message_format, text_with_args_is_not_trimmed) {
    // UTF-8 text with wide arguments comes back as wide text, keeping the blanks and the final
    // line break that the message lookup trims.
    EXPECT_EQ(format_text_with_args(" padded %1 \n", {L"x"}), L" padded x \n");
    EXPECT_EQ(format_text_with_args("caf\xc3\xa9 %1", {L"\u00e9"}), L"caf\u00e9 \u00e9");
    // Text that is not valid UTF-8 raises range_error.
    EXPECT_THROW(format_text_with_args("\xff", {}), std::range_error);
}

}  // namespace
