// The pure pieces of the worker's run: the information-file reader, the up-to-date decision, the
// host check, the server URLs and their joins, the built-in key.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "release_date_rows.h"
#include "support/error_code.h"
#include "support/temp_dir.h"
#include "updater_lib/details/fetchwright_output.h"
#include "updater_lib/worker/update_download_and_check.h"
#include "updater_lib/update_server_url.h"
#include "updater_lib/updater_common.h"
#include "updater_lib/openssl_key.h"

namespace {

using test_support::code_of;

// Hands the text's bytes to the reader unchanged, with no encoding step, so rows can hold invalid
// UTF-8.
updater::update_information read(const std::string& text) {
    return updater::deserialize_update_information(std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(update_run_tables, information_files) {
    const std::string date = "2021-07-04T10:00:00Z";
    const std::wstring wdate = L"2021-07-04T10:00:00Z";
    struct row {
        const char* what;
        std::string text;
        updater::update_information expected;  // release date, file, utility, version, product
        // Gives -1 when reading succeeds. Otherwise it is the code of the thrown error, and
        // `expected` stays default.
        int code;
    };
    const std::string long_name(1024, 'n');
    // The version comes from the file name, as the rows show: bases_1.2_x.bin gives 1.2 and a__b_c
    // gives b, while a_b and bases.bin give none. If the first line is a date, a third line is
    // ignored; otherwise the first line is the product. Lengths are capped at 1024 characters per
    // line. Bad UTF-8 shares the structural code 5385, and a row whose date line and name both run
    // to 1025 characters also gives 5385, not a date code.
    const row rows[] = {
        {"two lines", date + "\nbases_1.2_x.bin\n", {wdate, L"bases_1.2_x.bin", L"", L"1.2", L""}, -1},
        {"CRLF", date + "\r\nbases.bin\r\n", {wdate, L"bases.bin", L"", L"", L""}, -1},
        {"runs of line feeds", "\n\n" + date + "\n\n\na_b\n\n", {wdate, L"a_b", L"", L"", L""}, -1},
        {"three lines with a product", "antimalware\n" + date + "\na__b_c", {wdate, L"a__b_c", L"", L"b", L"antimalware"}, -1},
        {"three lines without a product: the third is ignored", date + "\npkg\nextra\n", {wdate, L"pkg", L"", L"", L""}, -1},
        {"four and more", "p\n" + date + "\npkg\nutil.exe\nmore\n", {wdate, L"pkg", L"util.exe", L"", L"p"}, -1},
        {"an empty product line drops the utility", "\n" + date + "\npkg\nutil.exe", {wdate, L"pkg", L"", L"", L""}, -1},
        {"1024 characters", "p\n" + date + "\n" + long_name + "\n" + long_name,
         {wdate, std::wstring(1024, L'n'), std::wstring(1024, L'n'), L"", L"p"}, -1},
        {"one line", date + "\n", {}, 5385},
        {"nothing", "\r\n", {}, 5385},
        {"1025 characters", date + "\n" + long_name + "n\n", {}, 5385},
        {"1025-character utility", "p\n" + date + "\npkg\n" + long_name + "n", {}, 5385},
        {"a 1025-character date before a long name", "p\n" + std::string(1025, '1') + "\n" + long_name + "n\nu", {}, 5385},
        {"backslash", date + "\nsub\\pkg\n", {}, 5031},
        {"slash", date + "\nsub/pkg\n", {}, 5031},
        {"NUL", date + "\npkg" + std::string(1, '\0') + ".bin\n", {}, 5031},
        {"slash in the utility", "p\n" + date + "\npkg\n../u", {}, 5031},
        {"19-character date", "2021-07-04T10:00:0Z\npkg\n", {}, 5388},
        {"year 2009", "2009-07-04T10:00:00Z\npkg\n", {}, 5354},
        {"year 2009 as the second of three lines", "p\n2009-07-04T10:00:00Z\npkg\n", {}, 5354},
        {"not UTF-8", date + "\npkg\xff\n", {}, 5385},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The field checks run inside code_of, so on a row that throws they are skipped and only
        // the code is compared.
        EXPECT_EQ(code_of([&] {
                      const updater::update_information got = read(r.text);
                      EXPECT_EQ(got.release_date, r.expected.release_date);
                      EXPECT_EQ(got.update_file_name, r.expected.update_file_name);
                      EXPECT_EQ(got.update_util_file_name, r.expected.update_util_file_name);
                      EXPECT_EQ(got.version, r.expected.version);
                      EXPECT_EQ(got.product, r.expected.product);
                  }),
                  r.code);
    }
    try {
        read(date + "\npkg\xff\n");
        ADD_FAILURE() << "read";
    } catch (const std::system_error& e) {
        // The message gives both the kind of failure and the reason it was refused.
        EXPECT_STREQ(e.what(), "Update information deserialization error. The information file is not UTF-8 text.");
    }
}

// A date that is no date, in every field and every way, is refused with its code, and the text of
// the refusal names the date as the information file gives it, also to the service that reads the
// worker's report of it.
TEST(update_run_tables, a_refused_date_is_named_in_the_refusal) {
    struct row {
        std::string date;
        int code;
        std::string shown;
    };
    std::vector<row> rows;
    for (const release_date_rows::beyond_range_row& r : release_date_rows::beyond_range_rows()) {
        // Each out-of-range date is expected to give 5388 and to appear in the message exactly as
        // written.
        rows.push_back({r.text, 5388, r.text});
    }
    rows.push_back({"2016-00-10T00:00:00Z", 5390, "2016-00-10T00:00:00Z"});
    rows.push_back({"2009-07-04T10:00:00Z", 5354, "2009-07-04T10:00:00Z"});
    // A "|" would cost the whole message on its way to the service.
    rows.push_back({"2147483648|1|1T0:0:0", 5388, "2147483648\\x7C1\\x7C1T0:0:0"});
    // Quote and backslash get a backslash before them, and the ESC byte is shown as \x1B in
    // upper-case hex.
    rows.push_back({"2016\"01\\01T00:00:00\x1bZ", 5388, "2016\\\"01\\\\01T00:00:00\\x1BZ"});
    for (const row& r : rows) {
        SCOPED_TRACE(r.date);
        // The 2009 date parses without error (expected -1). Its 5354 comes only from the reader's
        // own check of the year.
        EXPECT_EQ(code_of([&] { release_date_rows::parsed(r.date); }), r.code == 5354 ? -1 : r.code);
        // The service's form, with its utility line and without (then three lines: the product
        // line is not taken for the date).
        for (const std::string& file : {"antimalware\n" + r.date + "\npkg\nutil", "antimalware\n" + r.date + "\npkg"}) {
            // Both file forms must fail in the same way, whether the date is the second of four
            // lines or of three.
            try {
                read(file);
                ADD_FAILURE() << "read";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), r.code);
                const std::string text = e.what();
                // The first sentence is cut off at the message's first period. The rest must quote
                // the date exactly as escaped.
                EXPECT_EQ(text.substr(text.find('.') + 1),
                          " The information file names the release date \"" + r.shown + "\".");
                // The report parsed from the worker's output form, a code header followed by the
                // message, must carry the message unchanged.
                const auto report = updater::details::match_error_output(
                    "application_exception [code: " + std::to_string(r.code) + "]\n" + text);
                ASSERT_TRUE(report.has_value());
                EXPECT_EQ(report->message, text);
            }
        }
    }
    // Three lines of which neither of the first two is a date: either may have been meant.
    try {
        // "other" is not a date, and the second line has a space where T belongs. So the message
        // quotes both lines that could have held the date.
        read("other\n2021-07-04 10:00:00Z\npkg");
        ADD_FAILURE() << "read";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 5388);
        EXPECT_STREQ(e.what(), "Cannot parse release date. The information file gives no release date on its first "
                               "line (\"other\") or its second (\"2021-07-04 10:00:00Z\").");
    }
}

