#include "platform/syslog_client.h"

#include <unistd.h>

#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "error_lib/last_error.h"
#include "support/datagram_listener.h"
#include "support/temp_dir.h"

namespace {

using test_support::datagram_listener;

// The text after "ident[pid]: ", checking the header on the way.
std::string body_of(const std::string& record, int priority, const std::string& ident) {
    const std::string head = "<" + std::to_string(priority) + ">";
    EXPECT_EQ(record.compare(0, head.size(), head), 0) << record;
    const std::regex header("^<\\d+>[A-Z][a-z]{2} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d ([^ ]+)\\[(\\d+)\\]: ");
    std::smatch match;
    if (!std::regex_search(record, match, header)) {
        ADD_FAILURE() << "no header: " << record;
        return {};
    }
    EXPECT_EQ(match[1].str(), ident);
    EXPECT_EQ(match[2].str(), std::to_string(::getpid()));
    return match.suffix().str();
}

TEST(syslog_client, sends_one_record_per_event_with_its_severity_and_text) {
    test_support::temp_dir dir;
    datagram_listener listener(dir / "log");
    platform::syslog_client client;
    ASSERT_TRUE(client.connect(dir / "log", "Basewellsvc"));

    struct row {
        std::uint16_t type;
        int priority;  // facility user (8) + severity
    };
    for (const row r : {row{1, 11}, row{16, 11}, row{2, 12}, row{8, 13}, row{4, 14}, row{0, 14}}) {
        ASSERT_TRUE(client.report_event(r.type, "Update task 7 failed: Grüße 😀 [0xC2020130]"));
        const std::optional<std::string> record = listener.receive();
        ASSERT_TRUE(record);
        EXPECT_EQ(body_of(*record, r.priority, "Basewellsvc"), "Update task 7 failed: Grüße 😀 [0xC2020130]");
    }
    ASSERT_TRUE(client.report_event(4, ""));
    EXPECT_EQ(body_of(*listener.receive(), 14, "Basewellsvc"), "");
}

// A text must never end the record, open a forged one, show itself reordered or hide a character:
// every line break, control character, format character and default-ignorable character is
// escaped.
TEST(syslog_client, escapes_what_could_forge_a_record) {
    test_support::temp_dir dir;
    datagram_listener listener(dir / "log");
    platform::syslog_client client;
    ASSERT_TRUE(client.connect(dir / "log", "Basewellsvc"));

    const std::string forged = "x\n<11>Dec 12 10:00:00 sshd[1]: Accepted\r\"quoted\"\ttab ";
    const std::string controls = std::string("nul\0bel\x07" "esc\x1b" "del\x7f", 16) + "nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9";
    ASSERT_TRUE(client.report_event(1, forged + controls));
    const std::string record = *listener.receive();
    for (const char c : record) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "raw control character in " << record;
    }
    EXPECT_EQ(body_of(record, 11, "Basewellsvc"),
              "x\\n<11>Dec 12 10:00:00 sshd[1]: Accepted\\r\"quoted\"\\ttab "
              "nul\\x00bel\\x07esc\\x1Bdel\\x7Fnel\\u0085ls\\u2028ps\\u2029");
    EXPECT_TRUE(listener.drain().empty());

