/*
 * Tests of how audit message arguments are prepared: reposition_arguments moves each argument into
 * the slot its message id's insertion traits give, refuses unknown ids and wrong counts, and cuts
 * long strings. The insertion traits table's shape is also checked. get_event_type,
 * filter_message_by_audit_level and the registry read of the audit level are checked with the
 * numbers they return. Failures are read back through their error codes and the captured log text.
 */
#include "audit_log/audit_arguments.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "localization/message_catalogue.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace audit_log::details;
using strings = std::vector<std::wstring>;
using testing::HasSubstr;

TEST(reposition_arguments, places_each_argument_where_the_message_expects_it) {
    struct row {
        std::uint32_t id;
        strings arguments;
        strings expected;
    };
    // Each row gives a message id, the arguments in call order and the slots expected. The first
    // row puts "a" in slot 8 and "b" in slot 5, so the result has 9 entries and the unused slots
    // are empty strings.
    const std::vector<row> rows = {
        {0xC2020135, {L"a", L"b"}, {L"", L"", L"", L"", L"", L"b", L"", L"", L"a"}},
        {0xC1000093, {L"failure"}, {L"", L"", L"", L"", L"", L"failure"}},
        {0x030015F8, {L"a", L"b"}, {L"b", L"a"}},
        {0x4201041D, {L"a", L"b", L"c"}, {L"b", L"c", L"a"}},
        {0x43000BBE, {L"a", L"b"}, {L"a", L"b"}},
        {0x0202012F, {L"a", L"b", L"c", L"d"}, {L"", L"a", L"b", L"", L"", L"", L"", L"c", L"", L"d"}},
        // No arguments: returned as they are for any id, also one without a row.
        {0x12345678, {}, {}},
        {0x4202012C, {}, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(reposition_arguments(r.arguments, r.id), r.expected) << std::hex << r.id;
    }
    strings sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(std::to_wstring(i));
    // Sixteen arguments, the most a row can hold, come back in the same order for this id.
    EXPECT_EQ(reposition_arguments(sixteen, 0x42010BD5), sixteen);
}

TEST(reposition_arguments, refuses_an_unknown_id_or_a_wrong_count) {
    test_support::log_capture log;
    // An id with no row gives 5119; a known id given the wrong number of arguments gives 5120.
    // 0x4202012C passes with no arguments above, so its row requires zero.
    EXPECT_EQ(test_support::code_of([] { reposition_arguments({L"a"}, 0x12345678); }), 5119);
    EXPECT_EQ(test_support::code_of([] { reposition_arguments({L"a"}, 0xC2020135); }), 5120);
    EXPECT_EQ(test_support::code_of([] { reposition_arguments({L"a", L"b"}, 0x4202012C); }), 5120);
    const auto lines = log.texts_starting_with(L"EXCEPTION");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr(L"Can't find insertions traits for message id: 0x12345678"));
    EXPECT_THAT(lines[1], HasSubstr(L"message id: 0xC2020135. 2 arguments are required, but 1 arguments are passed."));
    EXPECT_THAT(lines[2], HasSubstr(L"message id: 0x4202012C. 0 arguments are required, but 2 arguments are passed."));
}

class truncation : public testing::Test {
protected:
    // The truncation tests point the localization at the built message catalogue and clear the
    // provider afterwards, so no other test sees it.
    void SetUp() override {
        localization::set_catalogue_path_provider([] { return std::string(ULVO_MESSAGE_CATALOGUE); });
    }
    void TearDown() override { localization::set_catalogue_path_provider(nullptr); }
};

TEST_F(truncation, cuts_long_strings_to_1999_units_ending_in_the_marker) {
    const std::wstring exact(1999, L'x');
    EXPECT_EQ(reposition_arguments({exact}, 0xC2020131)[5], exact);

    test_support::log_capture log;
    // 2000 units is one over the limit, so 1996 units are kept and the three-unit marker brings
    // the result back to 1999.
    const std::wstring cut = reposition_arguments({std::wstring(2000, L'y')}, 0xC2020131)[5];
    EXPECT_EQ(cut, std::wstring(1996, L'y') + L"...");
    EXPECT_THAT(log.texts(), testing::Contains(L"Insertion string is greater then max TVR insertion string size. "
                                               L"Actual: 2000. Max allowable: 1999"));

    // Lengths count UTF-16 units: 1000 characters beyond U+FFFF take 2000, and a pair is never split.
    const std::wstring wide(1000, L'\U0001F600');
    const std::wstring cut_wide = reposition_arguments({wide}, 0xC2020131)[5];
    EXPECT_EQ(cut_wide, std::wstring(998, L'\U0001F600') + L"...");
    EXPECT_EQ(string_conversion::utf16_length(cut_wide), 1999u);
    // 1995 units plus 10 pairs is 2015 units. Keeping 1996 units would split the first pair after
    // its first unit, so the whole pair is dropped and 1998 units remain.
    const std::wstring odd = std::wstring(1995, L'a') + std::wstring(10, L'\U0001F600');
    EXPECT_EQ(reposition_arguments({odd}, 0xC2020131)[5], std::wstring(1995, L'a') + L"...");
}

