/*
 * Checks the package reader on packages built by package_tools::write_package, signed by two test
 * signers in a fixed order. The fixture redirects TMPDIR so that the tests can count the
 * inspection files each refusal leaves behind. store writes bytes to one path in `dir`, and
 * open_code opens that path and returns the thrown code, or -1 when the package opens. The tests
 * cover several cases: the empty package, file names and sizes, changed bytes in each signed
 * region, a table of layout changes, wrong or swapped keys with their messages, unreadable files,
 * and the two update information files.
 */
#include "updater_lib/package.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package_writer/package_writer.h"
#include "support/ec_test_keys.h"
#include "support/error_code.h"
#include "support/temp_dir.h"
#include "updater_lib/update_information.h"

namespace {

using package_tools::byte_vector;
using package_tools::package_layout;
using package_tools::written_package;
using test_support::code_of;
using test_support::from_hex;

int inspection_file_count(const std::string& dir) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The bool from starts_with adds as 0 or 1.
        count += entry.path().filename().string().starts_with("update_package_signature_error_data");
    }
    return count;
}

class package_reader : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // Builds one file entry; the name goes through utf16_name, and the data bytes are copied as
    // they are.
    static package_tools::file_entry entry(const std::u16string& name, const std::string& data) {
        package_tools::file_entry e;
        e.name = package_tools::utf16_name(name);
        e.data.assign(data.begin(), data.end());
        return e;
    }

    package_layout three_files() const {
        package_layout layout;
        layout.files = {entry(u"bases.dat", "first file's data"), entry(u"", std::string(3000, 'x')),
                      entry(u"\u00e9t\U0001F600.bin", "z")};
        // Five raw bytes: "ab" in UTF-16LE plus a lone 'c' that the reader drops, so the name
        // reads back as L"ab".
        layout.files[1].name = {'a', 0, 'b', 0, 'c'};  // odd length: the last byte is ignored
        return layout;
    }

    // Signed with `first` for the first signature of each pair and `second` for the second one.
    written_package write(const package_layout& layout) const { return package_tools::write_package(layout, first, second); }

    std::wstring store(const byte_vector& bytes) {
        test_support::write_bytes(dir / "package.pkg", std::string(bytes.begin(), bytes.end()));
        return dir.wide("package.pkg");
    }

    // The package always goes to the same path, so each call replaces the previous package.
    int open_code(const byte_vector& bytes) {
        const std::wstring path = store(bytes);
        return code_of([&] { updater::open_package(path, keys); });
    }

    test_support::temp_dir dir;
    test_support::temp_dir tmp;
    package_tools::ec_signer first{from_hex(test_support::first_test_key.scalar)};
    package_tools::ec_signer second{from_hex(test_support::second_test_key.scalar)};
    // A third signer, used wherever a key the package was not signed with is needed.
    package_tools::ec_signer stranger{from_hex(std::string(63, '1') + "7")};
    // Entry i checks signature i: the first signer's point, then the second's, asked for with
    // false.
    updater::public_key_list keys{first.public_octets(), second.public_octets(false)};
};

TEST_F(package_reader, the_empty_package_opens_with_no_files) {
    const written_package written = write({});
    // With no files, the size is 39 bytes plus the final signature block.
    EXPECT_EQ(written.bytes.size(), 39 + written.regions.at("final_sign").size);
    const updater::package opened = updater::open_package(store(written.bytes), keys);
    EXPECT_TRUE(opened.get_all_files_info().empty());
    const updater::package_info info = opened.get_package_info();
    EXPECT_EQ(info.compatibility_version, 0u);
    EXPECT_EQ(info.file_count, 0u);
    // The record is {hour, minute, second, day - 1, month - 1, year}, so day byte 3 and month byte
    // 6 are 4 July 2021 at 10:00, the date the next test reads back as text.
    EXPECT_EQ(info.release, (updater::date_time_t{10, 0, 0, 3, 6, 2021}));
}

