/*
 * Tests the texts that describe update settings against a catalogue in which every message renders
 * as its bracketed id followed by its numbered insertions joined by '|'. Each expected string
 * therefore shows which message was chosen and the order of its arguments. The constructor writes
 * that catalogue, source() builds a full HTTPS row with a proxy password, and streamed() renders
 * any value through its wide stream operator. The tests cover the descriptions of sources,
 * settings and schedule items, the password-change remark and mask, and the error codes for
 * enumeration values out of range.
 */
#include "updates_management/settings_texts.h"

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "localization/catalogue_fixture.h"
#include "support/error_code.h"

namespace {

using namespace management::updates;

// Every text of the settings renders as "[id] %1|%2|...", so that the order of the arguments
// shows.
class settings_texts : public testing::Test {
protected:
    settings_texts() {
        std::string messages;
        // Adds one message whose text is the bracketed id followed by its insertions: with 3
        // arguments it is "[id] %1|%2|%3", and with 0 it is just "[id]".
        const auto add = [&messages](std::uint32_t id, int arguments) {
            char id_text[16];
            // "0x" and eight uppercase hex digits take 10 characters plus the terminator, which
            // fits the 16-byte buffer and matches the ids in the expected strings.
            std::snprintf(id_text, sizeof id_text, "0x%08X", id);
            std::string text = std::string("[") + id_text + "]";
            for (int i = 1; i <= arguments; ++i) text += (i == 1 ? " %" : "|%") + std::to_string(i);
            messages += test_support::message(id_text, "en-US", text);
        };
        for (const std::uint32_t id : {0x42010441u, 0x42010442u, 0x420104CAu, 0x420104CBu}) add(id, 0);
        // Each range has one message per valid enumerator: five task states, two automatic states,
        // two source kinds and three proxy modes. The next value of each range is the one refused
        // in the last test.
        for (std::uint32_t i = 0; i < 5; ++i) add(text_ids::task_state_first + i, 0);
        for (std::uint32_t i = 0; i < 2; ++i) add(text_ids::auto_update_state_first + i, 0);
        for (std::uint32_t i = 0; i < 2; ++i) add(text_ids::update_source_first + i, 0);
        for (std::uint32_t i = 0; i < 3; ++i) add(text_ids::proxy_mode_first + i, 0);
        // The argument counts are those each rendering passes, such as the 16 insertions that can
        // be counted in the first expected description below.
        add(text_ids::source_description, 16);
        add(text_ids::source_state_description, 16);
        add(text_ids::settings_description, 2);
        add(text_ids::schedule_item_description, 4);
        add(text_ids::https_parameters_rendering, 13);
        add(text_ids::source_rendering, 5);
        catalogue.write(messages);
    }

