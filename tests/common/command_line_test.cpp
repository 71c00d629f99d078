#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_management.h"
#include "support/log_capture.h"

namespace {

using process_management::append_to_command_line;
using process_management::split_command_line;

TEST(command_line, appended_text) {
    struct row {
        std::wstring before;
        std::wstring value;
        std::wstring after;
    };
    const row rows[] = {
        {L"", L"a", L"a"},
        {L"a", L"b c", L"a \"b c\""},
        {L"a", L"", L"a \"\""},
        {L"a", L"C:\\Program Files\\Bases\\", L"a \"C:\\Program Files\\Bases\\\\\""},
        {L"a ", L"b", L"a b"},                       // no second blank
        {L"", L"dir\\", L"dir\\"},                   // unquoted: a trailing backslash stays single
        {L"", L"a\\\\b", L"a\\\\b"},                 // backslashes not before a quote are literal
        {L"", L"a\"b", L"a\\\"b"},                   // a quote is escaped, never passed bare
        {L"", L"x\\\"y", L"x\\\\\\\"y"},             // n backslashes before a quote become 2n + 1
        {L"", L"a\tb", L"\"a\tb\""},                 // a tab needs quotes like a blank
        {L"", L"a b\\\\", L"\"a b\\\\\\\\\""},       // a run before the closing quote is doubled
        {L"", L"say \"hi\" ", L"\"say \\\"hi\\\" \""},
    };
    for (const auto& r : rows) {
        std::wstring line = r.before;
        append_to_command_line(line, r.value);
        EXPECT_EQ(line, r.after) << "value [" << std::string(r.value.begin(), r.value.end()) << "]";
    }
}

TEST(command_line, logs_value_and_appended_text_and_masks_secrets) {
    test_support::log_capture capture;
    std::wstring line = L"proxy_password";
    process_management::append_secret_to_command_line(line, L"p w");
    append_to_command_line(line, L"b c");
    EXPECT_EQ(line, L"proxy_password \"p w\" \"b c\"");
    const std::vector<std::wstring> expected = {L"Value: ******", L"String to append: ******", L"Value: b c",
                                                L"String to append: \"b c\""};
    std::vector<std::wstring> logged = capture.texts_starting_with(L"Value: ");
    const auto appended = capture.texts_starting_with(L"String to append: ");
    ASSERT_EQ(logged.size(), 2u);
    ASSERT_EQ(appended.size(), 2u);
    EXPECT_EQ(logged[0], expected[0]);
    EXPECT_EQ(appended[0], expected[1]);
    EXPECT_EQ(logged[1], expected[2]);
    EXPECT_EQ(appended[1], expected[3]);
}

TEST(command_line, splits_by_the_windows_argument_rules) {
    struct row {
        std::wstring line;
        std::vector<std::wstring> items;
    };
    const row rows[] = {
        {L"", {}},
        {L" \t ", {}},
        {L"a  b\tc", {L"a", L"b", L"c"}},
        {L"\"\" x", {L"", L"x"}},
        {L"a\\\\b \"c d\"", {L"a\\\\b", L"c d"}},
        {L"a\\\\\\\"b", {L"a\\\"b"}},          // 3 backslashes + quote: one backslash and a quote
        {L"a\\\\\"b c\"", {L"a\\b c"}},        // 2 backslashes + quote: one backslash, quote groups
        {L"\"a\"\"b\"", {L"a\"b"}},             // a doubled quote inside quotes
        {L"ab\"c d\"e f", {L"abc de", L"f"}},
        {L"\"open to end", {L"open to end"}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(split_command_line(r.line), r.items) << std::string(r.line.begin(), r.line.end());
    }
}

// Whatever the values hold, the splitter gives back exactly the values that were appended.
TEST(command_line, join_then_split_round_trips_random_values) {
    const std::wstring symbols = L"a\\\" \t\u00e9\U0001F600";
    std::mt19937 random(20261212);
    std::uniform_int_distribution<std::size_t> pick_symbol(0, symbols.size() - 1);
    std::uniform_int_distribution<int> pick_length(0, 8);
    std::uniform_int_distribution<int> pick_count(1, 6);
    for (int round = 0; round < 5000; ++round) {
        std::vector<std::wstring> values;
        std::wstring line;
        if (round % 2 == 0) {
            values.push_back(L"proxy_password");
            line = L"proxy_password";
        }
        for (int n = pick_count(random); n > 0; --n) {
            std::wstring value;
            for (int k = pick_length(random); k > 0; --k) value += symbols[pick_symbol(random)];
            values.push_back(value);
            append_to_command_line(line, value);
        }
        ASSERT_EQ(split_command_line(line), values) << std::string(line.begin(), line.end());
    }
}

}  // namespace