TEST_F(package_reader, files_come_back_with_names_sizes_and_signatures_in_order) {
    const written_package written = write(three_files());
    const std::wstring path = store(written.bytes);
    const updater::package_release_date_and_file_info read = updater::get_package_release_date_and_file_info(path, keys);
    EXPECT_EQ(read.release_date, L"2021-07-04T10:00:00Z");
    ASSERT_EQ(read.files.size(), 3u);
    const std::wstring names[] = {L"bases.dat", L"ab", L"\u00e9t\U0001F600.bin"};
    // 17 is the length of "first file's data".
    const std::uint64_t sizes[] = {17, 3000, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read.files[i].name, names[i]);
        EXPECT_EQ(read.files[i].size, sizes[i]);
        // Each file's signature pair comes back byte for byte as the writer made it.
        EXPECT_EQ(read.files[i].signatures, written.file_signatures[i]);
    }
    // The package can be open twice at once.
    const updater::package a = updater::open_package(path, keys);
    const updater::package b = updater::open_package(path, keys);
    // A second open of the same path succeeds while the first is still open.
    EXPECT_EQ(a.get_all_files_info().size(), b.get_package_info().file_count);
}

TEST_F(package_reader, a_byte_changed_anywhere_in_the_signed_part_fails_the_final_check_first) {
    const written_package written = write(three_files());
    const std::string regions[] = {"head", "head_body", "file0", "file0.name", "file0.data", "file1.data",
                                   "file2.sign", "file2.block"};
    for (const std::string& name : regions) {
        const package_tools::region r = written.regions.at(name);
        // The first and the last byte of each region; for a one-byte region, the same byte is
        // flipped twice.
        for (const std::uint64_t at : {r.offset, r.offset + r.size - 1}) {
            SCOPED_TRACE(name + " at " + std::to_string(at));
            byte_vector bytes = written.bytes;
            bytes[at] ^= 0x20;
            const int before = inspection_file_count(tmp.path());
            // Every changed region gives the same code, because the whole-package check runs
            // before anything else is parsed.
            EXPECT_EQ(open_code(bytes), 5362);
            // Only a signature mismatch leaves a file, one for each of the final pair: the change was
            // caught before HEAD was read.
            EXPECT_EQ(inspection_file_count(tmp.path()), before + 2);
        }
    }
}

