/*
 * Exercises the file-backed registry helpers end to end: each test points the registry path
 * variable at a file in its own temporary directory, writes and reads values through the helpers,
 * and checks the file's text, its mode, the files beside it, and the code and log details of each
 * failure. failure_of turns a throwing call into its error code plus the details from the last
 * captured EXCEPTION log line, and expect_failures runs a table of such calls. Tests that change
 * state for the whole process (judging every read, killing a writer, dropping privileges) run in
 * forked children whose exit status names the first step that failed.
 */
#include "common/registry_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "platform/access_control.h"
#include "platform/files.h"
#include "platform/registry_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace registry_helpers;
using bytes = std::vector<std::uint8_t>;

// The key most tests use. Reads also find it as L"software\\t" and find values by a name in other
// case, so key and value names match without regard to case.
const std::wstring key = L"SOFTWARE\\T";

// What a call did: the error code of the std::system_error it threw, and the details it logged.
struct failure {
    int code = -1;          // -1: the call returned
    std::wstring details;   // as the "EXCEPTION" line carries them; empty when it has none
};

// Runs the call under a log capture. If it returns, the result keeps code -1 and empty details. If
// it throws std::system_error, the code is kept. The details are cut from the last "EXCEPTION "
// line: 10 is the length of that prefix, and the text runs up to the first "; ". For example,
// "EXCEPTION error code: 2 subkey: SOFTWARE\\T value: missing; ..." gives "error code: 2 subkey:
// SOFTWARE\\T value: missing". A line that begins with the exception's own what() text has no
// details, so they stay empty. Other exception types are not caught.
failure failure_of(const std::function<void()>& call) {
    test_support::log_capture capture;
    failure f;
    std::wstring what;
    try {
        call();
        return f;
    } catch (const std::system_error& e) {
        f.code = e.code().value();
        what = string_conversion::utf8_to_wide(e.what());
    }
    const auto lines = capture.texts_starting_with(L"EXCEPTION ");
    // "EXCEPTION <details>; <what>; <type>; file: ..." or, without details, "EXCEPTION <what>; ..."
    if (!lines.empty() && !lines.back().starts_with(L"EXCEPTION " + what + L"; ")) {
        // The find is made on the whole line. If "; " is absent, npos minus 10 still takes the
        // rest of the line.
        f.details = lines.back().substr(10, lines.back().find(L"; ") - 10);
    }
    return f;
}

// One row of a failure table: the call, the code it must throw, and the exact details it must log
// (empty for none).
struct failure_case {
    std::function<void()> call;
    int code;
    std::wstring details;
};

// Checks every row even after a mismatch. The details are streamed with a failed code check, so
// the report names the row.
void expect_failures(const std::vector<failure_case>& cases) {
    for (const auto& c : cases) {
        const failure f = failure_of(c.call);
        EXPECT_EQ(f.code, c.code) << c.details;
        EXPECT_EQ(f.details, c.details);
    }
}

// A root other than the local machine's.
const HKEY other_root = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});

// A registry file of the test's own, named by ULVO_REGISTRY.
class registry_file : public ::testing::Test {
protected:
    // Overwrites the variable on each test, so every test sees only the file in its fresh
    // temporary directory. Forked children inherit the setting.
    void SetUp() override { ::setenv("ULVO_REGISTRY", path.c_str(), 1); }

