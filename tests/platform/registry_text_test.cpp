/*
 * Tests the registry text document. It parses REGEDIT4 files into keys and typed values, refuses
 * corrupt or wrongly encoded text with the line and cause, compares names by Unicode upper case,
 * edits values and keys while keeping every other line, and writes text that parses back to the
 * same values. A parse returns a result that tests true on success and fills an optional
 * parse_failure with a line and a reason. An unedited document serializes to its input byte for
 * byte. Key paths passed to lookups and edits leave out the HKEY_LOCAL_MACHINE root.
 */
#include "platform/registry_text.h"

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::registry::document;
using platform::registry::parse_failure;
using platform::registry::text_data;
using platform::registry::value;

using bytes = std::vector<std::uint8_t>;

// Joins the seconds and nanoseconds of this thread's processor clock into one duration, so two
// readings subtract directly.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Uses CRLF line ends, a comment line, an indented comment inside a key, a hex value continued
// with a backslash, hex(n) values with a type, an empty hex value, the default value @ and a
// second key whose root is written in lower case; the round trip must keep each of these as
// written.
const char* const hand_written =
    "REGEDIT4\r\n"
    "; written by hand\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App]\r\n"
    "\"Dir\"=\"C:\\\\dir \\\"quoted\\\"\"\r\n"
    "\"Level\"=dword:0000000A\r\n"
    "  ; a comment inside the key\r\n"
    "\"Key\"=hex:01,02,\\\r\n"
    "  03,ff\r\n"
    "\"Wide\"=hex(1):41,00,3d,d8,00,de,00,00\r\n"
    "\"Big\"=hex(b):01,00,00,00,00,00,00,80\r\n"
    "\"Empty\"=hex:\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[hkey_local_machine\\SOFTWARE\\Vendor\\App\\Sub]\r\n";

TEST(registry_text, hand_written_file_parses_and_comes_back_byte_for_byte) {
    parse_failure failure;
    const auto doc = document::parse(hand_written, &failure);
    ASSERT_TRUE(doc) << failure.line << ": " << failure.reason;

    const std::wstring key = L"SOFTWARE\\Vendor\\App";
    struct expected {
        const wchar_t* name;
        std::uint32_t type;
        bytes data;
    };
    // Names are looked up in other cases (dir, LEVEL), so matching folds case. dword:0000000A
    // becomes the little-endian bytes 10,0,0,0, hex(b) gives type 11, and @ is the value with the
    // empty name.
    const expected cases[] = {
        {L"dir", 1, text_data(L"C:\\dir \"quoted\"")},
        {L"LEVEL", 4, {10, 0, 0, 0}},
        {L"Key", 3, {1, 2, 3, 0xff}},
        {L"Wide", 1, text_data(L"A\U0001F600")},
        {L"Big", 11, {1, 0, 0, 0, 0, 0, 0, 0x80}},
        {L"Empty", 3, {}},
        {L"", 1, text_data(L"default")},
    };
    for (const auto& c : cases) {
        const value* v = doc->find_value(key, c.name);
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_EQ(v->type, c.type) << c.name;
        EXPECT_EQ(v->data, c.data) << c.name;
    }
    // A value is found only in its own key, never in the parent key.
    EXPECT_EQ(doc->find_value(key, L"missing"), nullptr);
    EXPECT_EQ(doc->find_value(L"SOFTWARE\\Vendor", L"Dir"), nullptr);
    // Vendor has no header of its own but exists because keys below it do; a partial name such as
    // Vend does not count, and neither does a key below the deepest one.
    EXPECT_TRUE(doc->key_exists(L"software\\vendor"));
    EXPECT_TRUE(doc->key_exists(L"SOFTWARE\\Vendor\\App\\SUB"));
    EXPECT_FALSE(doc->key_exists(L"SOFTWARE\\Vend"));
    EXPECT_FALSE(doc->key_exists(L"SOFTWARE\\Vendor\\App\\Sub\\Deeper"));
    EXPECT_EQ(doc->serialize(), hand_written);
}

