/*
 * Tests for serialization::binary_stream. The goldens show each value written as a one-byte kind
 * tag and a little-endian payload, with strings and lists adding an eight-byte count. Writes
 * append to the buffer while reads move a separate read position, so the round-trip test must read
 * the values back in the order it wrote them. The malformed-input test checks each error type and
 * its message. It also checks that a failing read takes no more than the tag and count, so a
 * hostile count is never trusted far enough to reserve memory.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag_core/binary_stream.h"
#include "rpc_light/wire_bytes.h"

namespace {

using serialization::binary_stream;
using test_support::hex;
using test_support::hex_of;
using test_support::stream_of;

// The underlying type is std::uint32_t, so a value is written exactly like a plain std::uint32_t:
// red gives tag 04 and payload 01000000.
enum class colour : std::uint32_t { red = 1 };

TEST(binary_stream, goldens_per_kind) {
    struct row {
        std::function<void(binary_stream&)> write;
        const char* bytes;
    };
    // The payloads are little-endian, so 0x0102030405060708 is stored as 08 07 … 01. Wide strings
    // count UTF-16 units, so U+1F600 gives a count of 2 and the surrogate pair 3dd8 00de, while
    // narrow strings count bytes. A list of wide strings repeats the 82 tag on each element, while
    // an id list holds bare eight-byte values.
    const row rows[] = {
        {[](binary_stream& s) { s.write(std::uint32_t{5}); }, "04 05000000"},
        {[](binary_stream& s) { s.write(std::int64_t{1}); }, "48 0100000000000000"},
        {[](binary_stream& s) { s.write(std::int64_t{-2}); }, "48 feffffffffffffff"},
        {[](binary_stream& s) { s.write(std::uint64_t{0x0102030405060708}); }, "08 0807060504030201"},
        {[](binary_stream& s) { s.write(std::int32_t{-1}); }, "44 ffffffff"},
        {[](binary_stream& s) { s.write(std::uint16_t{0x1234}); }, "02 3412"},
        {[](binary_stream& s) { s.write(std::uint8_t{3}); }, "01 03"},
        {[](binary_stream& s) { s.write(true); }, "20 ff"},
        {[](binary_stream& s) { s.write(false); }, "20 00"},
        {[](binary_stream& s) { s.write(colour::red); }, "04 01000000"},
        {[](binary_stream& s) { s.write("abc"); }, "c1 0300000000000000 616263"},
        {[](binary_stream& s) { s.write(std::string()); }, "c1 0000000000000000"},
        {[](binary_stream& s) { s.write(L"\u00e9"); }, "82 0100000000000000 e900"},
        {[](binary_stream& s) { s.write(std::wstring(1, wchar_t(0x1F600))); }, "82 0200000000000000 3dd8 00de"},
        {[](binary_stream& s) { s.write(std::vector<std::int64_t>{}); }, "c8 0000000000000000"},
        {[](binary_stream& s) { s.write(std::vector<std::int64_t>{7}); }, "c8 0100000000000000 0700000000000000"},
        {[](binary_stream& s) { s.write(std::vector<std::wstring>{}); }, "90 0000000000000000"},
        {[](binary_stream& s) { s.write(std::vector<std::wstring>{L"a", L""}); },
         "90 0200000000000000 82 0100000000000000 6100 82 0000000000000000"},
    };
    // Each row gets a fresh stream, so a golden holds the bytes of exactly one write.
    for (const auto& r : rows) {
        binary_stream stream;
        r.write(stream);
        EXPECT_EQ(hex_of(stream), hex(r.bytes));
    }
}

TEST(binary_stream, every_kind_reads_back_and_begin_end_still_span_all_bytes) {
    // An unpaired surrogate has to come back as the same single unit, not be replaced or dropped.
    const std::wstring lone_surrogate(1, wchar_t(0xD800));
    const std::wstring astral = L"x" + std::wstring(1, wchar_t(0x1F600)) + L"\u00e9";
    binary_stream stream;
    stream.write(std::uint8_t{250});
    stream.write(std::uint16_t{65535});
    stream.write(std::uint32_t{4000000000u});
    stream.write(std::numeric_limits<std::uint64_t>::max());
    stream.write(true);
    stream.write(std::numeric_limits<std::int32_t>::min());
    stream.write(std::numeric_limits<std::int64_t>::min());
    // The string holds 0xff and an embedded NUL, so the count alone, not a terminator, bounds it
    // on both write and read.
    stream.write(std::string("\xff\x00z", 3));
    stream.write(astral);
    stream.write(lone_surrogate);
    stream.write(std::vector<std::int64_t>{-1, 0, 1});
    stream.write(std::vector<std::wstring>{astral, L""});
    stream.write(static_cast<colour>(77));  // outside the enumeration: taken as it came
    // This is taken before any read so that the final check shows reads leave the written bytes
    // untouched.
    const std::string written = hex_of(stream);

    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    bool flag = false;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    // These start out non-empty so the checks show that a read replaces the old content instead of
    // appending to it.
    std::string narrow = "old";
    std::vector<std::int64_t> ids{9};
    std::vector<std::wstring> texts{L"old"};
    colour c{};
    stream.read(u8);
    stream.read(u16);
    stream.read(u32);
    stream.read(u64);
    stream.read(flag);
    stream.read(i32);
    stream.read(i64);
    stream.read(narrow);
    const std::wstring wide = stream.read_wide_string();
    const std::wstring lone = stream.read_wide_string();
    stream.read(ids);
    stream.read(texts);
    stream.read(c);
    EXPECT_EQ(u8, 250);
    EXPECT_EQ(u16, 65535);
    EXPECT_EQ(u32, 4000000000u);
    EXPECT_EQ(u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(flag);
    EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(narrow, std::string("\xff\x00z", 3));
    EXPECT_EQ(wide, astral);
    EXPECT_EQ(lone, lone_surrogate);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-1, 0, 1}));
    EXPECT_EQ(texts, (std::vector<std::wstring>{astral, L""}));
    EXPECT_EQ(static_cast<std::uint32_t>(c), 77u);
    // Every byte has been consumed, yet hex_of still spans the whole buffer from its start.
    EXPECT_EQ(stream.remaining(), 0u);
    EXPECT_EQ(hex_of(stream), written);
}

// Writes use ff or 00, but a read takes any non-zero payload byte as true, so both 01 and 80 give
// true.
TEST(binary_stream, any_non_zero_bool_byte_reads_true) {
    auto stream = stream_of("20 01 20 80 20 00");
    bool a = false, b = false, c = true;
    stream.read(a);
    stream.read(b);
    stream.read(c);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(c);
}

enum class fault { empty, partial, type };

// Every hostile count must fail by the check, before anything is reserved from it: a reserve
// would show as std::bad_alloc or a sanitizer's allocation abort.
TEST(binary_stream, malformed_input_fails_with_its_error_before_taking_bytes) {
    struct row {
        const char* name;
        const char* bytes;
        std::function<void(binary_stream&)> read;
        fault expected;
        std::size_t most_taken = 9;  // the tag and the count; never a byte of the value
    };
    const auto read_u32 = [](binary_stream& s) {
        std::uint32_t v = 0;
        s.read(v);
    };
    const auto read_narrow = [](binary_stream& s) {
        std::string v;
        s.read(v);
    };
    const auto read_wide = [](binary_stream& s) { s.read_wide_string(); };
    const auto read_ids = [](binary_stream& s) {
        std::vector<std::int64_t> v;
        s.read(v);
    };
    const auto read_texts = [](binary_stream& s) {
        std::vector<std::wstring> v;
        s.read(v);
    };
    // Some counts would pass a check that multiplied them without care, because the product wraps
    // to exactly the bytes present. 2^61+1 ids of eight bytes wrap to 8, and 2^63+1 two-byte units
    // wrap to 2. A count with high bits set truncates to 3 in 32 bits. The value 18 allows the
    // list's tag and count plus the first, empty element's tag and count. The value 10 allows the
    // list's tag and count plus the element's mismatched tag byte.
    const row rows[] = {
        {"empty stream", "", read_u32, fault::empty},
        {"empty stream, string", "", read_narrow, fault::empty},
        {"consumed stream", "04 05000000", nullptr, fault::partial},
        {"wrong tag", "48 0100000000000000", read_u32, fault::type},
        {"short payload", "04 0500", read_u32, fault::partial},
        {"short count", "c1 0300", read_narrow, fault::partial},
        {"narrow count past the end", "c1 0400000000000000 616263", read_narrow, fault::partial},
        {"narrow count with high bits", "c1 0300000001000000 616263", read_narrow, fault::partial},
        {"wide count past the end", "82 0200000000000000 6100 62", read_wide, fault::partial},
        {"wide count 2^63+1", "82 0100000000000080 6100", read_wide, fault::partial},
        {"wide count 2^64-1", "82 ffffffffffffffff 6100", read_wide, fault::partial},
        {"id list count 2^61+1", "c8 0100000000000020 0100000000000000", read_ids, fault::partial},
        {"id list count past the end", "c8 0200000000000000 0100000000000000", read_ids, fault::partial},
        {"huge item list count", "90 ffffffffffffff7f 82 0000000000000000", read_texts, fault::partial, 18},
        {"item list of the wrong kind", "90 0100000000000000 04 05000000", read_texts, fault::type, 10},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto stream = stream_of(r.bytes);
        std::function<void(binary_stream&)> read = r.read;
        // Rows without a reader first drain the stream's one value, so the failing read meets a
        // stream at its end. That case gives the partial error, while the empty error comes only
        // from a buffer that never held bytes.
        if (!read) {
            read_u32(stream);
            read = read_u32;
        }
        // Measuring from here leaves the pre-read of the drained case out of the count of bytes
        // taken.
        const std::size_t before = stream.read_position();
        try {
            read(stream);
            ADD_FAILURE() << "no error";
        } catch (const serialization::deserialization_empty_buffer_error& e) {
            EXPECT_EQ(r.expected, fault::empty);
            EXPECT_STREQ(e.what(), "The buffer for deserialization is empty.");
        } catch (const serialization::deserialization_partial_buffer_error& e) {
            EXPECT_EQ(r.expected, fault::partial);
            EXPECT_STREQ(e.what(), "The buffer for deserialization contains only a part of required data.");
        } catch (const serialization::deserialization_type_error& e) {
            EXPECT_EQ(r.expected, fault::type);
            EXPECT_STREQ(e.what(), "Unexpected type of value.");
        }
        EXPECT_LE(stream.read_position() - before, r.most_taken);
    }
}

TEST(binary_stream, the_empty_buffer_error_is_a_partial_buffer_error) {
    binary_stream stream;
    // On an empty stream, a request for one byte is caught as the partial buffer error. A request
    // for zero bytes passes even though nothing is there.
    EXPECT_THROW(stream.check_available(std::uint32_t{1}), serialization::deserialization_partial_buffer_error);
    EXPECT_NO_THROW(stream.check_available(std::uint64_t{0}));
}

}  // namespace
