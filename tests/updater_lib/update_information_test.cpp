/*
 * Tests the text form of update information and the name checks behind it. text_of serializes a
 * five-field record (release date, update file, utility file, version, product) and reads the
 * bytes as a string. Each row's refusal code therefore comes from the writer's own validation. The
 * rows pin down the order of the checks (date, then path characters, then length). They also cover
 * the names the service keeps for itself, and the public keys read from a REGEDIT4 settings file
 * named through an environment variable.
 */
#include "updater_lib/update_information.h"

#include <string>

#include <gtest/gtest.h>

#include "common/product_registry_settings.h"
#include "support/ec_test_keys.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "updater_lib/update_compatibility.h"

namespace {

using test_support::code_of;

std::string text_of(const updater::update_information& information) {
    const std::vector<std::uint8_t> bytes = updater::serialize_update_information(information);
    return {bytes.begin(), bytes.end()};
}

TEST(update_information, the_text_is_four_lines_joined_by_line_feeds_in_utf8) {
    // The version field is not written. The output is product, date, update file and utility, with
    // é encoded as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(text_of({L"2016-02-29T23:59:60Z", L"bases_1.2.3_x.pkg", L"util\u00e9.exe", L"1.2.3", L"Product"}),
              "Product\n2016-02-29T23:59:60Z\nbases_1.2.3_x.pkg\nutil\xc3\xa9.exe");
    // What the service writes: info2 with the utility, info without; both start with a line feed.
    EXPECT_EQ(text_of({L"2021-07-04T10:00:00Z", L"p.pkg", L"u.exe", L"", L""}), "\n2021-07-04T10:00:00Z\np.pkg\nu.exe");
    // An empty utility still leaves a line feed after the file name, so the text keeps four lines,
    // the last one empty.
    EXPECT_EQ(text_of({L"2021-07-04T10:00:00Z", L"p.pkg", L"", L"", L""}), "\n2021-07-04T10:00:00Z\np.pkg\n");
}

TEST(update_information, the_date_then_the_names_then_their_lengths_are_checked) {
    const std::wstring date = L"2021-07-04T10:00:00Z";
    const std::wstring longest(1024, L'n');
    // 1023 characters and one beyond U+FFFF: 1025 UTF-16 units.
    const std::wstring too_long_by_units = std::wstring(1023, L'n') + L"\U0001F600";
    struct row {
        updater::update_information information;
        int code;
    };
    // A code of -1 means nothing was thrown. A 2009 date with a path gives the date's 5354, and a
    // path of over 1024 characters gives 5031 rather than 5386. So the date is checked first, then
    // path characters, then length.
    const row rows[] = {
        {{date, longest, longest, L"", L""}, -1},
        {{date, longest + L"n", L"", L"", L""}, 5386},
        {{date, L"p", too_long_by_units, L"", L""}, 5386},
        {{date, L"dir/p", L"", L"", L""}, 5031},
        {{date, L"p", L"..\\u", L"", L""}, 5031},
        {{date, std::wstring(L"p\0.pkg", 6), L"", L"", L""}, 5031},
        {{date, L"dir/" + longest, L"", L"", L""}, 5031},
        {{L"2009-12-31T23:59:59Z", L"dir/p", L"", L"", L""}, 5354},
        {{L"2016-00-10T00:00:00Z", L"p", L"", L"", L""}, 5390},
        {{L"2016-01-01", L"p", L"", L"", L""}, 5388},
    };
    for (const row& r : rows) {
        // The trace cuts names to 20 characters, because some rows hold over a thousand.
        SCOPED_TRACE(testing::Message() << "file: " << r.information.update_file_name.substr(0, 20));
        EXPECT_EQ(code_of([&] { text_of(r.information); }), r.code);
    }
}

TEST(update_information, a_path_is_refused_with_the_name_in_the_log) {
    test_support::log_capture capture;
    EXPECT_EQ(code_of([] { updater::check_file_name_is_not_path(L"a/b"); }), 5031);
    EXPECT_EQ(code_of([] { updater::check_file_name_is_not_path(L"a\\b"); }), 5031);
    // A name made only of dots and an empty name are not paths to this check. They are left to
    // check_package_file_name.
    EXPECT_EQ(code_of([] { updater::check_file_name_is_not_path(L"..."); }), -1);
    EXPECT_EQ(code_of([] { updater::check_file_name_is_not_path(L""); }), -1);
    // The C++ literal is a single backslash. Exactly one matching log line means this refusal is
    // logged once, under the name it was given.
    const auto lines = capture.texts_starting_with(L"EXCEPTION path = a\\b; ");
    EXPECT_EQ(lines.size(), 1u);
}