    // Replaces the whole file with the given bytes, as a hand edit or another writer would.
    void write(const std::string& text) const { test_support::write_bytes(path, text); }
    // Reads the file's bytes. A missing file gives an empty string.
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sorted names of every entry in the test's directory, used to prove that a write leaves only
    // the registry file and its ".lock" file, and no temporary copy. The callback returns true to
    // keep listing.
    std::vector<std::string> names_in_directory() const {
        std::vector<std::string> names;
        platform::list_directory(dir.path(), [&](const std::string& name, platform::entry_kind) {
            names.push_back(name);
            return true;
        });
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::temp_dir dir;
    // The path the helpers read and write. Its directory is removed with the fixture.
    std::string path = dir / "registry.reg";
};

// One value of each kind is written and read back. The string read also works through the WOW64
// variant, by a value name in other case.
TEST_F(registry_file, every_kind_round_trips_with_the_registry_sizes) {
    // The last character lies beyond U+FFFF, which is what the size check below counts.
    const std::wstring text = L"/var/lib/ulvo \U0001F600";
    set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"Text", text);
    set_dword_to_registry(HKEY_LOCAL_MACHINE, key.c_str(), L"Number", 0xDEADBEEF);
    set_binary_to_registry(HKEY_LOCAL_MACHINE, key, L"Block", {0, 1, 2, 0xff});
    set_binary_to_registry(HKEY_LOCAL_MACHINE, key, L"Empty", {});
    set_time_t_to_registry(HKEY_LOCAL_MACHINE, key, L"Time", -2);
    // The file time is stored and read back as a full 64-bit value.
    set_filetime_to_registry(HKEY_LOCAL_MACHINE, key, L"FileTime", 0x01D2030405060708ull);

    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"Text"), text);
    EXPECT_EQ(get_string_from_registry_WOW64(HKEY_LOCAL_MACHINE, key, L"text"), text);
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, L"software\\t", L"Number"), 0xDEADBEEFu);
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, key, L"Block"), (bytes{0, 1, 2, 0xff}));
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, key, L"Empty"), bytes{});
    EXPECT_EQ(get_pod_from_registry<std::time_t>(HKEY_LOCAL_MACHINE, key, L"Time"), -2);
    EXPECT_EQ(get_filetime_from_registry(HKEY_LOCAL_MACHINE, key, L"FileTime"), 0x01D2030405060708ull);

    // A character beyond U+FFFF takes two units; the terminator is stored.
    EXPECT_EQ(details::query_value_info(HKEY_LOCAL_MACHINE, key, L"Text"),
              std::make_pair(1u, static_cast<std::uint32_t>((text.size() + 1 + 1) * 2)));
    // A DWORD is type 4 with 4 bytes. A time_t is stored as a binary block (type 3) of 8 bytes.
    EXPECT_EQ(details::query_value_info(HKEY_LOCAL_MACHINE, key, L"Number"), std::make_pair(4u, 4u));
    EXPECT_EQ(details::query_value_info(HKEY_LOCAL_MACHINE, key, L"Time"), std::make_pair(3u, 8u));
    // The time_t is stored little-endian: -2 is 0xFFFFFFFFFFFFFFFE, so the low byte 0xfe comes
    // first. A binary read sees the raw bytes.
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, key, L"Time"), (bytes{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));

    // The file is readable by everyone, and a mode set by the installer is kept.
    struct stat st {};
    // A file the helpers create gets mode 0644.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // After chmod to 0640, a later write keeps 0640 rather than going back to 0644.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    set_dword_to_registry(HKEY_LOCAL_MACHINE, key.c_str(), L"Number", 1);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Only the file and its lock file remain after all the writes above.
    EXPECT_EQ(names_in_directory(), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

// Each read fails by a fixed rule. A missing key or value logs error code 2 with code 5174;
// other_root logs 6. A value too large for the reader's buffer logs 234 before its type is
// checked: bin5 (5 bytes) and "abcde" read as a DWORD. A value of the right size but another type
// throws 5175 and names both types. The time_t reader checks size first with 5442, so bin16 is
// refused for size; an 8-byte qword is refused for type 11.
TEST_F(registry_file, reads_fail_with_the_codes_and_details) {
    // 32766 characters is the most get_string_from_registry accepts. "too long" adds one more
    // character. "astral" ends in a 4-byte UTF-8 character that takes two UTF-16 units, so 32765 +
    // 2 = 32767 units. That reaches the same limit even though the wide string holds only 32766
    // characters.
    const std::string long_text(32766, 'x');
    write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n"
          "\"bin4\"=hex:01,02,03,04\n"
          "\"bin5\"=hex:01,02,03,04,05\n"
          "\"bin16\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f\n"
          "\"qword\"=hex(b):01,00,00,00,00,00,00,00\n"
          "\"num\"=dword:00000001\n"
          "\"text\"=\"abcde\"\n"
          "\"expand\"=hex(2):25,00,41,00,25,00,00,00\n"
          "\"empty\"=hex:\n"
          "\"long\"=\"" + long_text + "\"\n"
          "\"too long\"=\"" + long_text + "y\"\n"
          "\"astral\"=\"" + long_text.substr(1) + "\xF0\x9F\x98\x80\"\n");

    // Each of these makes a deferred call for one value name, so the table below can pair calls
    // with expected failures.
    const auto number = [](const wchar_t* name) {
        return [=] { get_dword_from_registry(HKEY_LOCAL_MACHINE, key, name); };
    };
    const auto block = [](const wchar_t* name) {
        return [=] { get_binary_from_registry(HKEY_LOCAL_MACHINE, key, name); };
    };
    const auto text = [](const wchar_t* name) {
        return [=] { get_string_from_registry(HKEY_LOCAL_MACHINE, key, name); };
    };
    const auto time = [](const wchar_t* name) {
        return [=] { get_pod_from_registry<std::time_t>(HKEY_LOCAL_MACHINE, key, name); };
    };
    expect_failures({
        {number(L"missing"), 5174, L"error code: 2 subkey: SOFTWARE\\T value: missing"},
        {[] { get_string_from_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\U", L"text"); }, 5174,
         L"error code: 2 subkey: SOFTWARE\\U value: text"},
        {[] { get_string_from_registry(other_root, key, L"text"); }, 5174, L"error code: 6 subkey: SOFTWARE\\T value: text"},
        {number(L"bin4"), 5175, L"Invalid value type 3 of the key SOFTWARE\\T'bin4. Expected type: 4"},
        {number(L"bin5"), 5174, L"error code: 234 subkey: SOFTWARE\\T value: bin5"},
        {number(L"text"), 5174, L"error code: 234 subkey: SOFTWARE\\T value: text"},
        {block(L"num"), 5175, L"Invalid value type 4 of the key SOFTWARE\\T'num. Expected type: 3"},
        {text(L"num"), 5175, L"Invalid value type 4 of the key SOFTWARE\\T'num. Expected type: 1"},
        {text(L"bin4"), 5175, L"Invalid value type 3 of the key SOFTWARE\\T'bin4. Expected type: 1"},
        {time(L"bin4"), 5442, L"Invalid size of value of the key SOFTWARE\\T'bin4. Expected size: 8"},
        {time(L"bin16"), 5442, L"Invalid size of value of the key SOFTWARE\\T'bin16. Expected size: 8"},
        {time(L"qword"), 5175, L"Invalid value type 11 of the key SOFTWARE\\T'qword. Expected type: 3"},
        {text(L"too long"), 5174, L"error code: 234 subkey: SOFTWARE\\T value: too long"},
        {text(L"astral"), 5174, L"error code: 234 subkey: SOFTWARE\\T value: astral"},
    });

    // The WOW64 read returns the 32767-character value that the plain read refused.
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"long").size(), 32766u);
    EXPECT_EQ(get_string_from_registry_WOW64(HKEY_LOCAL_MACHINE, key, L"too long").size(), 32767u);
    // A hex(2) value is returned as stored, with "%A%" not expanded.
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"expand"), L"%A%");
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, key, L"empty"), bytes{});
    // find_string_in_registry gives an empty optional for a missing value, but still throws 5175
    // for a value of the wrong type.
    EXPECT_FALSE(find_string_in_registry(HKEY_LOCAL_MACHINE, key, L"missing"));
    EXPECT_EQ(failure_of([] { find_string_in_registry(HKEY_LOCAL_MACHINE, key, L"num"); }).code, 5175);
    // One read for several values gives what the single reads give, in order, and fails alike.
    const auto batch = find_strings_in_registry(HKEY_LOCAL_MACHINE, key, {L"expand", L"missing", L"long"});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0], std::optional<std::wstring>(L"%A%"));
    EXPECT_FALSE(batch[1]);
    EXPECT_EQ(batch[2], find_string_in_registry(HKEY_LOCAL_MACHINE, key, L"long"));
    EXPECT_EQ(failure_of([] { find_strings_in_registry(HKEY_LOCAL_MACHINE, key, {L"expand", L"num"}); }).code, 5175);
    EXPECT_EQ(failure_of([] { find_strings_in_registry(HKEY_LOCAL_MACHINE, key, {L"too long"}); }).details,
              L"error code: 234 subkey: SOFTWARE\\T value: too long");

    ::unlink(path.c_str());
    // With the file removed, a read fails as a missing key does (code 2), and the find variants
    // give nullopt for every name.
    EXPECT_EQ(failure_of(text(L"text")).details, L"error code: 2 subkey: SOFTWARE\\T value: text");
    EXPECT_FALSE(find_string_in_registry(HKEY_LOCAL_MACHINE, key, L"text"));
    EXPECT_EQ(find_strings_in_registry(HKEY_LOCAL_MACHINE, key, {L"text", L"expand"}),
              (std::vector<std::optional<std::wstring>>{std::nullopt, std::nullopt}));
}

