/*
 * Checks the byte layout and round trip of the update-management records that the serialization
 * functions write into a binary_stream. In each expected layout, every value is a one-byte tag
 * followed by its little-endian payload. A string is an 8-byte count of 2-byte units followed by
 * the units, and a list is a tag and an 8-byte element count followed by its untagged records.
 * Writers and readers share one stream, so reads must come in the same order as the writes. Each
 * reader must consume exactly its record's bytes, which remaining() and read_position() confirm.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_light/records.h"
#include "rpc_light/wire_bytes.h"

namespace {

namespace mu = management::updates;
using serialization::binary_stream;
using test_support::hex;
using test_support::hex_of;
using test_support::stream_of;

// Used by the layout, round-trip and mismatch tests. It fills both the https and the directory
// parameter sets even though the source is directory. The leading 0 has no bytes in the layout
// that directory_source_still_carries_its_https_values expects, which starts at update_source.
mu::update_source_parameters_t directory_source() {
    return {0,
            mu::update_source_t::directory,
            {L"h", 443, L"u", 0x10000, 60, 5, 3, mu::proxy_mode_t::custom_settings, L"p", 3128, true, L"pu", L"pw"},
            {L"/d"},
            L"al",
            true};
}

TEST(records, package_record_with_empty_strings_is_six_values) {
    binary_stream stream;
    // An empty string still takes a tag and an 8-byte zero count, so the six values give six tags.
    // 0x0102 is written low byte first as 02 01 followed by six zero bytes, and the temporary
    // status is written as the 4-byte 01000000.
    serialization::serialize_update_package_info(stream, {0x0102, L"", L"", 0x0304, mu::package_status_t::temporary, L""});
    EXPECT_EQ(hex_of(stream), hex("48 0201000000000000"
                                  "82 0000000000000000"
                                  "82 0000000000000000"
                                  "48 0403000000000000"
                                  "04 01000000"
                                  "82 0000000000000000"));
}

TEST(records, directory_source_still_carries_its_https_values) {
    binary_stream stream;
    serialization::serialize_source_parameters(stream, directory_source());
    // Traced from directory_source, low byte first: 443 is 0x01bb and becomes bb01, 0x10000
    // becomes 00000100, 60 becomes 3c00, and 3128 becomes 380c. True is written as ff. The https
    // values are written even though update_source says directory.
    EXPECT_EQ(hex_of(stream), hex("04 01000000"                // update_source
                                  "82 0100000000000000 6800"   // host
                                  "02 bb01"                    // port
                                  "82 0100000000000000 7500"   // ziza_user_name
                                  "04 00000100"                // download_block_size
                                  "02 3c00"                    // download_timeout
                                  "02 0500"                    // time_between_retries
                                  "02 0300"                    // download_retry_count
                                  "04 01000000"                // proxy_mode
                                  "82 0100000000000000 7000"   // proxy_address
                                  "02 380c"                    // proxy_port
                                  "20 ff"                      // proxy_authentication
                                  "82 0200000000000000 70007500"  // proxy_user_name
                                  "82 0200000000000000 70007700"  // proxy_password
                                  "82 0200000000000000 2f006400"  // updates_source_directory
                                  "82 0200000000000000 61006c00"  // alias
                                  "20 ff"));                   // predefined
}

TEST(records, lists) {
    binary_stream packages, aliases, ids;
    serialization::serialize_update_package_list(packages, {});
    serialization::serialize_alias_list(aliases, {});
    // The plain id vector is written by the stream itself and takes tag c8, unlike the 90 of the
    // two record lists.
    ids.write(std::vector<std::int64_t>{});
    EXPECT_EQ(hex_of(packages), hex("90 0000000000000000"));
    EXPECT_EQ(hex_of(aliases), hex("90 0000000000000000"));
    EXPECT_EQ(hex_of(ids), hex("c8 0000000000000000"));

    binary_stream two;
    serialization::serialize_update_package_list(two, {{1, L"a", L"", 2, mu::package_status_t::accepted, L""},
                                                       {3, L"", L"", 4, mu::package_status_t::temporary, L"v"}});
    // The first 18 hex characters are the 9 bytes of the list tag and its count of 2, which
    // take(9) then skips so the records can be read one by one.
    EXPECT_EQ(hex_of(two).substr(0, 18), hex("90 0200000000000000"));
    // No record reader for the list exists: the records follow one another untagged.
    two.take(9);
    EXPECT_EQ(mu::field::update_version_string(serialization::deserialize_update_package_info(two)), L"a");
    EXPECT_EQ(mu::field::package_version_string(serialization::deserialize_update_package_info(two)), L"v");
    EXPECT_EQ(two.remaining(), 0u);
}

TEST(records, each_record_reads_back) {
    // The values stress the codec: a negative id and a non-ASCII path character.
    const mu::update_package_info_t package{-5, L"1.2", L"/p/\u00e9", 1700000000, mu::package_status_t::accepted, L"9"};
    const mu::task_info_t task{42, mu::task_state_t::failed, 100, 200, mu::task_type_t::rollback};
    const mu::update_settings_t settings{0, 100000, 10000, mu::auto_update_state_t::on};
    const auto source = directory_source();
    const mu::schedule_item_t item{0, L"0 3 * * *", L"nightly", L"al", false};
    // Wire strings use 2-byte units, so the character above 0xFFFF checks that it survives the
    // round trip; the empty alias checks a zero count inside a list.
    const std::vector<std::wstring> aliases{L"a", L"", std::wstring(1, wchar_t(0x1F600))};
    // -1 and 1LL << 62 check the sign and the high bits of the 8-byte payload.
    const std::vector<std::int64_t> ids{1, -1, 1LL << 62};

    binary_stream stream;
    serialization::serialize_update_package_info(stream, package);
    serialization::serialize_task_info(stream, task);
    serialization::serialize_update_settings(stream, settings);
    serialization::serialize_source_parameters(stream, source);
    serialization::serialize_schedule_item(stream, item);
    serialization::serialize_alias_list(stream, aliases);
    stream.write(ids);

    // Reads follow the order of the writes. A reader that stopped early or late would make the
    // next one misread, and a remaining() of 0 shows nothing was left over.
    EXPECT_EQ(serialization::deserialize_update_package_info(stream), package);
    EXPECT_EQ(serialization::deserialize_task_info(stream), task);
    EXPECT_EQ(serialization::deserialize_update_settings(stream), settings);
    EXPECT_EQ(serialization::deserialize_source_parameters(stream), source);
    EXPECT_EQ(serialization::deserialize_schedule_item(stream), item);
    EXPECT_EQ(serialization::deserialize_alias_list(stream), aliases);
    EXPECT_EQ(serialization::deserialize_id_list(stream), ids);
    EXPECT_EQ(stream.remaining(), 0u);
}

TEST(records, settings_read_from_a_source_record_fails_at_its_second_element) {
    binary_stream stream;
    serialization::serialize_source_parameters(stream, directory_source());
    // The settings reader rejects the 0x82 string tag that the source record has as its second
    // element, so it throws the type error rather than misreading the host.
    EXPECT_THROW(serialization::deserialize_update_settings(stream), serialization::deserialization_type_error);
    // The first element (0x04) was read, then the tag of the second (0x82).
    EXPECT_EQ(stream.read_position(), 5u + 1u);
}

TEST(records, a_received_flag_byte_of_01_reads_true) {
    // The bytes are three empty strings and a flag byte of 01. The writer emits ff for true, but a
    // received 01 must still read as true.
    auto stream = stream_of("82 0000000000000000 82 0000000000000000 82 0000000000000000 20 01");
    EXPECT_TRUE(mu::field::predefined(serialization::deserialize_schedule_item(stream)));
}

}  // namespace
