/*
 * Checks the writer side of the worker's start parameters. serialize_fetchwright_parameters turns
 * a record into a flat list of name and value items in a fixed order, and join_parameters makes
 * that list into one command-line text plus a shown copy for logs. The expected list pins the
 * order and the spelling of every value. The round trip through split_command_line proves the
 * quoting. The shown text must hide only the password value, and enumeration values outside their
 * named members are refused with a code.
 */
#include "updater_lib/updater_parameters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_management.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "sample_parameters.h"

namespace {

using test_support::code_of;
using updater::details::join_parameters;
using updater_test::sample_record;

// The sample record in server mode gives these 58 items: numbers in decimal, flags as 1, the key
// under public_key_txt as text, and each name followed by its value.
const std::vector<std::wstring> server_golden = {
    L"configs_path", L"/etc/ulvo",
    L"main_config_name", L"fetchwright.xml",
    L"logs_path", L"/var/log/ulvo",
    L"update_mode", L"update_mode_server",
    L"update_source", L"directory",
    L"host_domain_name", L"updates.example.test",
    L"host_domain_name_for_utils", L"utils.example.test",
    L"service_port", L"443",
    L"ziza_user_name", L"user",
    L"block_size", L"4294967295",
    L"file_download_timeout_sec", L"65535",
    L"time_between_retries_sec", L"10",
    L"max_retry_count", L"3",
    L"proxy_mode", L"custom_proxy",
    L"proxy_address", L"proxy.test",
    L"proxy_port", L"3128",
    L"auth_required", L"1",
    L"proxy_user_name", L"proxy user",
    L"proxy_password", L"s3cret pass",
    L"source_directory", L"/srv/updates",
    L"source_directory_for_utils", L"/srv/utils",
    L"destination_directory", L"/var/lib/ulvo/staging/7",
    L"destination_directory_for_utils", L"/var/lib/ulvo/staging/7/utils",
    L"version_of_update_compatibility", L"0",
    L"previous_updates_release_date", L"2016-02-29T23:59:60Z",
    L"stop_event_name", L"Local\\12345",
    L"update_task_alias", L"-7",
    L"copy_info_txt", L"1",
    L"public_key_txt", L"Av8Q",
};

TEST(updater_parameters, server_record_gives_29_pairs_in_the_fixed_order) {
    const std::vector<std::wstring> items = updater::serialize_fetchwright_parameters(sample_record());
    EXPECT_EQ(items.size(), 58u);
    EXPECT_EQ(items, server_golden);
}

TEST(updater_parameters, client_record_leaves_out_the_three_utility_pairs) {
    updater::fetchwright_parameters p = sample_record();
    p.update_mode = updater::update_mode::client;
    std::vector<std::wstring> expected;
    // Builds the client expectation from the server list, stepping over names only and dropping
    // every _for_utils pair. Index 6 holds the name update_mode, so its value becomes
    // update_mode_client; 58 items less 3 pairs gives 52.
    for (std::size_t i = 0; i < server_golden.size(); i += 2) {
        if (server_golden[i].ends_with(L"_for_utils")) continue;
        expected.push_back(server_golden[i]);
        expected.push_back(i == 6 ? L"update_mode_client" : server_golden[i + 1]);
    }
    const std::vector<std::wstring> items = updater::serialize_fetchwright_parameters(p);
    EXPECT_EQ(items.size(), 52u);
    EXPECT_EQ(items, expected);
}

TEST(updater_parameters, joined_text_keeps_empty_values_and_quotes_blanks) {
    updater::fetchwright_parameters p = sample_record();
    p.source.https.proxy.proxy_password.clear();
    p.source.https.proxy.auth_required = false;
    p.destination_directory = L"/var/lib/ulvo/new dir\\";
    // An empty value is written as "" so that the split keeps an empty item. A value with a blank
    // is quoted, and its trailing backslash is doubled so that it does not escape the closing
    // quote.
    const std::wstring text = join_parameters(updater::serialize_fetchwright_parameters(p)).text;
    EXPECT_NE(text.find(L" proxy_password \"\" source_directory "), std::wstring::npos) << text;
    EXPECT_NE(text.find(L" auth_required 0 "), std::wstring::npos);
    EXPECT_NE(text.find(L" destination_directory \"/var/lib/ulvo/new dir\\\\\" "), std::wstring::npos) << text;
    // Values without blanks are written bare.
    EXPECT_TRUE(text.starts_with(L"configs_path /etc/ulvo main_config_name fetchwright.xml "));
}

// Whatever a value holds, the worker's split gives back exactly the serialized items.
TEST(updater_parameters, hostile_values_survive_join_and_split) {
    // Each value is put into three fields at once. The values cover an empty text, a lone blank,
    // backslashes before quotes and at the end, a tab, one equal to a parameter name, one shaped
    // like an option, and a character beyond U+FFFF.
    const std::vector<std::wstring> values = {
        L"", L" ", L"dir with blank\\", L"ends\\", L"a\tb", L"say \"hi\"", L"\\\"", L"x\\\\\" y",
        L"proxy_password", L"--update_mode update_mode_client", L"\U0001F600 beyond U+FFFF"};
    for (const std::wstring& value : values) {
        updater::fetchwright_parameters p = sample_record();
        p.source.https.proxy.proxy_password = value;
        p.destination_directory = value;
        p.update_task_alias = value;
        const std::vector<std::wstring> items = updater::serialize_fetchwright_parameters(p);
        // On failure the value's length is printed, not the value itself.
        EXPECT_EQ(process_management::split_command_line(join_parameters(items).text), items) << value.size();
    }
}

TEST(updater_parameters, shown_text_masks_only_the_password_value) {
    test_support::log_capture log;
    updater::fetchwright_parameters p = sample_record();
    // The user name is given the same text as the password, so the test can tell masking by
    // position from masking by content.
    p.source.https.proxy.proxy_user_name = L"s3cret pass";  // the same text elsewhere stays visible
    const auto joined = join_parameters(updater::serialize_fetchwright_parameters(p));
    EXPECT_NE(joined.shown.find(L" proxy_password ****** source_directory "), std::wstring::npos) << joined.shown;
    EXPECT_NE(joined.shown.find(L"proxy_user_name \"s3cret pass\""), std::wstring::npos);
    EXPECT_EQ(joined.shown.find(L"proxy_password \"s3cret pass\""), std::wstring::npos);
    EXPECT_NE(joined.text.find(L"proxy_password \"s3cret pass\""), std::wstring::npos);
    // Nothing written to the log while joining may contain the password pair in clear.
    for (const std::wstring& line : log.texts()) {
        EXPECT_EQ(line.find(L"proxy_password \"s3cret"), std::wstring::npos) << line;
    }

    p.source.https.proxy.proxy_password.clear();
    const auto empty = join_parameters(updater::serialize_fetchwright_parameters(p));
    EXPECT_NE(empty.shown.find(L" proxy_password \"\" source_directory "), std::wstring::npos);
    // With an empty password there is nothing to mask, so the shown text equals the sent text.
    EXPECT_EQ(empty.shown, empty.text);
}

TEST(updater_parameters, values_outside_an_enumeration_are_refused) {
    struct refused {
        void (*change)(updater::fetchwright_parameters&);
        int code;
    };
    // Each case casts an integer outside the named members. The writer answers 5366 for update
    // mode and update source, and 5379 for proxy mode.
    const refused cases[] = {
        {[](updater::fetchwright_parameters& p) { p.update_mode = static_cast<updater::update_mode>(2); }, 5366},
        {[](updater::fetchwright_parameters& p) {
             p.source.update_source = static_cast<updater::update_source_type>(2);
         }, 5366},
        {[](updater::fetchwright_parameters& p) {
             p.source.https.proxy.proxy_mode = static_cast<updater::proxy_mode_type>(3);
         }, 5379},
    };
    for (const refused& c : cases) {
        updater::fetchwright_parameters p = sample_record();
        c.change(p);
        EXPECT_EQ(code_of([&] { updater::serialize_fetchwright_parameters(p); }), c.code);
    }
    EXPECT_EQ(updater::update_mode_to_wstring(updater::update_mode::client), L"update_mode_client");
    EXPECT_EQ(updater::proxy_mode_to_wstring(updater::proxy_mode_type::system_proxy), L"system_proxy");
    EXPECT_EQ(updater::update_source_to_wstring(updater::update_source_type::https), L"https");
    // A value-initialized argument gives an empty text.
    EXPECT_EQ(updater::to_wstring({}), L"");
}

}  // namespace