// Setting a value under SOFTWARE\\A\\B\\C adds a section for each missing level, in order from the
// top. Each section has a blank line before it, and the value goes in the deepest section.
TEST_F(registry_file, writes_create_each_missing_key_level) {
    const std::string only_software = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n";
    write(only_software);
    set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B\\C", L"V", L"v");
    EXPECT_EQ(read(), only_software +
                          "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                          "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n"
                          "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B\\C]\n\"V\"=\"v\"\n");
    // An existing first-level key takes values.
    set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"D", 1);
    // A value set on the existing first-level key reads back.
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"D"), 1u);

    // Kept to prove that none of the refused writes below changed the file.
    const std::string before = read();
    expect_failures({
        {[] { set_string_to_registry(HKEY_LOCAL_MACHINE, L"Lonely", L"V", L"v"); }, 5176, L""},
        {[] {
             // A single-level key, a null subkey and an empty subkey all throw 5176 and log no
             // details. A bad root or an empty path component throws 5177, with the details naming
             // the key where creation stopped. A value name with a control character throws 5178
             // and logs call result 87.
             const std::uint32_t number = 1;
             set_value_to_registry(HKEY_LOCAL_MACHINE, nullptr, L"V", &number);
         },
         5176, L""},
        {[] { open_or_create_key(HKEY_LOCAL_MACHINE, L""); }, 5176, L""},
        {[] { set_string_to_registry(other_root, L"SOFTWARE\\X", L"V", L"v"); }, 5177, L"key: SOFTWARE"},
        {[] { set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\\\X", L"V", L"v"); }, 5177, L"key: SOFTWARE\\"},
        {[] { set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"a\tb", L"v"); }, 5178,
         // The log line shows the tab escaped, as every control character.
         L"value: a\\tb call result: 87"},
    });
    // A name no UTF-8 file can hold would come back as another name: refused like a control
    // character.
    const std::wstring lone_high(1, static_cast<wchar_t>(0xD800));
    // A lone high surrogate, a lone low surrogate after a letter, and a code point past U+10FFFF
    // cannot be written as UTF-8. In a key name they give 5177; in a value name they give 5178.
    const std::wstring lone_low(1, static_cast<wchar_t>(0xDC00));
    const std::wstring beyond_unicode(1, static_cast<wchar_t>(0x110000));
    for (const std::wstring& bad : {lone_high, L"a" + lone_low, beyond_unicode}) {
        EXPECT_EQ(failure_of([&] { set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + bad, L"V", L"v"); }).code,
                  5177);
        EXPECT_EQ(failure_of([&] { set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE", bad, L"v"); }).code, 5178);
    }
    // The file is byte for byte what it was before the refused writes.
    EXPECT_EQ(read(), before);

    // A missing file is created by the first write.
    ::unlink(path.c_str());
    // With no file, the first write creates it with the header, the SOFTWARE section and the new
    // key's section.
    set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\N", L"V", L"v");
    EXPECT_EQ(read(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\N]\n\"V\"=\"v\"\n");

    // A file in a directory that does not exist fails the write; the writer does not wait for ever
    // (the child's alarm bounds it).
    ::setenv("ULVO_REGISTRY", (dir / "missing/registry.reg").c_str(), 1);
    // Run in a forked child because alarm(60) kills the whole process if the write waits too long.
    // The parent sees this as a death by signal, not exit 0. The child reports success only for
    // code 5177 with "key: SOFTWARE".
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        const failure f = failure_of([] { set_string_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\N", L"V", L"v"); });
        ::_exit(f.code == 5177 && f.details == L"key: SOFTWARE" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The failed write does not create the missing directory.
    EXPECT_FALSE(test_support::exists(dir / "missing"));
}

// Five files the reader must refuse: cut short, not text, wrong header, a value named twice (V and
// v differ only in case), and more than max_file_size bytes.
TEST_F(registry_file, a_corrupt_file_is_refused_and_never_replaced) {
    const std::string good = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=dword:00000001\n";
    std::string random(4096, '\0');
    // Bytes from a fixed formula, so every run feeds the parser the same non-text data.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
    const std::string corrupt_files[] = {
        good.substr(0, good.size() - 5),                // cut short
        random,                                         // not text at all
        "REGEDIT5\n" + good.substr(9),                  // bad header
        good + "\"v\"=dword:00000002\n",                // duplicate value
        good + std::string(platform::registry::max_file_size, ';') + "\n",  // oversized
    };
    // Counted before the loop and checked after it, so a refused file leaves no descriptor open.
    const int descriptors = test_support::open_descriptor_count();
    for (const std::string& text : corrupt_files) {
        write(text);
        {
            test_support::log_capture capture;
            // Every read of a corrupt file logs that the file is corrupt and reports error code
            // 1009.
            EXPECT_THROW(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), std::system_error);
            EXPECT_FALSE(capture.texts_starting_with(L"The registry file " + dir.wide("registry.reg") + L" is corrupt")
                             .empty());
        }
        EXPECT_EQ(failure_of([] { get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"); }).details,
                  L"error code: 1009 subkey: SOFTWARE\\T value: V");
        // A write into a key below SOFTWARE throws 5177, and one into SOFTWARE itself throws 5176.
        // Neither touches the file, and neither leaves a temporary file beside it.
        EXPECT_EQ(failure_of([] { set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"V", 3); }).code, 5177);
        EXPECT_EQ(failure_of([] { set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE", L"V", 3); }).code, 5176);
        EXPECT_TRUE(read() == text) << "the corrupt file was changed";
        EXPECT_EQ(names_in_directory(), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
    }
    EXPECT_EQ(test_support::open_descriptor_count(), descriptors);
}

// A file edited by hand stops every read and write with a text that names the file, the line and
// the cause (the codes stay 5174 and 5177); a UTF-8 byte-order mark is read past.
TEST_F(registry_file, a_hand_edited_file_is_refused_naming_its_line_and_cause) {
    const std::string body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=\"/run/ulvo\"\n";
    std::string utf16 = "\xFF\xFE";
    // Each character becomes a two-byte little-endian unit, after the byte-order mark FF FE.
    for (const char c : "REGEDIT4\n" + body) utf16 += std::string{c, '\0'};
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {utf16, " at line 1: the file is UTF-16 text; save it as UTF-8."},
        {"REGEDIT4\n" + body + "\"v\"=\"/tmp\"\n", " at line 4: the value \"v\" is given a second time in the key"},
        {"REGEDIT4\n" + body + "; \xFF\n", " at line 4: the byte 0xFF at column 3 is not UTF-8"},
    };
    for (const auto& c : cases) {
        write(c.text);
        // The message must begin with the expected text; rfind at 0 checks only that prefix.
        try {
            get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"V");
            ADD_FAILURE() << c.message;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 5174);
            const std::string expected = "The registry file " + path + " could not be read for the value \"V\": it is corrupt" + c.message;
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
        // A write says the same, with its own code.
        try {
            set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"W", L"w");
            ADD_FAILURE() << c.message;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 5177);
            const std::string expected = "The registry file " + path + " was not changed: it is corrupt" + c.message;
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
        // Neither failure changed the file.
        EXPECT_EQ(read(), c.text);
    }
    // With a UTF-8 byte-order mark the file reads normally. A write keeps the mark and appends the
    // new value at the end of its key.
    write("\xEF\xBB\xBFREGEDIT4\n" + body);
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), L"/run/ulvo");
    set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"W", L"w");
    EXPECT_EQ(read(), "\xEF\xBB\xBFREGEDIT4\n" + body + "\"W\"=\"w\"\n");
}

// The first two reads may be served from a kept document. Each later step changes the file in a
// way a cache could miss.
TEST_F(registry_file, reads_see_every_change_of_the_file_however_it_is_made) {
    const auto text = [](char digit) {
        return std::string("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=dword:0000000") + digit + "\n";
    };
    write(text('1'));
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), 1u);
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), 1u);
    // Edited in place, same size, at once: the kept document must not be trusted.
    {
        // Rewrites the file in place with text of the same length. The read after it must give 2
        // at once, not the kept 1.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        const std::string next = text('2');
        ASSERT_EQ(::write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
        ::close(fd);
    }
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), 2u);
    // Replaced by another writer, and written by this process.
    write(text('3'));
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), 3u);
    // A write by this process is seen by its next read.
    set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"V", 4);
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), 4u);
    // Made unreadable: the kept document is no answer any more.
    ::unlink(path.c_str());
    // Once the file is gone, the read fails with code 2 instead of answering from what it read
    // before.
    EXPECT_EQ(failure_of([] { get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"); }).details,
              L"error code: 2 subkey: SOFTWARE\\T value: V");
}

// A symbolic link at the registry path is followed for reads but refused for writes: 5178, with
// call result result_symbolic_link and a log line saying the file is a symbolic link.
TEST_F(registry_file, a_linked_registry_file_is_read_through_the_link_and_never_written_through_it) {
    const std::string target = dir / "real.reg";
    const std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=dword:00000001\n";
    test_support::write_bytes(target, text);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), 1u);
    test_support::log_capture capture;
    const failure f = failure_of([] { set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"V", 2); });
    EXPECT_EQ(f.code, 5178);
    EXPECT_NE(f.details.find(L"call result: " + std::to_wstring(platform::registry::result_symbolic_link)),
              std::wstring::npos)
        << f.details;
    EXPECT_FALSE(capture.texts_starting_with(L"The registry file " + dir.wide("registry.reg") + L" is a symbolic link")
                     .empty());
    // The link and its target are as they were, and nothing was left beside them.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(test_support::read_bytes(target), text);
    // Only the target, the link and the lock file remain, so the refused write left no temporary
    // file.
    EXPECT_EQ(names_in_directory(), (std::vector<std::string>{"real.reg", "registry.reg", "registry.reg.lock"}));
}

