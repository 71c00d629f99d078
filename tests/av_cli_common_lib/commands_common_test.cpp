/*
 * Tests the readers that turn option text into typed values. These cover the yes/no words,
 * update-source and proxy-mode names, and decimal integers of several widths. They also cover the
 * lookup helpers that refuse a missing, repeated or unconvertible option. Each check runs a reader
 * through refusal_of; the tests expect the rendered refusal message, or an empty string when the
 * value is accepted. The helpers convert and integer_of wrap this, so one row of a table can be
 * checked against every target type. A refusal carries its message id and the text exactly as
 * typed.
 */
#include "av_cli_common_lib/av_cli_commands_common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_exceptions.h"
#include "client_messages.h"
#include "error_lib/application_exception.h"
#include "support/error_code.h"

namespace {

using namespace av_cli;
namespace mu = management::updates;

using client_test::refusal_of;

// The conversion message for a text, as the catalogue gives it (trailing blanks removed).
std::wstring refused(const std::wstring& text) {
    // The prefix keeps the message non-empty, so back() is always valid. For an empty text the
    // separating blank is trimmed too, giving '[0x420104BF]'; 'yes ' gives '[0x420104BF] yes'.
    std::wstring message = L"[0x420104BF] " + text;
    while (message.back() == L' ') message.pop_back();
    return message;
}

template <class T>
std::wstring convert(const std::wstring& text, T& value) {
    // The same conversion message id is passed for every target type, so refused() describes the
    // expected refusal for all of them.
    return refusal_of([&] { from_string(text, value, 0x420104BF); });
}

class readers : public testing::Test {
protected:
    // Kept alive for the whole test, while the refusal messages are rendered.
    client_test::echo_catalogue catalogue;
};

TEST_F(readers, words_are_matched_exactly) {
    const struct {
        std::wstring text;
        int bool_value;    // -1: refused
        int source_value;  // -1: refused
        int proxy_value;   // -1: refused
    } rows[] = {
        {L"yes", 1, -1, -1},
        {L"no", 0, -1, -1},
        {L"YES", -1, -1, -1},
        {L"Yes", -1, -1, -1},
        {L"yes ", -1, -1, -1},
        {L"y", -1, -1, -1},
        {L"https", -1, 0, -1},
        {L"directory", -1, 1, -1},
        {L"Directory", -1, -1, -1},
        {L"direct_connection", -1, -1, 0},
        {L"custom_settings", -1, -1, 1},
        {L"system_proxy", -1, -1, 2},
        {L"custom_proxy", -1, -1, -1},
        {L"", -1, -1, -1},
    };
    // Each text is tried against all three targets. Matching is exact and case-sensitive, so
    // 'Yes', 'Directory' and 'yes ' are refused everywhere, and a word is accepted only by the
    // type it belongs to.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
        const std::wstring refusal = refused(row.text);
        bool flag = false;
        // For a refused bool the flag is not checked; an accepted one must give true only for
        // 'yes'.
        EXPECT_EQ(convert(row.text, flag), row.bool_value < 0 ? refusal : L"");
        if (row.bool_value >= 0) {
            EXPECT_EQ(flag, row.bool_value == 1);
        }
        // The expected integers are the enumerator values: https 0 and directory 1;
        // direct_connection 0, custom_settings 1 and system_proxy 2.
        mu::update_source_t source{};
        EXPECT_EQ(convert(row.text, source), row.source_value < 0 ? refusal : L"");
        if (row.source_value >= 0) {
            EXPECT_EQ(static_cast<int>(source), row.source_value);
        }
        mu::proxy_mode_t mode{};
        EXPECT_EQ(convert(row.text, mode), row.proxy_value < 0 ? refusal : L"");
        if (row.proxy_value >= 0) {
            EXPECT_EQ(static_cast<int>(mode), row.proxy_value);
        }
    }
}

// One integer conversion: the value, or -1 for a refusal (which must carry the text as typed).
template <class T>
long long integer_of(const std::wstring& text) {
    T value{};
    const std::wstring refusal = convert(text, value);
    // -1 can serve as the refusal marker in these rows because the text '-1' is itself refused by
    // every type.
    if (refusal.empty()) return static_cast<long long>(value);
    // A refusal must quote the text unchanged, with its spaces, signs and letters.
    EXPECT_EQ(refusal, refused(text));
    return -1;
}