// The names the service keeps for its own files in the bases directory (the two information
// files in any letter case, every hidden name) and what no file name may be, each beside the
// nearest name that is a package's to take.
TEST(update_information, a_package_name_is_refused_exactly_where_it_is_the_services_own) {
    // The 255 and 256 rows show the limit is 255 UTF-8 bytes, not characters. 127 é of two bytes
    // each, plus one n, make 255 bytes and pass, while 128 é make 256 and fail. The
    // information-file names match in any ASCII case only. Names starting with a dot and the empty
    // name are refused with 5173.
    const struct {
        std::wstring name;
        int code;
    } rows[] = {
        {L"info2.txt", 5173}, {L"INFO2.TXT", 5173}, {L"Info.Txt", 5173}, {L"info.txt", 5173},
        {L"info2.txt.pkg", -1}, {L"xinfo.txt", -1}, {L"info3.txt", -1}, {L"info1.txt", -1}, {L"info2.tx", -1},
        {L"info2txt", -1}, {L"info2.txt ", -1}, {L" info.txt", -1}, {L"info.txt.", -1}, {L"info_2.txt", -1},
        {L"\u0131nfo.txt", -1},  // a dotless i is another letter, not a case of "i"
        {L".info2.txt.publishing", 5173}, {L".pkg", 5173}, {L".", 5173}, {L"..", 5173}, {L"...", 5173},
        {L"", 5173}, {L"a.", -1}, {L"a..b", -1}, {L"-a", -1}, {L"~a", -1},
        {L"a/b", 5031}, {L"a\\b", 5031}, {std::wstring(L"a\0b", 3), 5031},
        {std::wstring(255, L'n'), -1}, {std::wstring(256, L'n'), 5173},
        {std::wstring(127, L'\u00e9') + L"n", -1}, {std::wstring(128, L'\u00e9'), 5173},  // 255 and 256 bytes
        {L"a" + std::wstring(1, wchar_t(0xD800)), 5173}, {std::wstring(1, wchar_t(0x110000)), 5173},  // no characters
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.name.substr(0, 12)));
        EXPECT_EQ(code_of([&] { updater::check_package_file_name(r.name); }), r.code);
    }
    // Control characters (C0, DEL and C1) anywhere; every other character is the name's own.
    for (wchar_t c = 1; c < 0x100; ++c) {
        // C0 is 0x01 to 0x1F here, since NUL has its own row above. DEL is 0x7F and C1 runs from
        // 0x80 to 0x9F.
        const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
        // Slash and backslash take the path code 5031 ahead of the control-character code.
        const int expected = c == L'/' || c == L'\\' ? 5031 : control ? 5173 : -1;
        EXPECT_EQ(code_of([&] { updater::check_package_file_name(L"a" + std::wstring(1, c) + L"b"); }), expected)
            << static_cast<unsigned>(c);
    }
}

TEST(update_compatibility, the_version_is_0_and_the_keys_come_from_the_settings_in_order) {
    EXPECT_EQ(updater::get_current_version_of_update_compatibility(), 0u);
    test_support::temp_dir dir;
    const std::string registry = dir / "registry.reg";
    ::setenv("ULVO_REGISTRY", registry.c_str(), 1);
    // The provider fixes the section under which the settings are looked up, and it matches the
    // section header written below.
    product_registry_settings::set_product_key_provider([] { return L"SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell"; });
    // REGEDIT4's hex form of `octets`.
    const auto hex_value = [](std::string_view octets) {
        std::string text = "hex:";
        // Each pair of hex digits becomes one comma-separated byte, so "0a1b" becomes "hex:0a,1b".
        for (std::size_t i = 0; i < octets.size(); i += 2) text += (i == 0 ? "" : ",") + std::string(octets.substr(i, 2));
        return text;
    };
    const std::string head = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n";
    const std::string first = "\"updates_public_key\"=" + hex_value(test_support::first_test_key.compressed) + "\n";
    test_support::write_bytes(registry, head + first);
    // With only updates_public_key set, the list holds that key first and the binary's built-in
    // key second.
    const auto keys = updater::get_public_keys_from_registry_and_binary();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], test_support::from_hex(test_support::first_test_key.compressed));
    EXPECT_EQ(keys[1], product_registry_settings::get_builtin_public_key());
    EXPECT_EQ(keys[1].size(), 33u);

    // A BuiltinPublicKey value in the settings replaces the binary's key in the second place.
    test_support::write_bytes(registry, head + first + "\"BuiltinPublicKey\"=" +
                                            hex_value(test_support::second_test_key.uncompressed) + "\n");
    EXPECT_EQ(updater::get_public_keys_from_registry_and_binary()[1],
              test_support::from_hex(test_support::second_test_key.uncompressed));
    // Octets that are no point of the curve are refused where they are read, naming the setting.
    test_support::write_bytes(registry, head + "\"updates_public_key\"=hex:02,01\n");
    EXPECT_EQ(code_of([] { updater::get_public_keys_from_registry_and_binary(); }), 5448);
    test_support::write_bytes(registry, "REGEDIT4\n");
    // A file with no section gives 5174, a code distinct from the 5448 of a bad key.
    EXPECT_EQ(code_of([] { updater::get_public_keys_from_registry_and_binary(); }), 5174);
    ::unsetenv("ULVO_REGISTRY");
}

}  // namespace