TEST_F(package_reader, refusals_by_region) {
    struct row {
        std::string name;
        std::function<void(package_layout&)> change;
        int code;
        int inspection_files;
    };
    const auto fix_file = [](std::function<void(package_tools::file_entry&)> f) {
        return [f](package_layout& s) { f(s.files[1]); };
    };
    // Each row changes three_files, then gives the expected code (-1 means the package opens) and
    // the number of new inspection files. Two files come from a pair that both fail, and none come
    // from format errors. Month and day bytes count from zero, so month 3 with day 30 is April 31,
    // and month 1 with day 28 is February 29. Years from 2010 to 2200 and second 60 are accepted,
    // and a final block of 164 bytes opens while one of 165 does not.
    const std::vector<row> rows = {
        {"a file pair over other data", fix_file([](auto& f) { f.signed_data = byte_vector{1}; }), 5362, 2},
        {"a file's second signature not DER", [](package_layout& s) { s.file_blocks.second_signature = byte_vector{5}; },
         5331, 0},
        {"a false first file signature before one that is not DER",
         [](package_layout& s) {
             // The file's pair now covers other data, so its first signature is false, and that
             // one file is written before the next signature fails to decode.
             s.files[1].signed_data = byte_vector{1};
             s.files[1].block = package_tools::signature_block_options{byte_vector{5}, 0, std::nullopt};
         },
         5362, 1},
        {"the final second signature not DER", [](package_layout& s) { s.final_block.second_signature = byte_vector{5}; },
         5331, 0},
        {"one byte after the final block", [](package_layout& s) { s.trailing = {0}; }, 5360, 0},
        {"padding inside the blocks", [](package_layout& s) { s.file_blocks.padding = s.final_block.padding = 9; }, -1, 0},
        {"a 164-byte final block", [](package_layout& s) { s.final_block.size = 164; }, -1, 0},
        {"a 165-byte final block", [](package_layout& s) { s.final_block.size = 165; }, 5360, 0},
        {"a 165-byte file block", [](package_layout& s) { s.file_blocks.size = 165; }, 5360, 0},
        {"a HEAD body of 14 bytes", [](package_layout& s) { s.head_body_size = 14; }, 5359, 0},
        {"a HEAD body of 16 bytes", [](package_layout& s) { s.head_body_size = 16; }, 5360, 0},
        {"compatibility version 1", [](package_layout& s) { s.compatibility_version = 1; }, 5362, 0},
        {"year 2009", [](package_layout& s) { s.year = 2009; }, 5354, 0},
        {"year 2201", [](package_layout& s) { s.year = 2201; }, 5354, 0},
        {"month byte 12", [](package_layout& s) { s.month = 12; }, 5354, 0},
        {"day byte 31", [](package_layout& s) { s.day = 31; }, 5354, 0},
        {"April 31", [](package_layout& s) { s.month = 3; s.day = 30; }, 5356, 0},
        {"February 29 of a common year", [](package_layout& s) { s.year = 2023; s.month = 1; s.day = 28; }, 5356, 0},
        {"February 29 of a leap year", [](package_layout& s) { s.year = 2024; s.month = 1; s.day = 28; }, -1, 0},
        {"hour 24", [](package_layout& s) { s.hour = 24; }, 5354, 0},
        {"minute 60", [](package_layout& s) { s.minute = 60; }, 5354, 0},
        {"second 60", [](package_layout& s) { s.second = 60; }, -1, 0},
        {"FILE size 0", fix_file([](auto& f) { f.section_size = 0; }), 5360, 0},
        {"FILE size 1", fix_file([](auto& f) { f.section_size = 1; }), -1, 0},
        {"FILE size past the end", fix_file([](auto& f) { f.section_size = 1u << 30; }), 5360, 0},
        {"one file more in HEAD", [](package_layout& s) { s.file_count = 4; }, 5362, 0},
        {"one file less in HEAD", [](package_layout& s) { s.file_count = 2; }, -1, 0},
        {"L of 0", [](package_layout& s) { s.signed_length = 0; }, 5360, 0},
        {"L below 12", [](package_layout& s) { s.signed_length = 4; }, 5362, 0},
        {"L past the end", [](package_layout& s) { s.signed_length = 1u << 20; }, 5360, 0},
        {"n past the end", fix_file([](auto& f) { f.name_length = 0xFFFFFFFF; }), 38, 0},
        {"D past the end", fix_file([](auto& f) { f.data_length = 1u << 20; }), 38, 0},
        {"D of 2^64-1", fix_file([](auto& f) { f.data_length = ~std::uint64_t{0}; }), 38, 0},
    };
    // Each row starts from a new layout. Counting relative to `before` keeps the files of earlier
    // rows out of the check.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        package_layout layout = three_files();
        r.change(layout);
        const int before = inspection_file_count(tmp.path());
        EXPECT_EQ(open_code(write(layout).bytes), r.code);
        EXPECT_EQ(inspection_file_count(tmp.path()), before + r.inspection_files);
    }
}

// Signature i verifies with key i (updates_public_key's, then BuiltinPublicKey's). A refusal names
// the package, the part of it and the setting whose key failed, or says that neither verifies, which
// is what a changed file gives.
TEST_F(package_reader, the_keys_must_be_the_right_ones_in_the_right_order) {
    const written_package written = write(three_files());
    const std::wstring path = store(written.bytes);
    const std::string package = "The package \"" + (dir / "package.pkg") + "\" does not verify: ";
    // The range named in messages ends where the final signature block begins.
    const std::string whole = "the whole package (bytes 0 to " + std::to_string(written.regions.at("final_sign").offset) + ")";
    const std::string neither = "neither signature of " + whole +
                                " verifies, the first with the setting updates_public_key nor the second with "
                                "BuiltinPublicKey. The file was changed after it was signed, or both settings hold "
                                "other keys than the ones it was signed with.";
    const auto one = [&](const std::string& which, const std::string& setting) {
        return "the " + which + " signature of " + whole + " does not verify with the key of the setting " + setting +
               ". That setting holds another key than the one the package was signed with, or the signature was "
               "changed.";
    };
    struct row {
        updater::public_key_list keys;
        std::string text;  // after the code's words and the package
        int inspection_files;
    };
    // Swapped keys fail both signatures and write two files. A foreign key in one slot fails only
    // that signature, writes one file, and names that slot's setting.
    const row rows[] = {
        {{keys[1], keys[0]}, neither, 2},
        {{stranger.public_octets(), keys[1]}, one("first", "updates_public_key"), 1},
        {{keys[0], stranger.public_octets()}, one("second", "BuiltinPublicKey"), 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const int before = inspection_file_count(tmp.path());
        try {
            updater::open_package(path, r.keys);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), 5362);
            EXPECT_EQ(e.what(), "File section verification error. " + package + r.text);
        }
        EXPECT_EQ(inspection_file_count(tmp.path()), before + r.inspection_files);
    }
    // A list with one key is refused with its own code before any signature is checked.
    EXPECT_EQ(code_of([&] { updater::open_package(path, {keys[0]}); }), 5351);
    // A package whose second signature was made by another key fails under the usual keys.
    const written_package wrong_second = package_tools::write_package(three_files(), first, stranger);
    EXPECT_EQ(open_code(wrong_second.bytes), 5362);

    // A file's own pair over other bytes: that file is named, by the name a caller gives the package.
    package_layout layout = three_files();
    layout.files[0].signed_data = byte_vector{1};
    test_support::write_bytes(dir / "other.pkg", [&] {
        const byte_vector bytes = write(layout).bytes;
        return std::string(bytes.begin(), bytes.end());
    }());
    try {
        // The third argument is the name used in messages, instead of the path on disk.
        const updater::package opened(dir.wide("other.pkg"), keys, L"https://h/update/0/other.pkg");
        ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
        const std::string text = e.what();
        // rfind at position 0 only matches at the start, so this checks that the text begins with
        // these words.
        EXPECT_EQ(text.rfind("File section verification error. The package \"https://h/update/0/other.pkg\" does not "
                             "verify: neither signature of its file \"bases.dat\" verifies",
                             0),
                  0u)
            << text;
    }
}