TEST(registry_text, corrupt_texts_are_refused_with_the_line_at_fault) {
    const std::string head = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n";
    struct corrupt {
        std::string text;
        std::size_t line;
    };
    const corrupt cases[] = {
        {"", 1},
        {"REGEDIT5\n", 1},
        {"Windows Registry Editor Version 5.00\n", 1},
        {"\xEF\xBB\xBFREGEDIT5\n", 1},
        {"\xEF\xBB\xBF\xEF\xBB\xBFREGEDIT4\n", 1},
        {head + "\"X\"=dword:0000000", 0},  // cut short: no line end
        {head + "\"X\"=\"abc\n", 3},
        {head + "\"X\"=dword:0000001\n", 3},
        {head + "\"X\"=dword:0000000g\n", 3},
        {head + "\"X\"=hex:01,2\n", 3},
        {head + "\"X\"=hex:01,\n", 3},
        {head + "\"X\"=hex:01,02\\\n  03\n", 3},
        {head + "\"X\"=hex:01,\\\n", 3},
        {head + "\"X\"=hex:01,\\\n\n", 3},
        {head + "\"X\"=hex(12345678a):00\n", 3},
        {head + "\"X\" = \"a\"\n", 3},
        {head + "\"X\"=\"a\\n\"\n", 3},
        {head + "\"X\"=\"a\" ; comment\n", 3},
        {head + "\"X\"=str:abc\n", 3},
        {head + "X=\"a\"\n", 3},
        {head + "\"X\"=\"a\"\n\"x\"=dword:00000001\n", 4},
        {head + "@=\"a\"\n\"\"=\"b\"\n", 4},
        {head + "[HKEY_LOCAL_MACHINE\\software\\a]\n", 3},
        {head + "[HKEY_CURRENT_USER\\SOFTWARE\\A]\n", 3},
        {head + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\B]\n", 3},
        {head + "[HKEY_LOCAL_MACHINE]\n", 3},
        {head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\B]\n", 3},
        {head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\B\n", 3},
        {head + "\"X\"=\"a\tb\x01\"\n", 3},
        {head + "\"X\"=\"a\rb\"\n", 3},
        {head + "\"X\"=\"\xC3\x28\"\n", 3},
        {"REGEDIT4\n\"X\"=\"a\"\n", 2},
        {head + std::string(platform::registry::max_file_size, ';') + "\n", 0},
    };
    for (const auto& c : cases) {
        parse_failure failure;
        EXPECT_FALSE(document::parse(c.text, &failure)) << c.text.substr(0, 80);
        // Each refusal must also give a reason that is not empty, printed next to the offending
        // text.
        EXPECT_EQ(failure.line, c.line) << c.text.substr(0, 80) << " -> " << failure.reason;
        EXPECT_FALSE(failure.reason.empty());
    }
}

// What a hand edit on another system leaves: the line and the cause are named, and a UTF-8
// byte-order mark is no fault at all.
TEST(registry_text, hand_edits_are_named_by_line_and_cause_and_a_utf8_mark_is_accepted) {
    const std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"RuntimeDir\"=\"/run/ulvo\"\n";
    // Widens each byte into a two-byte unit in the chosen byte order, optionally after the
    // matching mark, which turns ASCII text into UTF-16.
    const auto utf16 = [](const std::string& text, bool big_endian, bool mark) {
        std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
        for (const char c : text) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
        return out;
    };
    const struct {
        std::string text;
        std::size_t line;
        std::string cause;
    } cases[] = {
        {utf16("REGEDIT4\n" + body, false, true), 1, "the file is UTF-16 text; save it as UTF-8"},
        {utf16("REGEDIT4\n" + body, true, true), 1, "the file is UTF-16 text; save it as UTF-8"},
        {utf16("REGEDIT4\n" + body, false, false), 1, "the file is UTF-16 text; save it as UTF-8"},
        {"REGEDIT4\n" + body + "\"runtimedir\"=\"/tmp\"\n", 4,
         "the value \"runtimedir\" is given a second time in the key [HKEY_LOCAL_MACHINE\\SOFTWARE\\A]"},
        {"REGEDIT4\n" + body + "\"RUNTIMEDIR\"=\"/tmp\"\n", 4, "is given a second time"},
        // The registry folds "\u017F" to "S": the same name as far as the programs are concerned.
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"S\"=\"1\"\n\"\xC5\xBF\"=\"2\"\n", 4, "is given a second time"},
        {"REGEDIT4\n" + body + "[HKEY_LOCAL_MACHINE\\software\\a]\n", 4, "is given a second time"},
        {"REGEDIT4\n" + body + "; caf\xE9\n", 4, "the byte 0xE9 at column 6 is not UTF-8"},
        {"REGEDIT4\n" + body + "\"X\"=\"\xED\xA0\x80\"\n", 4, "the byte 0xED at column 6 is not UTF-8"},
    };
    for (const auto& c : cases) {
        parse_failure failure;
        EXPECT_FALSE(document::parse(c.text, &failure)) << c.cause;
        EXPECT_EQ(failure.line, c.line) << failure.reason;
        EXPECT_NE(failure.reason.find(c.cause), std::string::npos) << failure.reason;
    }

    // With either line end, a leading UTF-8 mark is accepted and kept by serialize, and a new
    // value line uses the file's own line end.
    for (const std::string end : {"\n", "\r\n"}) {
        const std::string marked = "\xEF\xBB\xBFREGEDIT4" + end + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]" + end +
                                   "\"RuntimeDir\"=\"/run/ulvo\"" + end;
        auto doc = document::parse(marked);
        ASSERT_TRUE(doc);
        ASSERT_NE(doc->find_value(L"SOFTWARE\\A", L"RuntimeDir"), nullptr);
        EXPECT_EQ(doc->serialize(), marked);
        doc->set_value(L"SOFTWARE\\A", value{L"LogsDir", 1, text_data(L"/var/log/ulvo")});
        EXPECT_EQ(doc->serialize(), marked + "\"LogsDir\"=\"/var/log/ulvo\"" + end) << "the mark stays in front";
    }
}