// The same rows as the real worker's run and the service's task (release_date_rows.h).
TEST(update_run_tables, up_to_date_decision) {
    using release_date_rows::verdict;
    for (const release_date_rows::row& r : release_date_rows::rows()) {
        SCOPED_TRACE(r.what);
        // The narrow row texts are widened byte by byte, which keeps ASCII dates intact.
        const std::string offered = r.offered;
        const std::string stored = r.stored;
        // got is an int, so -1 still marks that no result was returned; a bool result converts to
        // 0 or 1.
        int got = -1;
        const int code = code_of([&] {
            got = updater::is_up_to_date({{offered.begin(), offered.end()}, L"pkg", L"", L"", L""},
                                         {stored.begin(), stored.end()});
        });
        if (r.expected == verdict::no_date) {
            EXPECT_EQ(code, 5354);
        } else {
            EXPECT_EQ(code, -1);
            // Anything but a later offer counts as up to date, so an equal or earlier offered date
            // means no update.
            EXPECT_EQ(got, r.expected != verdict::later);
        }
    }
    const auto decide = [](const wchar_t* offered, const wchar_t* previous) {
        int got = -1;
        const int code = code_of([&] { got = updater::is_up_to_date({offered, L"pkg", L"", L"", L""}, previous); });
        // Returns 0 or 1 when is_up_to_date returns, or the thrown code when it throws.
        return code == -1 ? got : code;
    };
    EXPECT_EQ(decide(L"2021-07-04T10:00:00Z", L""), 0);  // nothing stored yet
    // A stored date with a space instead of T is refused with 5388 rather than treated as absent.
    EXPECT_EQ(decide(L"2021-07-04T10:00:00Z", L"2021-07-04 10:00:00Z"), 5388);
    // An offer dated 2300 gives 5354, the same code as the 2009 rows, so the offered date is
    // bounded above as well as below.
    EXPECT_EQ(decide(L"2300-07-04T10:00:00Z", L"2021-07-04T10:00:00Z"), 5354);
    EXPECT_EQ(decide(L"not a date", L"not a date"), 5388);  // texts are never compared
}