// A process that judges every read (the service) takes nothing from a file that another account
// may change, nor writes it: it keeps the document it last trusted, its observer hears of it once,
// and once more when the file is trusted again, after which the file's own values count. Judging
// is for the whole process, so it runs in a child; the child's status names the first step that
// failed.
TEST_F(registry_file, a_judging_process_keeps_its_last_trusted_settings_while_another_account_may_change_the_file) {
    // Returns the registry text whose one DWORD V has the digit v.
    const auto text = [](int v) {
        return "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=dword:0000000" + std::to_string(v) + "\n";
    };
    write(text(1));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // run_in_child returns the child's result: 0 when every step passed, or the number of the
    // first failing step.
    const int failed_step = test_support::run_in_child([&] {
        std::vector<std::string> heard;
        // The observer gets the file path and, when the file is not trusted, what another account
        // can write. Each event becomes a string so the whole sequence can be compared: "
        // directory", " file" or " trusted".
        platform::registry::judge_every_read([&](const std::string& file, const platform::directory_owner* writer) {
            heard.push_back(file + (writer == nullptr ? " trusted" : writer->directory ? " directory" : " file"));
        });
        const auto value = [] { return get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"); };
        try {
            // A trusted file is read with no event.
            if (value() != 1u || !heard.empty()) return 1;
            // Another account may write it now, and has: the last trusted value stays.
            if (::chmod(path.c_str(), 0666) != 0) return 2;
            std::ofstream(path, std::ios::binary | std::ios::trunc) << text(2);
            // The file now holds 2 but is writable by others, so both reads give the last trusted
            // 1, and the observer hears of it only once.
            if (value() != 1u || value() != 1u) return 3;
            if (heard != std::vector<std::string>{path + " file"}) return 4;
            // A write to an untrusted file is refused with 5178, and the file keeps the other
            // writer's text.
            if (failure_of([] { set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"V", 3); }).code != 5178) {
                return 5;
            }
            if (read() != text(2)) return 6;
            // Trusted again: its own values count, and the observer hears of it once.
            if (::chmod(path.c_str(), 0644) != 0) return 7;
            // Made trusted again, the file's own 2 counts, and one " trusted" event follows. A
            // write then works and reads back.
            if (value() != 2u || value() != 2u) return 8;
            if (heard != std::vector<std::string>{path + " file", path + " trusted"}) return 9;
            set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"V", 4);
            if (value() != 4u) return 10;
        } catch (const std::exception&) {
            return 11;
        }
        return 0;
    });
    EXPECT_EQ(failed_step, 0);
}