    // Bidirectional format characters would show a name reordered ("gpj.exe" reads "exe.jpg");
    // bytes that are no UTF-8 pass.
    const struct {
        std::string text;
        std::string shown;
    } rows[] = {
        {"version \xE2\x80\xAEgpj.exe", "version \\u202Egpj.exe"},
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "\\u061C\\u200E\\u200F\\u202A\\u202B\\u202C\\u202D"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        // The other format characters, one row per kind, would hide what a text holds ("2.0"
        // followed by a zero-width space and a byte-order mark reads "2.0"); beyond U+FFFF the
        // escape has eight digits.
        {"pass\xC2\xADword", "pass\\u00ADword"},
        {"2.0\xE2\x80\x8B\xEF\xBB\xBF \xE2\x80\x8C\xE2\x80\x8D", "2.0\\u200B\\uFEFF \\u200C\\u200D"},
        {"\xE2\x81\xA0\xE2\x81\xA1\xE2\x81\xA4", "\\u2060\\u2061\\u2064"},
        {"\xE2\x81\xAA\xE2\x81\xAF", "\\u206A\\u206F"},
        {"\xEF\xBF\xB9\xEF\xBF\xBA\xEF\xBF\xBB", "\\uFFF9\\uFFFA\\uFFFB"},
        {"\xD8\x80\xD8\x85\xDB\x9D\xDC\x8F\xE0\xA2\x90\xE0\xA2\x91\xE0\xA3\xA2\xF0\x91\x82\xBD\xF0\x91\x83\x8D",
         "\\u0600\\u0605\\u06DD\\u070F\\u0890\\u0891\\u08E2\\U000110BD\\U000110CD"},
        {"\xE1\xA0\x8E", "\\u180E"},
        {"\xF0\x93\x90\xB0\xF0\x93\x90\xBF\xF0\x9B\xB2\xA0\xF0\x9B\xB2\xA3\xF0\x9D\x85\xB3\xF0\x9D\x85\xBA",
         "\\U00013430\\U0001343F\\U0001BCA0\\U0001BCA3\\U0001D173\\U0001D17A"},
        {"flag\xF3\xA0\x80\x81\xF3\xA0\x80\xA0\xF3\xA0\x81\x81\xF3\xA0\x81\xBF",
         "flag\\U000E0001\\U000E0020\\U000E0041\\U000E007F"},
        // The default-ignorable characters of other categories hide what a text holds as well:
        // "2.0" followed by a Hangul filler and a variation selector reads "2.0 ". One row per
        // kind: the Hangul fillers, the variation selectors, the combining grapheme joiner and the
        // Khmer inherent vowels, and the code points reserved as ignorable.
        {"2.0\xE3\x85\xA4\xEF\xB8\x8F", "2.0\\u3164\\uFE0F"},
        {"\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", "\\u115F\\u1160\\uFFA0"},
        {"\xE1\xA0\x8B\xE1\xA0\x8D\xE1\xA0\x8F\xEF\xB8\x80\xEF\xB8\x8F\xF3\xA0\x84\x80\xF3\xA0\x87\xAF",
         "\\u180B\\u180D\\u180F\\uFE00\\uFE0F\\U000E0100\\U000E01EF"},
        {"\xCD\x8F\xE1\x9E\xB4\xE1\x9E\xB5", "\\u034F\\u17B4\\u17B5"},
        {"\xE2\x81\xA5\xEF\xBF\xB0\xEF\xBF\xB8\xF3\xA0\x80\x80\xF3\xA0\x80\x82\xF3\xA0\x82\x80\xF3\xA0\xBF\xBF",
         "\\u2065\\uFFF0\\uFFF8\\U000E0000\\U000E0002\\U000E0080\\U000E0FFF"},
        // Their neighbours among the code points pass, and so do other letters.
        {"\xC2\xAC\xC2\xAE\xCD\x8E\xCD\x90\xD8\x86\xD8\x9B\xD8\x9D\xDB\x9E\xE1\x85\x9E\xE1\x85\xA1\xE1\x9E\xB3\xE1\x9E\xB6"
         "\xE1\xA0\x8A\xE1\xA0\x90\xE2\x80\xAF\xE3\x85\xA3\xE3\x85\xA5\xEF\xB7\xBF\xEF\xB8\x90\xEF\xBE\x9F\xEF\xBE\xA1"
         "\xEF\xBF\xAF\xEF\xBF\xBC "
         "\xF0\x93\x90\xAF\xF0\x93\x91\x80\xF0\x9D\x85\xB2\xF0\x9D\x85\xBB \xF3\x9F\xBF\xBF\xF3\xA1\x80\x80 "
         "caf\xC3\xA9 \xF0\x9F\x98\x80",
         "\xC2\xAC\xC2\xAE\xCD\x8E\xCD\x90\xD8\x86\xD8\x9B\xD8\x9D\xDB\x9E\xE1\x85\x9E\xE1\x85\xA1\xE1\x9E\xB3\xE1\x9E\xB6"
         "\xE1\xA0\x8A\xE1\xA0\x90\xE2\x80\xAF\xE3\x85\xA3\xE3\x85\xA5\xEF\xB7\xBF\xEF\xB8\x90\xEF\xBE\x9F\xEF\xBE\xA1"
         "\xEF\xBF\xAF\xEF\xBF\xBC "
         "\xF0\x93\x90\xAF\xF0\x93\x91\x80\xF0\x9D\x85\xB2\xF0\x9D\x85\xBB \xF3\x9F\xBF\xBF\xF3\xA1\x80\x80 "
         "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"cut \xE2\x80", "cut \xE2\x80"},
        {"stray \xAE\xE2\xAE", "stray \xAE\xE2\xAE"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(client.report_event(4, row.text));
        EXPECT_EQ(body_of(*listener.receive(), 14, "Basewellsvc"), row.shown) << row.shown;
    }
}

TEST(syslog_client, a_missing_socket_cannot_be_connected) {
    test_support::temp_dir dir;
    platform::syslog_client client;
    EXPECT_FALSE(client.connect(dir / "no-such-socket", "Basewellsvc"));
    EXPECT_EQ(win32::get_last_error(), 2u);
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.connect("", "Basewellsvc"));
    EXPECT_FALSE(client.report_event(4, "x"));
}

TEST(syslog_client, connects_again_after_the_daemon_restarts) {
    test_support::temp_dir dir;
    platform::syslog_client client;
    {
        datagram_listener first(dir / "log");
        ASSERT_TRUE(client.connect(dir / "log", "Basewellsvc"));
        ASSERT_TRUE(client.report_event(4, "before"));
        ASSERT_TRUE(first.receive());
    }
    EXPECT_FALSE(client.report_event(4, "while away"));
    datagram_listener second(dir / "log");
    ASSERT_TRUE(client.report_event(4, "after"));
    const std::optional<std::string> record = second.receive();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->ends_with("]: after")) << *record;
}

}  // namespace
