/*
 * Exercises the zip writer end to end in a POSIX temporary directory. compress_files takes a base
 * directory, wide entry paths and an archive name. The results are read back through helper
 * readers and outside tools, and by decoding header fields with the little-endian u16/u32 helpers.
 * The lower-level compressor is driven directly where entries must be added first and compress()
 * called later: the entry-count limit and a file shrinking between the two calls. Refusals are
 * checked by exact exception text, together with no new archive being left and an existing one
 * staying unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ios>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_test_support.h"
#include "diag_core/string_conversion.h"
#include "logger/backend/details/zip_compressor.h"
#include "logger/backend/zip.h"

namespace {

using archive_test::read_back;
using archive_test::temp_dir;
using archive_test::wide;
using test_support::write_bytes;
using testing::HasSubstr;

// Folds the bytes from at+3 down to at into the value, so the first byte ends up lowest: "PK\3\4"
// gives 0x04034B50. bytes.at throws out_of_range past the end, so a truncated archive fails the
// test instead of reading junk.
std::uint32_t u32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The low byte comes first and the next one is shifted up by eight.
std::uint16_t u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}

// Expects `call` to throw E whose what() is exactly `text`.
template <class E, class F>
void expect_throw_text(F call, const std::string& text) {
    // An exception of another type is not caught here; it escapes and fails the test through
    // gtest.
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Each entry is named by the bare file name of its path and kept in the order passed, so two
// sources with the same bare name give two entries with that name; names and bytes are compared
// index by index.
TEST(zip_writer, archives_read_back_byte_for_byte_by_outside_tools) {
    const temp_dir dir;
    ::mkdir((dir / "other").c_str(), 0700);
    struct source {
        std::string relative;
        std::string entry_name;
        std::string bytes;
    };
    const std::vector<source> sources = {
        {"ulvo2026-12-12_14-05-09_1820_4212_ERROR.log", "ulvo2026-12-12_14-05-09_1820_4212_ERROR.log",
         archive_test::log_text(300000)},
        {"empty.log", "empty.log", ""},
        {"журнал 日本 \xF0\x9F\x93\x9C.log", "журнал 日本 \xF0\x9F\x93\x9C.log", "non-ASCII name\n"},
        // Incompressible data: the deflated form is larger than the input.
        {"noise.bin", "noise.bin", archive_test::random_bytes(200000, 7)},
        // The same bare name from two directories gives two entries of that name.
        {"other/noise.bin", "noise.bin", "second file of the same name"},
        {"no_extension", "no_extension", "x"},
    };
    std::vector<std::wstring> paths;
    for (const auto& s : sources) {
        write_bytes(dir / s.relative, s.bytes);
        paths.push_back(wide(dir / s.relative));
    }
    // The archive name is relative and resolved against the base directory, which is why read_back
    // opens dir/out.zip.
    zip::compress_files(wide(dir.path()), paths, L"out.zip");

    const auto entries = read_back(dir / "out.zip");
    ASSERT_EQ(entries.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(entries[i].name, sources[i].entry_name);
        EXPECT_TRUE(entries[i].data == sources[i].bytes) << sources[i].relative;
    }
}

TEST(zip_writer, headers_hold_the_fixed_values_and_utc_times) {
    const temp_dir dir;
    write_bytes(dir / "a.log", "hello hello hello");
    write_bytes(dir / "e.log", "");
    // 2021-06-15 14:30:10 UTC is 23:30:10 in Tokyo: the stored hour is the UTC one.
    archive_test::set_mtime(dir / "a.log", 1623767410);
    archive_test::set_mtime(dir / "e.log", 1623767411);
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    // Only this call runs with TZ set nine hours ahead of UTC; TZ goes back to UTC0 immediately
    // after, so the reads and later tests see a fixed zone.
    zip::compress_files(wide(dir.path()), {wide(dir / "a.log"), wide(dir / "e.log")}, L"h.zip");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();

    const std::string zip = archive_test::read_file(dir / "h.zip");
    // DOS time packs the hour from bit 11, the minute in bits 5 to 10 and halved seconds in the
    // low five bits, so 10 seconds are stored as 5. The date packs years since 1980 from bit 9,
    // then month and day.
    const std::uint16_t dos_time = (14 << 11) | (30 << 5) | 5;
    const std::uint16_t dos_date = ((2021 - 1980) << 9) | (6 << 5) | 15;
    // First local header.
    EXPECT_EQ(u32(zip, 0), 0x04034B50u);
    EXPECT_EQ(u16(zip, 4), 0);  // version needed
    EXPECT_EQ(u16(zip, 6), 0x0C02);
    // Method 8 marks a deflated entry; the empty file below uses 0, stored.
    EXPECT_EQ(u16(zip, 8), 8);
    EXPECT_EQ(u16(zip, 10), dos_time);
    EXPECT_EQ(u16(zip, 12), dos_date);
    // Offset 22 is the uncompressed size: 17 for "hello hello hello". Offset 26 is the name
    // length: 5 for "a.log". Offset 28 is the extra-field length, 0 here.
    EXPECT_EQ(u32(zip, 22), 17u);
    EXPECT_EQ(u16(zip, 26), 5);
    EXPECT_EQ(u16(zip, 28), 0);
    EXPECT_EQ(zip.substr(30, 5), "a.log");
    // The empty file's local header follows the first entry's data: stored, CRC and sizes 0, no
    // data.
    const std::size_t second = 30 + 5 + u32(zip, 18);
    EXPECT_EQ(u32(zip, second), 0x04034B50u);
    EXPECT_EQ(u16(zip, second + 8), 0);
    EXPECT_EQ(u32(zip, second + 14), 0u);
    EXPECT_EQ(u32(zip, second + 18), 0u);
    EXPECT_EQ(u32(zip, second + 22), 0u);
    // The empty entry has no data, so the central directory starts straight after its 30-byte
    // header and 5-byte name.
    const std::size_t central = second + 30 + 5;
    // End record: two entries, the directory right after the empty entry's name.
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(u32(zip, end), 0x06054B50u);
    EXPECT_EQ(u16(zip, end + 8), 2);
    EXPECT_EQ(u16(zip, end + 10), 2);
    EXPECT_EQ(u32(zip, end + 16), central);
    // The directory size is the distance from the directory's start to the end record.
    EXPECT_EQ(u32(zip, end + 12), end - central);
    EXPECT_EQ(u16(zip, end + 20), 0);
    // Central headers copy the local values and point back at the local headers.
    EXPECT_EQ(u32(zip, central), 0x02014B50u);
    EXPECT_EQ(u16(zip, central + 4), 0);
    EXPECT_EQ(u16(zip, central + 8), 0x0C02);
    EXPECT_EQ(u16(zip, central + 12), dos_time);
    // The CRC sits at 16 in the central header and at 14 in the local one, and the two must agree.
    EXPECT_EQ(u32(zip, central + 16), u32(zip, 14));
    // External attributes are zero, and the first entry's local-header offset is 0 because the
    // archive starts with that header.
    EXPECT_EQ(u32(zip, central + 38), 0u);
    EXPECT_EQ(u32(zip, central + 42), 0u);
    // The second central header starts after the first one's 46 fixed bytes and 5-byte name; its
    // own offset field at 42 must point at the second local header.
    EXPECT_EQ(u32(zip, central + 46 + 5 + 42), second);
    EXPECT_EQ(read_back(dir / "h.zip").size(), 2u);
}

TEST(zip_writer, refused_entries_leave_no_output_and_an_existing_archive_untouched) {
    const temp_dir dir;
    write_bytes(dir / "ok.log", "ok");
    write_bytes(dir / "old.zip", "previous archive");
    ::mkdir((dir / "sub").c_str(), 0700);
    ::symlink((dir / "ok.log").c_str(), (dir / "link.log").c_str());
    ::mkfifo((dir / "fifo.log").c_str(), 0600);
    write_bytes(dir / "1979.log", "old");
    // One second before the earliest DOS date, so the date conversion throws std::out_of_range for
    // the year, not a compression_exception.
    archive_test::set_mtime(dir / "1979.log", 315532799);  // 1979-12-31 23:59:59 UTC

    struct row {
        std::string name;
        std::string expected;
    };
    // A directory, a symbolic link and a FIFO are refused with the same text as a missing file.
    // ok.log is listed first, so these rows also show that a valid entry ahead of a bad one yields
    // no output.
    const row rows[] = {
        {"missing.log", "Entry file doesn't exist: " + dir / "missing.log"},
        {"sub", "Entry file doesn't exist: " + dir / "sub"},
        {"link.log", "Entry file doesn't exist: " + dir / "link.log"},
        {"fifo.log", "Entry file doesn't exist: " + dir / "fifo.log"},
    };
    for (const auto& r : rows) {
        // Each refusal is tried both under a new name and over the existing old.zip, whose
        // contents are checked once all rows have run.
        for (const char* archive : {"new.zip", "old.zip"}) {
            expect_throw_text<zip::compression_exception>(
                [&] {
                    zip::compress_files(wide(dir.path()), {wide(dir / "ok.log"), wide(dir / r.name)},
                                        string_conversion::utf8_to_wide(archive));
                },
                r.expected);
        }
    }
    expect_throw_text<std::out_of_range>(
        [&] { zip::compress_files(wide(dir.path()), {wide(dir / "1979.log")}, L"new.zip"); },
        "Out of range 'year' value: 1979");
    // An empty archive name or an empty base directory is refused; the message shows the joined
    // path, with a trailing slash in one case and a leading slash in the other.
    expect_throw_text<zip::compression_exception>([&] { zip::compress_files(wide(dir.path()), {}, L""); },
                                                  "Compressor out file paths are invalid: " + dir.path() + "/");
    expect_throw_text<zip::compression_exception>([&] { zip::compress_files(L"", {}, L"x.zip"); },
                                                  "Compressor out file paths are invalid: /x.zip");
    EXPECT_FALSE(archive_test::exists(dir / "new.zip"));
    EXPECT_EQ(archive_test::read_file(dir / "old.zip"), "previous archive");
}

TEST(zip_writer, archives_get_the_mode_of_the_logs_they_hold) {
    const temp_dir dir;
    write_bytes(dir / "dump.log", "dump");
    write_bytes(dir / "old.zip", "previous archive");
    ::chmod((dir / "old.zip").c_str(), 0644);
    // With the umask cleared, the mode the writer sets is seen unmasked. The replaced archive,
    // made 0644 beforehand, ends up with the same 0640 as the new one, so it does not keep its old
    // mode.
    const mode_t old_mask = ::umask(0);
    for (const char* archive : {"new.zip", "old.zip"}) {
        zip::compress_files(wide(dir.path()), {wide(dir / "dump.log")}, string_conversion::utf8_to_wide(archive));
    }
    ::umask(old_mask);
    for (const char* archive : {"new.zip", "old.zip"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / archive).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << archive;
    }
}

TEST(zip_writer, a_file_of_4_gib_or_more_is_refused_without_being_read) {
    const temp_dir dir;
    const std::string big = dir / "big.log";
    write_bytes(big, "");
    // Sparse: no disk space is used and nothing is read.
    ASSERT_EQ(::truncate(big.c_str(), 5LL << 30), 0);
    // 5368709120 bytes is past the 4 GiB limit. The message carries this measured size, and no
    // archive is created.
    expect_throw_text<zip::compression_exception>(
        [&] { zip::compress_files(wide(dir.path()), {wide(dir / "big.log")}, L"big.zip"); },
        "compression_exception: Too big entry file: " + big + ", 5368709120");
    EXPECT_FALSE(archive_test::exists(dir / "big.zip"));
}

TEST(zip_writer, size_and_count_limits) {
    // An empty input still has a bound of 12. Input 4294000000 gets 429412 bytes of margin, giving
    // 4294429412. An input whose bound would not fit in 32 bits throws out_of_range.
    EXPECT_EQ(zip::details::deflate_bound(0), 12u);
    EXPECT_EQ(zip::details::deflate_bound(4294000000), 4294429412u);
    expect_throw_text<std::out_of_range>([] { zip::details::deflate_bound(4294967295); },
                                         "compression_exception: Too big entry file size: 4294967295");

    // entry_name_bytes returns the encoded name, so the limit counts UTF-8 bytes; 260 ASCII
    // letters sit exactly on it.
    EXPECT_EQ(zip::details::entry_name_bytes(std::wstring(260, L'n')).size(), 260u);
    // 130 two-byte characters are 260 bytes; one more ASCII letter is too many.
    EXPECT_EQ(zip::details::entry_name_bytes(std::wstring(130, L'ж')).size(), 260u);
    expect_throw_text<zip::compression_exception>(
        [] { zip::details::entry_name_bytes(std::wstring(130, L'ж') + L"x"); },
        "compression_exception: File name length is too big: 261");

    const temp_dir dir;
    write_bytes(dir / "e.log", "");
    {
        // add_entry_file accepts all 65536 paths. The count is refused only when compress() runs,
        // and no archive is left behind.
        zip::details::compressor too_many(wide(dir.path()), L"too_many.zip");
        for (int i = 0; i < 65536; ++i) too_many.add_entry_file(wide(dir / "e.log"));
        expect_throw_text<zip::compression_exception>([&] { too_many.compress(); },
                                                      "compression_exception: Too much zip entry files: 65536");
        EXPECT_FALSE(archive_test::exists(dir / "too_many.zip"));
    }
    // 65535 entries, the most a 16-bit count holds, are accepted. Python's zipfile module and
    // unzip -t then check the result independently.
    zip::details::compressor most(wide(dir.path()), L"most.zip");
    for (int i = 0; i < 65535; ++i) most.add_entry_file(wide(dir / "e.log"));
    most.compress();
    const auto result = archive_test::run("python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' '" +
                                          dir / "most.zip" + "'");
    EXPECT_EQ(result.output, "65535\n");
    EXPECT_EQ(archive_test::run("unzip -tq '" + dir / "most.zip" + "'").status, 0);
}

TEST(zip_writer, dos_date_and_time_fields_are_range_checked_in_order) {
    const auto at = [](int y, int mo, int d, int h, int mi, int s) {
        cpplogger::system_time t;
        t.year = static_cast<std::uint16_t>(y);
        t.month = static_cast<std::uint16_t>(mo);
        t.day = static_cast<std::uint16_t>(d);
        t.hour = static_cast<std::uint16_t>(h);
        t.minute = static_cast<std::uint16_t>(mi);
        t.second = static_cast<std::uint16_t>(s);
        return t;
    };
    // Year 1980 is stored as 0 and 2107 as 127, the 7-bit maximum. 59 seconds are stored as 29
    // because seconds are halved and truncated.
    EXPECT_EQ(zip::details::to_dos_date(at(1980, 1, 1, 0, 0, 0)), (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(zip::details::to_dos_date(at(2107, 12, 31, 0, 0, 0)), (127 << 9) | (12 << 5) | 31);
    EXPECT_EQ(zip::details::to_dos_time(at(1980, 1, 1, 23, 59, 59)), (23 << 11) | (59 << 5) | 29);
    struct row {
        cpplogger::system_time time;
        bool date;
        std::string expected;
    };
    // Each row makes several fields invalid at once, and only the first one checked is named, so
    // the rows pin down the check order: year, month, day for dates, and hour, minute, second for
    // times.
    const row rows[] = {
        {at(2108, 13, 0, 0, 0, 0), true, "Out of range 'year' value: 2108"},
        {at(2000, 13, 0, 0, 0, 0), true, "Out of range 'month' value: 13"},
        {at(2000, 0, 1, 0, 0, 0), true, "Out of range 'month' value: 0"},
        {at(2000, 1, 0, 0, 0, 0), true, "Out of range 'day' value: 0"},
        {at(2000, 1, 32, 0, 0, 0), true, "Out of range 'day' value: 32"},
        {at(2000, 1, 1, 24, 60, 60), false, "Out of range 'hour' value: 24"},
        {at(2000, 1, 1, 0, 60, 60), false, "Out of range 'minute' value: 60"},
        {at(2000, 1, 1, 0, 0, 60), false, "Out of range 'second' value: 60"},
    };
    for (const auto& r : rows) {
        expect_throw_text<std::out_of_range>(
            [&] { r.date ? zip::details::to_dos_date(r.time) : zip::details::to_dos_time(r.time); }, r.expected);
    }
}

TEST(zip_writer, a_file_shrunk_after_it_was_measured_is_never_padded) {
    const temp_dir dir;
    write_bytes(dir / "a.log", archive_test::log_text(10000));
    zip::details::compressor compressor(wide(dir.path()), L"a.zip");
    compressor.add_entry_file(wide(dir / "a.log"));
    // The file is rewritten shorter after add_entry_file has seen it, so compress() finds fewer
    // bytes than expected and refuses the entry instead of padding it.
    write_bytes(dir / "a.log", "shorter");
    expect_throw_text<zip::compression_exception>([&] { compressor.compress(); },
                                                  "Entry file can't be read: " + dir / "a.log");
}

TEST(zip_writer, a_failing_output_write_raises_a_stream_failure) {
    const temp_dir dir;
    write_bytes(dir / "a.log", archive_test::random_bytes(100000, 3));
    // With the output size limited to 4096 bytes, 100000 incompressible bytes cannot fit. The
    // failed write surfaces as an ios_base::failure that names the archive path.
    const archive_test::file_size_limit limit(4096);
    try {
        zip::compress_files(wide(dir.path()), {wide(dir / "a.log")}, L"a.zip");
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::ios_base::failure& e) {
        EXPECT_THAT(e.what(), HasSubstr("Could not write the archive " + dir / "a.zip"));
    }
}

TEST(zip_writer, a_link_planted_at_the_archive_name_is_not_written_through) {
    const temp_dir dir;
    write_bytes(dir / "a.log", "a");
    write_bytes(dir / "target", "must stay");
    ::symlink((dir / "target").c_str(), (dir / "a.zip").c_str());
    // A symbolic link already sitting at the archive name makes the run throw, and the link's
    // target keeps its contents, so the archive is not written through the link.
    EXPECT_THROW(zip::compress_files(wide(dir.path()), {wide(dir / "a.log")}, L"a.zip"), std::ios_base::failure);
    EXPECT_EQ(archive_test::read_file(dir / "target"), "must stay");
}

}  // namespace
