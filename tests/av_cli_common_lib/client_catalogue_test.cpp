#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_log/audit_arguments.h"
#include "client_messages.h"
#include "diag_core/string_conversion.h"
#include "localization/catalogue_fixture.h"
#include "localization/message.h"
#include "localization/message_catalogue.h"

namespace {

std::vector<std::wstring> numbered_arguments(unsigned count) {
    std::vector<std::wstring> arguments;
    for (unsigned i = 1; i <= count; ++i) arguments.push_back(L"<argument " + std::to_wstring(i) + L">");
    return arguments;
}

// Every text the client shows exists in English and takes exactly the arguments it is given
// (0x420104C5 takes seventeen, so "%1" must not be read inside "%10").
TEST(client_catalogue, every_client_text_takes_its_arguments) {
    const auto catalogue = localization::message_catalogue::load_file(ULVO_MESSAGE_CATALOGUE);
    test_support::catalogue_fixture fixture;
    fixture.use(ULVO_MESSAGE_CATALOGUE);
    for (const client_test::message_use& use : client_test::client_messages()) {
        const std::string label = client_test::hex_id(use.id);
        const std::wstring* text = catalogue.find(use.id, localization::english_united_states);
        ASSERT_NE(text, nullptr) << label;
        EXPECT_EQ(localization::details::max_insertion_number(*text), use.arguments) << label;
        const std::vector<std::wstring> arguments = numbered_arguments(use.arguments);
        const std::wstring formatted = localization::get_message(arguments, use.id);
        EXPECT_FALSE(formatted.empty()) << label;
        // A text looked up without arguments shows no mark of the catalogue's.
        if (use.arguments == 0) {
            EXPECT_EQ(formatted.find(L'%'), std::wstring::npos) << label;
        }
        for (const std::wstring& argument : arguments) {
            EXPECT_NE(formatted.find(argument), std::wstring::npos)
                << label << ": " << string_conversion::wide_to_utf8(formatted);
        }
    }

    // The audit events of the client take their strings where the audit log places them.
    const struct {
        std::uint32_t id;
        unsigned arguments;
    } events[] = {{0x02020134, 3}, {0xC2020135, 2}, {0xC1000083, 3}, {0xC1000084, 3}, {0xC10000A0, 3}, {0xC1000093, 1}};
    for (const auto& event : events) {
        const std::vector<std::wstring> arguments = numbered_arguments(event.arguments);
        const std::wstring text =
            localization::get_message(audit_log::details::reposition_arguments(arguments, event.id), event.id);
        for (const std::wstring& argument : arguments) {
            EXPECT_NE(text.find(argument), std::wstring::npos) << client_test::hex_id(event.id);
        }
    }
}

}  // namespace