TEST(insertion_traits_table, rows_are_unique_and_well_formed) {
    std::set<std::uint32_t> ids;
    for (const insertion_traits& row : insertion_traits_table()) {
        EXPECT_TRUE(ids.insert(row.message_id).second) << std::hex << row.message_id;
        // Every row must hold at most 16 arguments, and its used positions must be distinct and
        // below 16. The slots past the count must be zero.
        ASSERT_LE(row.arguments_count, 16u);
        std::set<std::uint32_t> used;
        for (std::uint32_t i = 0; i < 16; ++i) {
            if (i < row.arguments_count) {
                EXPECT_TRUE(used.insert(row.positions[i]).second) << std::hex << row.message_id;
                EXPECT_LT(row.positions[i], 16u);
            } else {
                EXPECT_EQ(row.positions[i], 0u) << std::hex << row.message_id;
            }
        }
    }
}

TEST(event_type, follows_the_severity_and_the_audit_flag) {
    struct row {
        std::uint32_t id;
        std::uint16_t plain;
        std::uint16_t audited;
    };
    // Only 0xC2020135 changes with the audit flag, from 1 to 16; the other ids give the same type
    // either way.
    for (const row r : {row{0x0202012E, 8, 8}, row{0x4202012C, 4, 4}, row{0x8000ABCD, 2, 2}, row{0xC2020135, 1, 16}}) {
        EXPECT_EQ(get_event_type(r.id, false), r.plain) << std::hex << r.id;
        EXPECT_EQ(get_event_type(r.id, true), r.audited) << std::hex << r.id;
    }
}

TEST(audit_level, lets_through_the_types_of_its_bits) {
    struct row {
        std::uint32_t level;
        std::vector<std::uint16_t> passing;
    };
    const std::vector<row> rows = {
        {0, {}},
        {1, {1, 16}},
        {2, {2, 8}},
        {4, {0, 4}},
        {7, {0, 1, 2, 4, 8, 16}},
    };
    for (const row& r : rows) {
        for (const std::uint16_t type : {0, 1, 2, 4, 8, 16}) {
            const bool expected = std::find(r.passing.begin(), r.passing.end(), type) != r.passing.end();
            EXPECT_EQ(filter_message_by_audit_level(r.level, type), expected) << r.level << " " << type;
        }
    }
    test_support::log_capture log;
    // A type outside the six is let through rather than dropped, and it is logged.
    EXPECT_TRUE(filter_message_by_audit_level(0, 3));
    EXPECT_THAT(log.texts(), testing::Contains(L"Event type does not detected, event_type == 3"));
}

TEST(audit_level, is_read_from_the_registry_and_is_everything_when_unreadable) {
    test_support::temp_dir dir;
    const std::string registry = dir / "registry.reg";
    ::setenv("ULVO_REGISTRY", registry.c_str(), 1);
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n";

    test_support::write_bytes(registry, "REGEDIT4\n\n" + key + "\"AuditLevel\"=dword:00000002\n");
    EXPECT_EQ(get_audit_level_from_registry(), 2u);

    test_support::log_capture log;
    // A missing value, a string value and an unparsable file each fall back to level 7 and log one
    // failure line.
    for (const std::string& text : {"REGEDIT4\n\n" + key, "REGEDIT4\n\n" + key + "\"AuditLevel\"=\"2\"\n", std::string("corrupt")}) {
        test_support::write_bytes(registry, text);
        EXPECT_EQ(get_audit_level_from_registry(), 7u) << text;
    }
    EXPECT_EQ(log.texts_starting_with(L"Get audit level value from registry failed. Error details : ").size(), 3u);
    ::unsetenv("ULVO_REGISTRY");
}

}  // namespace
