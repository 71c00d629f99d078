/*
 * Tests the parsers that read the worker's output. A table and a randomized comparison against a
 * regex oracle both pin down which texts match_error_output accepts as an "application_exception
 * [code: N]" header, and the code and message it returns. download_failure_in_one_line turns a
 * drawn error stack into one line and leaves other text unchanged. parse_update_information reads
 * four trimmed lines and rejects short or badly dated input with error codes.
 */
#include "updater_lib/details/fetchwright_output.h"

#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/error_code.h"
#include "worker_output_oracle.h"

namespace {

using updater::details::match_error_output;
using updater::details::parse_update_information;
using test_support::code_of;

// Rows taken from the cases below: the code must fit in int (2147483647 matches, 2147483648 does
// not), and leading zeros are read ("007" gives 7). Line breaks after the message are dropped, but
// inner ones and spaces are kept. A '|' in the message, text after "]" on the header line, a
// capital letter or a leading space all reject the text.
TEST(fetchwright_output, error_text_table) {
    struct row {
        std::string text;
        bool matches;
        int code;
        std::string message;
    };
    const row rows[] = {
        {"application_exception [code: 5405]", true, 5405, ""},
        {"application_exception [code: 5405]\r\n\n\r", true, 5405, ""},
        {"application_exception [code: 5405]\r\nfirst line\r\nsecond line", true, 5405, "first line\r\nsecond line"},
        {"application_exception [code: 5405]\nline\n\n\nnext\r\n", true, 5405, "line\n\n\nnext"},
        {"application_exception [code: 007]\n x ", true, 7, " x "},
        {"application_exception [code: 2147483647]", true, 2147483647, ""},
        {"application_exception [code: 2147483648]", false, 0, ""},
        {"application_exception [code: 5405]\nbad | text", false, 0, ""},
        {"application_exception [code: 5405] trailing", false, 0, ""},
        {"application_exception [code: ]", false, 0, ""},
        {"application_exception [code: -5]", false, 0, ""},
        {"Application_exception [code: 5405]", false, 0, ""},
        {" application_exception [code: 5405]", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const row& r : rows) {
        const auto error = match_error_output(r.text);
        // ASSERT ends the test at the first row whose match disagrees, so the field checks never
        // run on an absent value.
        ASSERT_EQ(error.has_value(), r.matches) << r.text;
        // Rows that do not match have no code or message to compare.
        if (!error) continue;
        EXPECT_EQ(error->code, r.code) << r.text;
        EXPECT_EQ(error->message, r.message) << r.text;
    }
}

// The hand parser accepts exactly what the pattern accepts, with the same groups, over many short
// texts made of the pieces that matter.
TEST(fetchwright_output, error_parser_agrees_with_the_pattern) {
    // The header prefix, digits, "]", line breaks and "|" reach each branch the table exercises,
    // and the 11-digit piece overflows int.
    const std::string pieces[] = {"application_exception [code: ", "5", "0", "]", "\r", "\n", "|", "x", " ", "\r\n",
                                  "99999999999", "]\n"};
    // The fixed seed gives the same 4000 texts on every run, so the text printed with a failure
    // reproduces it.
    std::mt19937 random(28);
    int matched = 0;
    for (int round = 0; round < 4000; ++round) {
        const char* const starts[] = {"", "application_exception [code: ", "application_exception [code: 5]"};
        // round % 3 cycles through three starts: none, a header without a code, and a full header
        // with code 5. The last lets short tails still match.
        std::string text = starts[round % 3];
        // Appends 0 to 9 pieces chosen at random, with repeats.
        const int count = static_cast<int>(random() % 10);
        for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        const auto expected = worker_output_oracle::match_with_regex(text);
        const auto actual = match_error_output(text);
        ASSERT_EQ(actual.has_value(), expected.has_value()) << text;
        if (!actual) continue;
        ++matched;
        EXPECT_EQ(actual->code, expected->code) << text;
        EXPECT_EQ(actual->message, expected->message) << text;
    }
    EXPECT_GT(matched, 200);  // the texts reach both sides of the pattern
}

// A failed download's stack, as the worker draws it over lines, reads as one line; another text
// stays as it is.
TEST(fetchwright_output, a_download_failure_reads_as_one_line) {
    const std::string refused = "Unexpected HTTP status: Forbidden (403). URL: https://127.0.0.1:8443/update/0/info2.txt";
    const struct {
        std::string worker;
        std::string shown;
    } rows[] = {
        {"Error file download. Stack errors:\n\\-> Maximum retry count was reached.\n.\\-> " + refused,
         "Error file download: Maximum retry count was reached; before that: " + refused},
        {"Error file download. Stack errors:\n\\-> Maximum retry count was reached.\n.\\-> " + refused +
             "\n..\\-> Maximum retry count was reached.\n...\\-> " + refused,
         "Error file download: Maximum retry count was reached; before that: " + refused +
             "; before that: Maximum retry count was reached; before that: " + refused},
        {"Error file download. Stack errors:. Maximum retry count was reached.",
         "Error file download: Maximum retry count was reached"},
        {"Error file download. Stack errors:", "Error file download"},
        // An entry's own line break stays in it.
        {"Error file download. Stack errors:\n\\-> a\nb\n.\\-> c", "Error file download: a\nb; before that: c"},
        {"Error file download. Stack errors: not drawn", "Error file download. Stack errors: not drawn"},
        {"File on update server is not available. URL: x", "File on update server is not available. URL: x"},
    };
    // Per the rows, each "\\->" entry loses its trailing period and the entries are joined newest
    // first with "; before that: ". The one-entry form ". X." becomes ": X", and an empty stack
    // leaves just "Error file download".
    for (const auto& r : rows) EXPECT_EQ(updater::details::download_failure_in_one_line(r.worker), r.shown) << r.worker;
}

TEST(fetchwright_output, result_lines_are_trimmed_and_need_four_line_feeds) {
    // Spaces and a tab are trimmed and "\r\n" ends a line. The empty third line gives an empty
    // utility_path, and "extra" after the fourth line feed is ignored. The date, a leap second on
    // a leap day, is accepted.
    const auto result = parse_update_information(" 2016-02-29T23:59:60Z \r\n/d/p.bin\r\n\r\n\t12.3 \r\nextra");
    EXPECT_EQ(result.release_date, L"2016-02-29T23:59:60Z");
    EXPECT_EQ(result.package_path, L"/d/p.bin");
    EXPECT_EQ(result.utility_path, L"");
    EXPECT_EQ(result.version, L"12.3");

    // Only three line feeds, like the empty text, gives 5397; a first line that is not a date
    // gives 5388.
    EXPECT_EQ(code_of([] { parse_update_information("2016-02-29T23:59:60Z\n/d/p\n\n12.3"); }), 5397);
    EXPECT_EQ(code_of([] { parse_update_information(""); }), 5397);
    EXPECT_EQ(code_of([] { parse_update_information("yesterday\n/d/p\n\n12.3\n"); }), 5388);
}

}  // namespace