TEST(update_run_tables, hosts) {
    // The labels are 63, 63, 63 and 61 characters with three dots between them, 253 in all. A
    // label of 64, as in the refused list, fails.
    const std::wstring longest = std::wstring(63, L'a') + L"." + std::wstring(63, L'b') + L"." + std::wstring(63, L'c') +
                                 L"." + std::wstring(61, L'd');  // 253 characters
    for (const std::wstring& host : {std::wstring(L"a.bc"), std::wstring(L"updates.example.test"), std::wstring(L"x-1.A9.example.COM"),
                                     std::wstring(L"127.0.0.1"), std::wstring(L"0.0.0.0"), std::wstring(L"255.255.255.255"),
                                     std::wstring(L"10.200.249.9"), longest}) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(host));
        EXPECT_EQ(code_of([&] { updater::check_full_qualified_domain_name(host); }), -1);
    }
    // Refused: single labels, IPv6, a trailing dot, hyphens at label ends, empty labels, octets
    // above 255 or with a leading zero, three or five octets, a one-letter last label (a.b against
    // the accepted a.bc), 254 characters, spaces, a digit or underscore in a name, non-ASCII
    // letters, a path and a port.
    for (const std::wstring& host :
         {std::wstring(L"localhost"), std::wstring(L"::1"), std::wstring(L"[::1]"), std::wstring(L"example.com."),
          std::wstring(L"-a.example.com"), std::wstring(L"a-.example.com"), std::wstring(L"a..example.com"),
          std::wstring(L"256.1.1.1"), std::wstring(L"01.2.3.4"), std::wstring(L"1.2.3"), std::wstring(L"1.2.3.4.5"),
          std::wstring(L""), std::wstring(L"a.b"), longest + L"d", std::wstring(L"exa mple.com"), std::wstring(L"example.c0m"),
          std::wstring(L"ex_ample.com"), std::wstring(64, L'a') + L".com", std::wstring(L" example.com"),
          std::wstring(L"example.com/x"), std::wstring(L"caf\u00e9.example.com"), std::wstring(L"example.com:443")}) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(host));
        EXPECT_EQ(code_of([&] { updater::check_full_qualified_domain_name(host); }), 5352);
    }
}

