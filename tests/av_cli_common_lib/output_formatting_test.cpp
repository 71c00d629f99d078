/*
 * Tests the formatting helpers. time_t_to_wstring is checked under UTC, where 0 gives the not-set
 * word and other values give a date, and values it cannot convert are refused. to_wstring is
 * checked for each enumeration. A value outside an enumeration throws an error; code_of reads its
 * code, and log_capture must hold a detail line naming the rejected number.
 */
#include "av_cli_common_lib/av_cli_output_formatting.h"

#include <gtest/gtest.h>

#include <string>

#include "client_messages.h"
#include "support/error_code.h"
#include "support/log_capture.h"

namespace {

using namespace av_cli;
namespace mu = management::updates;

class formatting : public testing::Test {
protected:
    client_test::echo_catalogue catalogue;
};

TEST_F(formatting, times_show_the_local_time_or_the_not_set_word) {
    // The test main sets TZ=UTC0.
    EXPECT_EQ(time_t_to_wstring(0), L"[0x4201041E]");
    EXPECT_EQ(time_t_to_wstring(1), L"01/01/70 00:00:01");
    EXPECT_EQ(time_t_to_wstring(1700000000), L"11/14/23 22:13:20");
    EXPECT_EQ(time_t_to_wstring(-1), L"12/31/69 23:59:59");
    // INT64_MAX cannot become a date, so the call throws with code 5009.
    EXPECT_EQ(test_support::code_of([] { time_t_to_wstring(INT64_MAX); }), 5009);
}

TEST_F(formatting, enumerations_show_their_words_and_refuse_other_values) {
    EXPECT_EQ(to_wstring(mu::update_source_t::directory), L"[0x420104C7]");
    EXPECT_EQ(to_wstring(mu::proxy_mode_t::system_proxy), L"[0x420104F4]");
    EXPECT_EQ(to_wstring(mu::task_type_t::rollback), L"[0x420104E2]");
    EXPECT_EQ(to_wstring(mu::task_state_t::failed), L"[0x420104E7]");
    EXPECT_EQ(to_wstring(mu::auto_update_state_t::on), L"[0x420104EA]");
    EXPECT_EQ(to_wstring(mu::auto_update_state_t::off), L"[0x420104EB]");
    EXPECT_EQ(to_wstring(scan_job_state{4}), L"[0x420103EC]");
    EXPECT_EQ(to_wstring(quarantine_job_state{0}), L"[0x42010455]");

    // The capture starts before the rows, so each refusal's detail line can be found in it. For
    // example, 0xFFFFFFFF appears in decimal as 4294967295.
    test_support::log_capture log;
    const struct {
        std::function<void()> format;
        int error;
        const wchar_t* detail;
    } rows[] = {
        {[] { to_wstring(mu::update_source_t{2}); }, 5366, L"Source: 2"},
        {[] { to_wstring(mu::proxy_mode_t{3}); }, 5379, L"Proxy mode: 3"},
        {[] { to_wstring(mu::task_type_t{2}); }, 5427, L"Task type: 2"},
        {[] { to_wstring(mu::task_state_t{5}); }, 5403, L"Task state: 5"},
        {[] { to_wstring(mu::auto_update_state_t{0xFFFFFFFF}); }, 5445, L"Automatic update state: 4294967295"},
        {[] { to_wstring(scan_job_state{5}); }, 5311, L"state: 5"},
        {[] { to_wstring(quarantine_job_state{9}); }, 5077, L"state: 9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(test_support::code_of(row.format), row.error);
        EXPECT_TRUE(log.contains(row.detail));
    }
}

}  // namespace