TEST(registry_text, names_compare_by_their_unicode_upper_case) {
    using platform::registry::same_name;
    EXPECT_TRUE(same_name(L"updates_public_key", L"UPDATES_PUBLIC_KEY"));
    EXPECT_TRUE(same_name(L"update\u017F_public_key", L"updates_public_key"));
    EXPECT_TRUE(same_name(L"Runt\u0131meDir", L"RuntimeDir"));
    EXPECT_TRUE(same_name(L"SOFTWARE\\\u00E4", L"software\\\u00C4"));
    EXPECT_FALSE(same_name(L"RuntimeDir", L"RuntimeDi"));
    EXPECT_FALSE(same_name(L"a\\b", L"a/b"));
    // What the registry folds, it finds: a document looks names up the same way.
    const auto doc = document::parse("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\"updates_public_key\"=hex:02\n");
    ASSERT_TRUE(doc);
    EXPECT_NE(doc->find_value(L"\u017FOFTWARE\\a", L"update\u017F_public_key"), nullptr);
}

TEST(registry_text, edits_keep_every_other_line_and_reparse) {
    auto doc = document::parse(hand_written);
    ASSERT_TRUE(doc);
    const std::wstring key = L"SOFTWARE\\Vendor\\App";
    // LEVEL replaces the data on the existing line but keeps the written name "Level". New goes
    // after the key's last value, before the blank line. A value in a missing key adds that key's
    // header at the end, after a blank line and with the HKEY_LOCAL_MACHINE root, using the file's
    // CRLF line ends.
    doc->set_value(key, value{L"LEVEL", 4, {7, 0, 0, 0}});
    doc->set_value(key, value{L"New", 1, text_data(L"n")});
    EXPECT_FALSE(doc->add_key(L"software\\VENDOR"));  // exists through the keys below it
    EXPECT_TRUE(doc->add_key(L"SOFTWARE\\Other"));
    doc->set_value(L"SOFTWARE\\Other\\Deep", value{L"T", 3, {9}});

    EXPECT_EQ(doc->serialize(),
              "REGEDIT4\r\n"
              "; written by hand\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App]\r\n"
              "\"Dir\"=\"C:\\\\dir \\\"quoted\\\"\"\r\n"
              "\"Level\"=dword:00000007\r\n"
              "  ; a comment inside the key\r\n"
              "\"Key\"=hex:01,02,\\\r\n"
              "  03,ff\r\n"
              "\"Wide\"=hex(1):41,00,3d,d8,00,de,00,00\r\n"
              "\"Big\"=hex(b):01,00,00,00,00,00,00,80\r\n"
              "\"Empty\"=hex:\r\n"
              "@=\"default\"\r\n"
              "\"New\"=\"n\"\r\n"
              "\r\n"
              "[hkey_local_machine\\SOFTWARE\\Vendor\\App\\Sub]\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\\Deep]\r\n"
              "\"T\"=hex:09\r\n");
    EXPECT_TRUE(document::parse(doc->serialize()));
}