// A judging process takes a judgment whose path has not changed for the next read. Each row
// changes one thing on the path once that judgment has settled; the next read must see it.
TEST_F(registry_file, a_judging_process_sees_each_change_on_the_path_after_a_settled_judgment) {
    // The registry file is moved into a subdirectory, so changes to its directory can be tested
    // too.
    const std::string sub = dir / "sub";
    const std::string file = sub + "/registry.reg";
    const auto text = [](int v) {
        return "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=dword:0000000" + std::to_string(v) + "\n";
    };
    // A directory holding a registry file whose value is `v`.
    const auto make_directory = [&](const std::string& at, int v) {
        if (::mkdir(at.c_str(), 0755) != 0) return false;
        test_support::write_bytes(at + "/registry.reg", text(v));
        return ::chmod((at + "/registry.reg").c_str(), 0644) == 0;
    };
    // The account id used for the "another account" rows.
    const std::uint32_t anyone = 65534;
    struct row {
        const char* change;
        std::function<bool()> make;
        std::uint32_t value;    // what the next read gives
        const char* heard;      // what the observer hears of, if anything
    };
    // Each row states the change, the value the next two reads give, and the single event
    // expected. A trusted change (an in-place rewrite, or a new directory or link that is itself
    // trusted) gives its own value with no event. A change that lets others write keeps 1 and is
    // heard once.
    const std::vector<row> rows = {
        {"the file is rewritten in place", [&] {
             const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
             const std::string next = text(2);
             // The descriptor is closed even when the write falls short. A failed open gives
             // false.
             const bool written = fd != -1 && ::write(fd, next.data(), next.size()) == static_cast<ssize_t>(next.size());
             return ::close(fd) == 0 && written;
         }, 2, nullptr},
        {"the file is made writable by others", [&] { return ::chmod(file.c_str(), 0666) == 0; }, 1, " file"},
        {"its directory is made writable by others", [&] { return ::chmod(sub.c_str(), 0777) == 0; }, 1, " directory"},
        {"its directory lets another account write by its access list", [&] {
             // Grants the user `anyone` access mode 7 on the directory through an access list
             // entry, while the mode bits stay 0755.
             return platform::apply_object_rights_at_path(
                 sub, platform::object_rights{{}, {}, 0755, {{platform::acl_entry::kind::user, anyone, 7}}});
         }, 1, " directory"},
        {"its directory is handed to another account", [&] { return ::chown(sub.c_str(), anyone, anyone) == 0; }, 1,
         " directory"},
        {"its directory is put aside for another", [&] {
             // The original directory is renamed aside and a new trusted directory holding 3 takes
             // its name.
             return make_directory(dir / "other", 3) && ::rename(sub.c_str(), (dir / "aside").c_str()) == 0 &&
                    ::rename((dir / "other").c_str(), sub.c_str()) == 0;
         }, 3, nullptr},
        {"the file is replaced by a link to another", [&] {
             // The file becomes a link to a trusted file holding 4 in another directory.
             return make_directory(dir / "other", 4) && ::unlink(file.c_str()) == 0 &&
                    ::symlink((dir / "other/registry.reg").c_str(), file.c_str()) == 0;
         }, 4, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.change);
        // Each row starts from a fresh directory holding 1, with nothing left from the row before.
        std::filesystem::remove_all(sub);
        std::filesystem::remove_all(dir / "other");
        std::filesystem::remove_all(dir / "aside");
        ASSERT_TRUE(make_directory(sub, 1));
        // Rows that grant rights to or hand ownership to another account need root. Without root
        // they are skipped after setup.
        if (::geteuid() != 0 && std::string(r.change).find("another account") != std::string::npos) continue;
        ::setenv("ULVO_REGISTRY", file.c_str(), 1);
        const int failed_step = test_support::run_in_child([&] {
            std::vector<std::string> heard;
            platform::registry::judge_every_read([&](const std::string& judged, const platform::directory_owner* writer) {
                heard.push_back(judged + (writer == nullptr ? " trusted" : writer->directory ? " directory" : " file"));
            });
            const auto value = [] { return get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"); };
            try {
                // A judgment settles once what it looked at is old enough: the second read's.
                if (value() != 1u) return 1;
                ::usleep(200'000);
                if (value() != 1u || value() != 1u || !heard.empty()) return 2;
                if (!r.make()) return 3;
                // Both reads after the change must show it, so a settled judgment is never reused
                // once its path has changed.
                if (value() != r.value || value() != r.value) return 4;
                const std::vector<std::string> expected =
                    r.heard == nullptr ? std::vector<std::string>{} : std::vector<std::string>{file + r.heard};
                if (heard != expected) return 5;
            } catch (const std::exception&) {
                return 6;
            }
            return 0;
        });
        EXPECT_EQ(failed_step, 0);
    }
}

// A judged read reads the object its judgment ended on: a file that every account may write, put
// in place at the path between the judgment and the read, is never read.
TEST_F(registry_file, a_judged_read_reads_what_was_judged_whatever_the_path_names_by_then) {
    // A trusted file holding 1 and a world-writable file holding 2 are prepared. The hook renames
    // the second over the first after the judgment and before the read. The read must still give
    // 1.
    const auto text = [](int v) {
        return "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"V\"=dword:0000000" + std::to_string(v) + "\n";
    };
    write(text(1));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const std::string other = dir / "other.reg";
    test_support::write_bytes(other, text(2));
    ASSERT_EQ(::chmod(other.c_str(), 0666), 0);
    const int failed_step = test_support::run_in_child([&] {
        platform::registry::judge_every_read([](const std::string&, const platform::directory_owner*) {});
        int swaps = 0;
        // Runs before each judged read. Only the first call renames. A failed rename sets swaps to
        // -100, which fails step 2. A second call moves swaps past 1, which fails it too.
        platform::registry::testing::set_before_judged_read_hook([&] {
            if (swaps++ == 0 && ::rename(other.c_str(), path.c_str()) != 0) swaps = -100;
        });
        try {
            if (get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V") != 1u) return 1;
            if (swaps != 1) return 2;
        } catch (const std::exception&) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(failed_step, 0);
}

// A FIFO and a link to a character device at the path. Opening or reading either could block or
// never end. Both must be treated as corrupt: error 1009 on read, 5177 on write.
TEST_F(registry_file, a_fifo_or_device_at_the_path_is_corrupt_and_never_blocks) {
    const std::function<void()> plant[] = {
        [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
        [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
    };
    for (const auto& make : plant) {
        ::unlink(path.c_str());
        make();
        // In a child with an alarm: a read that blocks ends the child instead of the test run.
        const int rc = test_support::run_in_child([] {
            ::alarm(5);
            if (failure_of([] { get_dword_from_registry(HKEY_LOCAL_MACHINE, key, L"V"); }).details !=
                L"error code: 1009 subkey: SOFTWARE\\T value: V") {
                return 1;
            }
            if (failure_of([] { set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", L"V", 3); }).code != 5177) return 2;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(registry_file, a_failed_or_killed_write_leaves_the_old_file_whole) {
    set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"V", L"old");
    const std::string before = read();

    const int descriptors = test_support::open_descriptor_count();
    // The hook makes the step before the rename fail with EIO. The write must throw 5178, close
    // its descriptors, keep the old file and remove its temporary copy.
    platform::registry::testing::set_before_rename_hook([] { return EIO; });
    EXPECT_EQ(failure_of([] { set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"V", L"new"); }).code, 5178);
    // An empty hook restores normal writes for the rest of the test.
    platform::registry::testing::set_before_rename_hook({});
    EXPECT_EQ(test_support::open_descriptor_count(), descriptors);
    EXPECT_EQ(read(), before);
    EXPECT_EQ(names_in_directory(), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));

    const pid_t child = ::fork();
    if (child == 0) {
        // The child kills itself just before the rename, so its temporary file stays. The old file
        // must still read whole.
        platform::registry::testing::set_before_rename_hook([] { return ::raise(SIGKILL); });
        set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"V", L"new");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read(), before);
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), L"old");

    // The next writer replaces what the killed one left behind.
    set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"V", L"newer");
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"V"), L"newer");
    EXPECT_EQ(names_in_directory(), (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

// Two forked writers each add 100 distinct DWORDs while the parent keeps reading a value set
// beforehand. A read of a half-written file would fail or miss "Stable". A lost update would show
// as a missing name at the end.
TEST_F(registry_file, concurrent_writers_lose_nothing_and_readers_never_see_a_partial_file) {
    set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"Stable", L"stable");
    constexpr int writes = 100;
    std::vector<pid_t> writers;
    for (const char* prefix : {"a", "b"}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < writes; ++i) {
                set_dword_to_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T",
                                      string_conversion::utf8_to_wide(prefix + std::to_string(i)).c_str(),
                                      static_cast<std::uint32_t>(i));
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    int reads = 0;
    // waitpid with WNOHANG returns 0 only while a writer runs. The loop ends when neither does,
    // and the parent has read at least once.
    for (int live = 2; live > 0;) {
        ASSERT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"Stable"), L"stable");
        ++reads;
        ::usleep(500);
        live = 0;
        for (const pid_t pid : writers) live += ::waitpid(pid, nullptr, WNOHANG) == 0 ? 1 : 0;
    }
    for (const pid_t pid : writers) ::waitpid(pid, nullptr, 0);
    EXPECT_GT(reads, 0);
    // All 200 values must be present, each with its own number, so no write replaced another's
    // changes.
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < writes; ++i) {
            const std::wstring name = string_conversion::utf8_to_wide(prefix + std::to_string(i));
            EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, key, name), static_cast<std::uint32_t>(i)) << name;
        }
    }
}

// Root writes first into a directory owned by the service account. The lock file it creates must
// belong to that account with mode 0660, so an unprivileged run of the service can take the lock
// and write.
TEST_F(registry_file, the_service_account_that_owns_the_directory_writes_after_root_did) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another account";
    const std::string etc = dir / "etc";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
    ASSERT_EQ(::chown(etc.c_str(), 65534, 65534), 0);
    const std::string file = etc + "/registry.reg";
    ::setenv("ULVO_REGISTRY", file.c_str(), 1);

    set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"By", L"root");
    struct stat lock {};
    ASSERT_EQ(::stat((file + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_uid, 65534u);
    EXPECT_EQ(lock.st_mode & 07777, 0660u);
    EXPECT_EQ(test_support::run_unprivileged([] {
                  try {
                      set_string_to_registry(HKEY_LOCAL_MACHINE, key, L"By", L"service");
                      return 0;
                  } catch (const std::exception&) {
                      return 1;
                  }
              }),
              0);
    // The service account's write is the one a later read sees.
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, key, L"By"), L"service");
}

}  // namespace
