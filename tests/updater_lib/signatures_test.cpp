/*
 * Tests the check of a package's signature pair against an ordered list of public keys. The
 * fixture builds two EC signers from fixed test scalars and lists their public keys by position,
 * the first compressed and the second uncompressed. pair_over signs the SHA-256 digest of a
 * message with each signer in that same order. The tests cover matching by position, stopping at
 * the first failed signature, a reusable verification function that pulls the message through a
 * data provider, and the argument checks for signature mode 1.
 */
#include "updater_lib/signatures.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package_writer/ec_signer.h"
#include "support/ec_test_keys.h"
#include "support/error_code.h"
#include "support/temp_dir.h"

namespace {

using test_support::code_of;
using test_support::from_hex;
using updater::byte_vector;

class package_signatures : public ::testing::Test {
protected:
    // TMPDIR is pointed at the fixture's own directory, so any temporary file made during a test
    // goes there and is removed with it.
    void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // The pair over `message` as packages carry it: each key signs SHA-256(message).
    std::vector<byte_vector> pair_over(const byte_vector& message) const {
        const byte_vector digest = package_tools::sha256(message.data(), message.size());
        return {first.sign_digest(digest), second.sign_digest(digest)};
    }

    test_support::temp_dir tmp;
    package_tools::ec_signer first{from_hex(test_support::first_test_key.scalar)};
    package_tools::ec_signer second{from_hex(test_support::second_test_key.scalar)};
    // Holding one key in each encoding means every passing verification reads both a compressed
    // and an uncompressed point.
    std::vector<byte_vector> keys{from_hex(test_support::first_test_key.compressed),
                                  from_hex(test_support::second_test_key.uncompressed)};
    byte_vector message{'d', 'i', 'g', 'e', 's', 't'};
};

TEST_F(package_signatures, the_fixed_keys_have_the_recorded_points) {
    EXPECT_EQ(first.public_octets(true), from_hex(test_support::first_test_key.compressed));
    EXPECT_EQ(first.public_octets(false), from_hex(test_support::first_test_key.uncompressed));
    EXPECT_EQ(second.public_octets(true), from_hex(test_support::second_test_key.compressed));
}

TEST_F(package_signatures, every_signature_must_verify_with_the_key_at_its_position) {
    const std::vector<byte_vector> pair = pair_over(message);
    EXPECT_TRUE(updater::verify_signatures(1, pair, keys, message));
    // With the keys swapped, each signature meets the other signer's key. The false result shows a
    // signature is checked only against the key at its own index, not against any key in the list.
    EXPECT_FALSE(updater::verify_signatures(1, pair, {keys[1], keys[0]}, message));
    // Two copies of the first signature fail, so one signer cannot stand in for both positions.
    EXPECT_FALSE(updater::verify_signatures(1, {pair[0], pair[0]}, keys, message));
    byte_vector other = message;
    // Flipping the low bit of the last byte changes the digest, so neither signature holds for the
    // changed message.
    other.back() ^= 1;
    EXPECT_FALSE(updater::verify_signatures(1, pair, keys, other));
}

TEST_F(package_signatures, the_first_false_ends_the_check_before_the_next_signature_is_decoded) {
    const std::vector<byte_vector> pair = pair_over(message);
    const byte_vector not_der{0x01, 0x02, 0x03};
    // pair[1] fails against keys[0], so false comes back before the non-DER bytes in the second
    // place are parsed.
    EXPECT_FALSE(updater::verify_signatures(1, {pair[1], not_der}, keys, message));
    // With a valid first signature the check goes on to decode the malformed second one, and that
    // throws 5331 instead of returning false.
    EXPECT_EQ(code_of([&] { updater::verify_signatures(1, {pair[0], not_der}, keys, message); }), 5331);
}

TEST_F(package_signatures, a_verification_function_asks_for_the_message_once_per_call_and_can_be_reused) {
    const updater::verification_function verify = updater::get_signatures_verification_function(1, pair_over(message), keys);
    int calls = 0;
    // The provider counts its calls and fills the out-parameter with the message.
    const updater::data_provider provider = [&](byte_vector& out) {
        ++calls;
        out = message;
    };
    EXPECT_TRUE(verify(provider));
    EXPECT_TRUE(verify(provider));
    // Two calls give two requests, so the function does not keep the message between calls.
    EXPECT_EQ(calls, 2);
    // A provider that leaves the buffer empty and an empty message passed directly both give 5182.
    EXPECT_EQ(code_of([&] { verify([](byte_vector&) {}); }), 5182);
    EXPECT_EQ(code_of([&] { updater::verify_signatures(1, pair_over(message), keys, {}); }), 5182);
}

TEST_F(package_signatures, lists_are_checked_before_the_mode_and_only_mode_1_exists) {
    const std::vector<byte_vector> pair = pair_over(message);
    // A single signature checked against two keys is refused with 5351.
    EXPECT_EQ(code_of([&] { updater::get_signatures_verification_function(1, {pair[0]}, keys); }), 5351);
    EXPECT_EQ(code_of([&] { updater::get_signatures_verification_function(1, {}, {}); }), 5351);
    // Mode 0 with mismatched lists still gives 5351, not the mode's 5349, so the lists are checked
    // before the mode.
    EXPECT_EQ(code_of([&] { updater::get_signatures_verification_function(0, {pair[0]}, keys); }), 5351);
    for (const int mode : {0, 2}) {
        // Modes 0 and 2 both give 5349 from all three functions.
        EXPECT_EQ(code_of([&] { updater::get_signatures_verification_function(mode, pair, keys); }), 5349);
        EXPECT_EQ(code_of([&] { updater::get_max_signature_size(mode); }), 5349);
        EXPECT_EQ(code_of([&] { updater::curve_name_from_signature_mode(mode); }), 5349);
    }
    // Mode 1 is the one mode these functions accept in the shown cases.
    EXPECT_EQ(updater::curve_name_from_signature_mode(1), 714);
    EXPECT_EQ(updater::get_max_signature_size(1), 72);
}

}  // namespace