TEST(registry_text, every_value_survives_a_write_and_a_read) {
    bytes long_block(300);
    // The 300 bytes run 0 to 255 and then 0 to 43, which makes a binary value long enough to wrap
    // over several lines.
    for (std::size_t i = 0; i < long_block.size(); ++i) long_block[i] = static_cast<std::uint8_t>(i);
    // Includes data that is not clean text: an embedded null, a lone surrogate, a line break, a
    // missing terminator, odd length, a short dword and a custom type number. Each must come back
    // with its type and bytes unchanged, so the writer must choose a form that keeps the exact
    // bytes.
    const value cases[] = {
        {L"plain", 1, text_data(L"/var/lib/ulvo")},
        {L"quotes \"and\" \\", 1, text_data(L"a \"b\" \\c\\")},
        {L"unicode \u00e9", 1, text_data(L"\u00e9\u4e2d\U0001F600\t")},
        {L"", 1, text_data(L"")},
        {L"embedded null", 1, text_data(std::wstring(L"a\0b", 3))},
        {L"lone surrogate", 1, text_data(std::wstring(1, static_cast<wchar_t>(0xD800)))},
        {L"control", 1, text_data(L"line\nbreak")},
        {L"no terminator", 1, {0x41, 0x00}},
        {L"odd", 1, {0x41}},
        {L"expand", 2, text_data(L"%PATH%")},
        {L"dword", 4, {0x78, 0x56, 0x34, 0x12}},
        {L"short dword", 4, {1, 2}},
        {L"binary", 3, long_block},
        {L"empty binary", 3, {}},
        {L"qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
        {L"custom type", 0x12345678, {0xab}},
    };
    document doc;
    for (const auto& v : cases) doc.set_value(L"SOFTWARE\\T", v);
    const std::string text = doc.serialize();
    parse_failure failure;
    const auto back = document::parse(text, &failure);
    ASSERT_TRUE(back) << failure.line << ": " << failure.reason << "\n" << text;
    for (const auto& v : cases) {
        const value* read = back->find_value(L"SOFTWARE\\T", v.name);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->type, v.type);
        EXPECT_EQ(read->data, v.data);
    }
    // Every written line, measured up to its '\n', is at most 80 characters long, including the
    // wrapped binary value.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_LE(end - start, 80u) << "long binary values wrap";
    }
}

TEST(registry_text, key_and_value_names_are_checked) {
    // Key paths need nonempty parts between single backslashes and no control characters, while
    // spaces and ] are allowed; a value name may be empty.
    for (const wchar_t* good : {L"A", L"A\\B", L"A B\\C]D"}) EXPECT_TRUE(platform::registry::is_valid_key_path(good));
    for (const wchar_t* bad : {L"", L"\\A", L"A\\", L"A\\\\B", L"A\nB"}) {
        EXPECT_FALSE(platform::registry::is_valid_key_path(bad)) << bad;
    }
    EXPECT_TRUE(platform::registry::is_valid_value_name(L""));
    EXPECT_FALSE(platform::registry::is_valid_value_name(L"a\tb"));
    // Surrogate code units and values past 0x10FFFF are refused in key paths and in value names,
    // while whole supplementary characters are accepted.
    for (const wchar_t c : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000)}) {
        const std::wstring name = std::wstring(L"a") + c;
        EXPECT_FALSE(platform::registry::is_valid_key_path(name)) << static_cast<unsigned>(c);
        EXPECT_FALSE(platform::registry::is_valid_value_name(name)) << static_cast<unsigned>(c);
    }
    EXPECT_TRUE(platform::registry::is_valid_value_name(L"\U0001F600\U0010FFFF"));
}

TEST(registry_text, a_large_file_parses_in_linear_time) {
    // 50,000 keys, each with a value, just under the size cap. A parse that looked up every key
    // among the ones before it would take minutes of processor time; this bound only guards
    // liveness. It counts this thread's processor time, which the machine's load does not stretch.
    constexpr int keys = 50000;
    std::string text = "REGEDIT4\n";
    for (int i = 0; i < keys; ++i) {
        const std::string n = std::to_string(i);
        text += "[HKEY_LOCAL_MACHINE\\S\\K" + n + "]\n\"V\"=dword:00000001\n";
    }
    ASSERT_LT(text.size(), platform::registry::max_file_size);
    const auto start = thread_cpu_time();
    const auto doc = platform::registry::document::parse(text);
    ASSERT_TRUE(doc.has_value());
    // Samples every 997th key and looks it up in lower case.
    for (int i = 0; i < keys; i += 997) {
        const std::wstring key = L"s\\k" + std::to_wstring(i);
        ASSERT_NE(doc->find_value(key, L"v"), nullptr) << i;
    }
    EXPECT_TRUE(doc->key_exists(L"S"));
    // S exists through the keys below it, but K, which is only a prefix of each K<n>, does not.
    EXPECT_FALSE(doc->key_exists(L"S\\K"));
    EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(30));
}

}  // namespace