// Each character in each place a host gives it: a label holds ASCII letters, digits and inner
// hyphens, the last label ASCII letters only, an address ASCII digits only; no look-alike of
// another script or width passes.
TEST(update_run_tables, the_characters_a_host_may_hold) {
    std::vector<wchar_t> characters;
    // Every code point below 0x180 is tried, NUL included, since a std::wstring holds it.
    for (wchar_t c = 0; c < 0x180; ++c) characters.push_back(c);
    // None of these further code points is an ASCII letter, digit, hyphen or dot, so each is
    // expected to be refused in every place.
    for (const wchar_t c : {0x0660, 0x0966, 0x2010, 0x2011, 0x2212, 0x212A, 0x3002, 0xFF0D, 0xFF0E, 0xFF10, 0xFF21,
                            0xFF41, 0x1D41A}) {
        characters.push_back(c);
    }
    const auto letter = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
    const auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    // Mismatches are gathered into one string, so a failure lists every character and place at
    // once instead of raising thousands of separate assertions.
    std::string wrong;
    for (const wchar_t c : characters) {
        const std::wstring one(1, c);
        const struct {
            const char* place;
            std::wstring host;
            bool accepted;
        } places[] = {
            // A dot inside a label splits it in two good labels.
            {"inside a label", L"a" + one + L"b.example.com", letter(c) || digit(c) || c == L'-' || c == L'.'},
            {"first in a label", one + L"b.example.com", letter(c) || digit(c)},
            {"last in a label", L"a" + one + L".example.com", letter(c) || digit(c)},
            {"in the last label", L"example.c" + one + L"m", letter(c)},
            {"in an address", L"10.0.0." + one, digit(c)},
        };
        for (const auto& place : places) {
            const int code = code_of([&] { updater::check_full_qualified_domain_name(place.host); });
            // The code is compared, not just pass or fail, so a refusal under any code other than
            // 5352 also counts as wrong.
            if (code != (place.accepted ? -1 : 5352)) {
                char shown[16];
                // The 16-byte buffer fits the longest form, "U+1D41A " plus its terminator.
                std::snprintf(shown, sizeof shown, "U+%04X ", static_cast<unsigned>(c));
                wrong += shown + std::string(place.place) + ": " + std::to_string(code) + "\n";
            }
        }
    }
    EXPECT_EQ(wrong, "");
}

TEST(update_run_tables, server_urls_and_joins) {
    using updater::files_type;
    // The pair is the server's root URL and the files URL, which ends in update/ followed by the
    // third argument.
    EXPECT_EQ(updater::get_update_server_url(L"127.0.0.1", 4433, 0, files_type::update_files),
              std::make_pair(std::wstring(L"https://127.0.0.1:4433/"), std::wstring(L"https://127.0.0.1:4433/update/0")));
    // Utilities get /utils after the same path, and the host keeps its letter case.
    EXPECT_EQ(updater::get_update_server_url(L"Updates.Example.test", 443, 12, files_type::update_utilities).second,
              L"https://Updates.Example.test:443/update/12/utils");
    // The URL builder applies the host check, so localhost gives the same 5352 as
    // check_full_qualified_domain_name.
    EXPECT_EQ(code_of([] { updater::get_update_server_url(L"localhost", 443, 0, files_type::update_files); }), 5352);
    // A files_type value of 2, outside the two named ones, gives 5366.
    EXPECT_EQ(code_of([] { updater::get_update_server_url(L"a.bc", 443, 0, static_cast<files_type>(2)); }), 5366);

    struct join {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* expected;
    };
    // The joins place one slash at the seam: one is dropped when both sides have one, and one is
    // added when neither has. Only the seam is touched, so x// and /y give x//y, and an empty
    // first part still gives a leading slash.
    for (const join& j : {join{L"x/", L"/y", L"x/y"}, join{L"x", L"y", L"x/y"}, join{L"x//", L"/y", L"x//y"},
                          join{L"x/", L"y", L"x/y"}, join{L"x", L"/y", L"x/y"}, join{L"", L"y", L"/y"},
                          join{L"", L"", L"/"}, join{L"", L"/", L"/"}}) {
        EXPECT_EQ(updater::concatenate_url_paths(j.first, j.second), j.expected) << j.first << L" + " << j.second;
    }
    EXPECT_EQ(updater::version_of_update_compatibility_to_wstring(0), L"0");
    // The value prints as unsigned decimal up to 2^32 - 1 without wrapping.
    EXPECT_EQ(updater::version_of_update_compatibility_to_wstring(4294967295u), L"4294967295");
}

TEST(update_run_tables, the_builtin_key_is_a_point_of_the_curve) {
    test_support::temp_dir dir;
    ::setenv("ULVO_REGISTRY", (dir / "none.reg").c_str(), 1);
    const updater::public_key_t key = updater::get_binary_public_key();
    ::unsetenv("ULVO_REGISTRY");
    ASSERT_EQ(key.size(), 33u);
    // 33 octets starting with 0x02 or 0x03 is the SEC 1 compressed form. set_public_key then shows
    // the point lies on secp256k1.
    EXPECT_TRUE(key[0] == 0x02 || key[0] == 0x03);
    openssl::key point(openssl::secp256k1_curve);
    EXPECT_NO_THROW(point.set_public_key(key));
}

}  // namespace