// Digits alone: a slip after a number ("1x") must not name another job than the one meant.
TEST_F(readers, integers_are_decimal_digits_alone) {
    const struct {
        std::wstring text;
        long long int64_value;   // -1: refused
        long long uint16_value;  // -1: refused
        long long uint32_value;  // -1: refused
        long long int32_value;   // -1: refused
    } rows[] = {
        {L"15", 15, 15, 15, 15},
        {L"007", 7, 7, 7, 7},
        {L"0", 0, 0, 0, 0},
        {L"15x", -1, -1, -1, -1},
        {L"1.5", -1, -1, -1, -1},
        {L"0x10", -1, -1, -1, -1},
        {L" 15", -1, -1, -1, -1},
        {L"15 ", -1, -1, -1, -1},
        {L"+15", -1, -1, -1, -1},
        {L"-1", -1, -1, -1, -1},
        {L"x15", -1, -1, -1, -1},
        {L"", -1, -1, -1, -1},
        {L"\u0661", -1, -1, -1, -1},  // an Arabic-Indic digit one
        {L"65535", 65535, 65535, 65535, 65535},
        {L"70000", 70000, -1, 70000, 70000},
        {L"4294967295", 4294967295LL, -1, 4294967295LL, -1},
        {L"4294967296", 4294967296LL, -1, -1, -1},
        {L"9223372036854775807", INT64_MAX, -1, -1, -1},
        {L"9223372036854775808", -1, -1, -1, -1},
    };
    // The columns probe each type's bound. 70000 is past the 65535 of uint16; 4294967295 fits
    // uint32 but not int32; 4294967296 fits only int64; one past INT64_MAX is refused by all four
    // types.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
        EXPECT_EQ(integer_of<std::int64_t>(row.text), row.int64_value);
        EXPECT_EQ(integer_of<std::uint16_t>(row.text), row.uint16_value);
        EXPECT_EQ(integer_of<std::uint32_t>(row.text), row.uint32_value);
        EXPECT_EQ(integer_of<std::int32_t>(row.text), row.int32_value);
    }
    EXPECT_EQ(integer_of<std::uint64_t>(L"18446744073709551615"), static_cast<long long>(UINT64_MAX));
    EXPECT_EQ(integer_of<std::uint64_t>(L"18446744073709551616"), -1);
}

// parsed_parameters keeps duplicate keys, as the refusal of two -package_id: values below relies
// on.
parsed_parameters params(std::initializer_list<std::pair<const std::wstring, std::wstring>> entries) {
    return parsed_parameters(entries);
}

TEST_F(readers, options_are_checked_before_they_are_converted) {
    // Absent: the missing message, before any conversion id is needed.
    EXPECT_EQ(refusal_of([] { get_parameter_or_fail<std::int64_t>(params({{L"-c:", L"x"}}), options::package_id); }),
              L"[0x420103FF] -package_id:");
    EXPECT_EQ(refusal_of([] { get_parameter_or_fail<std::wstring>(params({{L"-c:", L"x"}}), options::by_time); }),
              L"[0x420103FF] -by_time:");
    // Two values for a single-valued option are refused with 0x420104FA and the option name;
    // neither value is picked.
    EXPECT_EQ(refusal_of([] {
                  get_parameter_or_fail<std::int64_t>(params({{L"-package_id:", L"1"}, {L"-package_id:", L"2"}}),
                                                      options::package_id);
              }),
              L"[0x420104FA] -package_id:");
    // Leading zeros are accepted: '007' gives 7.
    EXPECT_EQ(get_parameter_or_fail<std::int64_t>(params({{L"-package_id:", L"007"}}), options::package_id), 7);
    // The caller's id replaces the option's.
    EXPECT_EQ(refusal_of([] { get_parameter_or_fail<bool>(params({{L"-enabled:", L"Yes"}}), options::enabled, 0x420104EC); }),
              L"[0x420104EC] Yes");
    EXPECT_EQ(get_parameter_or_fail<std::wstring>(params({{L"-by_time:", L"17 * * * *"}}), options::by_time, 0x420104ED),
              L"17 * * * *");
    // No id at all: a fault of the tables.
    EXPECT_EQ(test_support::code_of([] {
                  get_parameter_or_fail<std::wstring>(params({{L"-by_time:", L"1"}}), options::by_time);
              }),
              5307);
    EXPECT_EQ(test_support::code_of([] { get_parameters_or_fail<std::wstring>(params({}), options::by_time); }), 5307);

    const parsed_parameters jobs = params({{L"-quarantine_job_id:", L"3"}, {L"-quarantine_job_id:", L"7"}});
    // A repeatable option yields all its values, in the order given.
    EXPECT_EQ(get_parameters_or_fail<std::uint64_t>(jobs, options::quarantine_job_id), (std::vector<std::uint64_t>{3, 7}));
    // One bad value refuses the whole list, and the refusal quotes only that value.
    EXPECT_EQ(refusal_of([] {
                  get_parameters_or_fail<std::uint64_t>(
                      params({{L"-quarantine_job_id:", L"3"}, {L"-quarantine_job_id:", L"-7"}}), options::quarantine_job_id);
              }),
              L"[0x4201044F] -7");
    // No value at all is refused as missing, the same as for a single-valued option.
    EXPECT_EQ(refusal_of([] { get_parameters_or_fail<std::uint64_t>(params({}), options::quarantine_job_id); }),
              L"[0x420103FF] -quarantine_job_id:");

    // Script mode depends only on whether the '-script' key is present; its value is empty.
    EXPECT_TRUE(script_mode(params({{L"-script", L""}})));
    EXPECT_FALSE(script_mode(params({{L"-c:", L"x"}})));
}

}  // namespace