    test_support::catalogue_fixture catalogue;
};

// A full HTTPS row with a custom proxy and proxy authentication; only the proxy password varies
// between calls.
update_source_parameters_t source(const std::wstring& password) {
    return update_source_parameters_t{
        7,
        update_source_t::https,
        https_downloader_parameters_t{L"h.example", 443, L"user", 1024, 60, 2, 5, proxy_mode_t::custom_settings,
                                      L"proxy.example", 3128, true, L"pu", password},
        filesystem_downloader_parameters_t{L"/srv/src"},
        L"main",
        true};
}

// Renders a value through its wide operator<<, so that the stream operators can be compared as
// strings.
template <class T>
std::wstring streamed(const T& value) {
    std::wostringstream stream;
    stream << value;
    return stream.str();
}

TEST_F(settings_texts, each_message_gets_its_arguments_in_order) {
    const update_source_parameters_t row = source(L"c2VjcmV0");
    const schedule_item_t item{4, L"0 3 * * *", L"nightly", L"main", true};
    // The second argument picks the message and the fifteenth insertion. With 1 the message is
    // [0x42010BD5] and [0x42010441] fills that place, while with 0 the message is [0x42010BD8] and
    // the place stays empty.
    EXPECT_EQ(details::update_source_parameters_to_string(row, 1),
              L"[0x42010BD5] main|[0x42010BD0]|h.example|443|user|1024|60|2|5|[0x42010BD3]|proxy.example|3128|"
              L"[0x42010441]|pu|[0x42010441]|/srv/src");
    // No change to remark on: the description without the password's clause.
    EXPECT_EQ(details::update_source_parameters_to_string(row, 0),
              L"[0x42010BD8] main|[0x42010BD0]|h.example|443|user|1024|60|2|5|[0x42010BD3]|proxy.example|3128|"
              L"[0x42010441]|pu||/srv/src");
    // Only the second and third fields are inserted, so 3 and 30 show, while the first field and
    // the automatic state do not.
    EXPECT_EQ(details::update_settings_to_string({1, 3, 30, auto_update_state_t::on}), L"[0x42010BD6] 3|30");
    // The predefined flag is a digit here, not a true/false text.
    EXPECT_EQ(details::update_schedule_item_to_string(item), L"[0x42010BD7] nightly|1|0 3 * * *|main");
    // Thirteen insertions, the last being the password masked as six asterisks.
    EXPECT_EQ(streamed(field::https_downloader_parameters(row)),
              L"[0x4201059C] h.example|443|user|1024|60|2|5|[0x42010BD3]|proxy.example|3128|[0x420104CA]|pu|******");
    // The whole row nests the HTTPS text as its fourth insertion and ends with a newline.
    EXPECT_EQ(streamed(row),
              L"[0x420105A0] main|[0x420104CA]|[0x42010BD0]|[0x4201059C] h.example|443|user|1024|60|2|5|[0x42010BD3]|"
              L"proxy.example|3128|[0x420104CA]|pu|******|/srv/src\n");
    // A schedule item streams as nothing at all.
    EXPECT_EQ(streamed(item), L"");
}

TEST_F(settings_texts, the_password_shows_only_as_a_remark_or_a_mask) {
    const update_source_parameters_t stored = source(L"c2VjcmV0");
    update_source_parameters_t other_password = stored;
    field::proxy_password(field::https_downloader_parameters(other_password)) = L"b3RoZXI=";
    update_source_parameters_t other_port = stored;
    field::port(field::https_downloader_parameters(other_port)) = 8443;
    // A difference in the password alone gives 1; a difference elsewhere with the same password
    // gives 2.
    EXPECT_EQ(details::was_password_changed(stored, other_password), 1);
    EXPECT_EQ(details::was_password_changed(stored, other_port), 2);

    // Splits the text on '|' and takes index 14. Index 0 holds the bracketed id together with the
    // first insertion, so this is the fifteenth insertion, the change remark.
    const auto fifteenth = [](const std::wstring& text) {
        std::vector<std::wstring> parts;
        std::wstringstream stream(text);
        for (std::wstring part; std::getline(stream, part, L'|');) parts.push_back(part);
        return parts.at(14);
    };
    EXPECT_EQ(fifteenth(details::update_source_parameters_to_string(stored, 0)), L"");
    EXPECT_EQ(fifteenth(details::update_source_parameters_to_string(other_password, 1)), L"[0x42010441]");
    EXPECT_EQ(fifteenth(details::update_source_parameters_to_string(other_port, 2)), L"[0x42010442]");
    // Whichever remark is chosen, the password text itself is absent from the description.
    for (const update_source_parameters_t& row : {stored, other_password}) {
        EXPECT_EQ(details::update_source_parameters_to_string(row, 1).find(
                      field::proxy_password(field::https_downloader_parameters(row))),
                  std::wstring::npos);
    }
    // An empty password is shown as empty, not masked.
    EXPECT_TRUE(streamed(field::https_downloader_parameters(source(L""))).ends_with(L"|pu|"));
}

TEST_F(settings_texts, a_change_of_the_automatic_state_alone_keeps_the_settings_text) {
    // The first field and the automatic state differ, yet both calls render the same 5 and 9.
    EXPECT_EQ(details::update_settings_to_string({1, 5, 9, auto_update_state_t::off}),
              details::update_settings_to_string({2, 5, 9, auto_update_state_t::on}));
}

TEST_F(settings_texts, enumerations_name_their_values_and_refuse_others) {
    EXPECT_EQ(streamed(task_state_t::queued), L"[0x420104E3]");
    EXPECT_EQ(streamed(task_state_t::failed), L"[0x420104E7]");
    EXPECT_EQ(streamed(auto_update_state_t::on), L"[0x420105A3]");
    EXPECT_EQ(streamed(update_source_t::directory), L"[0x42010BD1]");
    EXPECT_EQ(details::update_source_to_string(update_source_t::https), L"[0x42010BD0]");
    EXPECT_EQ(details::proxy_mode_to_string(proxy_mode_t::system_proxy), L"[0x42010BD4]");
    // A remark of 0 renders as empty text, while 3 and -1 below are refused.
    EXPECT_EQ(details::audit_password_change_to_string(0), L"");

    const struct {
        std::function<void()> call;
        int code;
    } cases[] = {
        {[] { streamed(static_cast<task_state_t>(5)); }, 5403},
        {[] { streamed(static_cast<auto_update_state_t>(2)); }, 5445},
        {[] { streamed(static_cast<update_source_t>(2)); }, 5366},
        {[] { details::update_source_to_string(static_cast<update_source_t>(0xFFFFFFFF)); }, 5366},
        {[] { streamed(static_cast<proxy_mode_t>(3)); }, 5379},
        {[] { details::proxy_mode_to_string(static_cast<proxy_mode_t>(3)); }, 5379},
        {[] { details::audit_password_change_to_string(3); }, 5435},
        {[] { details::audit_password_change_to_string(-1); }, 5435},
        // A row with an out-of-range value cannot be described either.
        {[] {
             // A bad proxy mode inside a row makes the whole description fail with the proxy
             // mode's code, because the description renders the mode.
             update_source_parameters_t row = source(L"");
             field::proxy_mode(field::https_downloader_parameters(row)) = static_cast<proxy_mode_t>(9);
             details::update_source_parameters_to_string(row, 0);
         },
         5379},
    };
    // Each out-of-range value throws with the code of its enumeration: 5403 for a task state, 5445
    // for an automatic state, 5366 for a source kind, 5379 for a proxy mode and 5435 for a change
    // remark. The stream operator and the to_string function give the same code.
    for (const auto& c : cases) EXPECT_EQ(test_support::code_of(c.call), c.code);
}

}  // namespace