TEST_F(package_reader, files_that_cannot_be_read_are_win32_errors) {
    EXPECT_EQ(code_of([&] { updater::open_package(dir.wide("missing.pkg"), keys); }), 2);
    EXPECT_EQ(code_of([&] { updater::open_package(dir.wide(), keys); }), 21 | 0x20000000) << "a directory";
    // A file that is empty or too short for a header gets the same code as the rows where n or D
    // runs past the end.
    EXPECT_EQ(open_code({}), 38);
    EXPECT_EQ(open_code({'A', 'U', '0', '1', 1}), 38);
}

TEST(update_info_files, info2_then_info_each_replaced_whole) {
    test_support::temp_dir dir;
    const updater::update_information information{L"2021-07-04T10:00:00Z", L"p.pkg", L"u.exe", L"1.0", L""};
    // The first path gets the date, the package and the executable, each preceded by a newline.
    // The second gets the date and the package, followed by a newline.
    updater::create_update_info_file(dir.wide("info2.txt"), dir.wide("info.txt"), information);
    EXPECT_EQ(test_support::read_bytes(dir / "info2.txt"), "\n2021-07-04T10:00:00Z\np.pkg\nu.exe");
    EXPECT_EQ(test_support::read_bytes(dir / "info.txt"), "\n2021-07-04T10:00:00Z\np.pkg\n");

    updater::create_update_info_file(dir.wide("only2.txt"), L"", information);
    EXPECT_TRUE(test_support::exists(dir / "only2.txt"));
    // An empty second path writes only the first file, so the directory holds info2, info and
    // only2.
    EXPECT_EQ(test_support::entry_count(dir.path()), 3);

    // A failure on the first file leaves the second as it was; a bad record writes nothing.
    EXPECT_NE(code_of([&] { updater::create_update_info_file(dir.wide("missing/info2.txt"), dir.wide("info.txt"),
                                                             {L"2022-01-01T00:00:00Z", L"q.pkg", L"", L"", L""}); }),
              -1);
    // The first write failed, so the second file still holds the earlier record.
    EXPECT_EQ(test_support::read_bytes(dir / "info.txt"), "\n2021-07-04T10:00:00Z\np.pkg\n");
    // A date before 2010 is refused before either file is touched, so info2 keeps its earlier
    // content.
    EXPECT_EQ(code_of([&] { updater::create_update_info_file(dir.wide("info2.txt"), dir.wide("info.txt"),
                                                             {L"2009-01-01T00:00:00Z", L"q.pkg", L"", L"", L""}); }),
              5354);
    EXPECT_EQ(test_support::read_bytes(dir / "info2.txt"), "\n2021-07-04T10:00:00Z\np.pkg\nu.exe");
}

}  // namespace
