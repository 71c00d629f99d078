/*
 * Checks openssl::key against ECDSA signatures and public points made by the openssl command,
 * including the inspection files that a failed verify writes into TMPDIR. The fixture points
 * TMPDIR at its own directory, makes a new key, hashes a fixed text and signs that digest, in that
 * order, because signing needs both the key and the digest. The tests then cover several cases:
 * both point forms, a signature with a byte after its DER value, mismatches and where their files
 * land, a file that cannot be written, malformed input, and the curve's limits.
 */
#include "updater_lib/openssl_key.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_cli.h"
#include "support/error_code.h"
#include "support/temp_dir.h"

namespace {

using test_support::code_of;
using updater_test::bytes;

constexpr int secp256k1 = openssl::secp256k1_curve;

// The inspection files in `dir`.
std::vector<std::string> inspection_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // A prefix match, so whatever the key appends to the name still counts; subdirectories are
        // not entered.
        if (entry.path().filename().string().starts_with("update_package_signature_error_data")) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// The command's key, digest and signature files go into `dir`. `tmp` only ever receives what the
// key itself writes, so counting files there sees nothing else.
class ec_key : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        key = updater_test::make_cli_key(dir, "k");
        digest = updater_test::cli_sha256(dir, updater_test::to_bytes("package bytes"));
        signature = updater_test::cli_sign(dir, key, digest);
    }
    // Unset again so that later tests do not write into a directory that belongs to this fixture.
    void TearDown() override { ::unsetenv("TMPDIR"); }

    test_support::temp_dir dir;
    test_support::temp_dir tmp;  // the temporary directory the key writes into
    updater_test::cli_key key;
    bytes digest;
    bytes signature;
};

TEST_F(ec_key, signatures_of_the_openssl_command_verify_with_either_point_form) {
    // A new key for each form, so each point form is set on a key that has no earlier state.
    for (const bytes& octets : {key.compressed, key.uncompressed}) {
        openssl::key k(secp256k1);
        k.set_public_key(octets);
        EXPECT_TRUE(k.verify(digest, *openssl::deserialize_signature(signature)));
    }
    // Both verifies succeeded, and a success leaves no file.
    EXPECT_TRUE(inspection_files(tmp.path()).empty());
}

TEST_F(ec_key, a_byte_after_the_der_value_is_ignored) {
    bytes padded = signature;
    padded.push_back(0x00);
    openssl::key k(secp256k1);
    k.set_public_key(key.compressed);
    const openssl::signature_ptr decoded = openssl::deserialize_signature(padded);
    // Decoding stops at the end of the DER value, and serializing gives back exactly the command's
    // bytes, so the trailing zero is dropped.
    EXPECT_TRUE(k.verify(digest, *decoded));
    EXPECT_EQ(openssl::serialize_signature(*decoded), signature);
}

TEST_F(ec_key, a_mismatch_is_false_and_leaves_one_private_inspection_file) {
    bytes changed = digest;
    // One bit of one byte is enough to make the digest differ.
    changed[7] ^= 0x01;
    openssl::key k(secp256k1);
    k.set_public_key(key.compressed);
    EXPECT_FALSE(k.verify(changed, *openssl::deserialize_signature(signature)));

    const std::vector<std::string> files = inspection_files(tmp.path());
    ASSERT_EQ(files.size(), 1u);
    std::string expected(changed.begin(), changed.end());
    // The file holds the digest that was checked, then two CRLF pairs, then the DER signature, in
    // that order.
    expected += "\r\n\r\n";
    expected.append(signature.begin(), signature.end());
    EXPECT_EQ(test_support::read_bytes(files[0]), expected);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // Only the permission bits are compared, so the file type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another key's signature is a mismatch too.
    const updater_test::cli_key other = updater_test::make_cli_key(dir, "other");
    k.set_public_key(other.uncompressed);
    EXPECT_FALSE(k.verify(digest, *openssl::deserialize_signature(signature)));
    // A second mismatch adds a second file instead of overwriting the first.
    EXPECT_EQ(inspection_files(tmp.path()).size(), 2u);
}

TEST_F(ec_key, an_inspection_file_that_cannot_be_made_replaces_the_false_result) {
    ::setenv("TMPDIR", (tmp / "missing").c_str(), 1);
    bytes changed = digest;
    changed[0] ^= 0x80;
    openssl::key k(secp256k1);
    k.set_public_key(key.compressed);
    const openssl::signature_ptr decoded = openssl::deserialize_signature(signature);
    // The failure to write the file is thrown as code 2 instead of verify returning false.
    EXPECT_EQ(code_of([&] { k.verify(changed, *decoded); }), 2);
}

TEST_F(ec_key, malformed_keys_digests_and_signatures_are_their_errors) {
    openssl::key k(secp256k1);
    const openssl::signature_ptr decoded = openssl::deserialize_signature(signature);
    EXPECT_EQ(code_of([&] { k.verify(digest, *decoded); }), 5336) << "no public key yet";
    EXPECT_EQ(code_of([&] { k.set_public_key({}); }), 5337);
    bytes bad_prefix = key.compressed;
    bad_prefix[0] = 0x05;
    EXPECT_EQ(code_of([&] { k.set_public_key(bad_prefix); }), 5344);
    bytes off_curve = key.uncompressed;
    // Flipping the last bit of y keeps x, so the point no longer lies on the curve.
    off_curve[64] ^= 0x01;
    EXPECT_EQ(code_of([&] { k.set_public_key(off_curve); }), 5344);
    EXPECT_EQ(code_of([&] { k.set_public_key(bytes(key.compressed.begin(), key.compressed.end() - 1)); }), 5344);

    k.set_public_key(key.compressed);
    EXPECT_EQ(code_of([&] { k.verify({}, *decoded); }), 5337);
    EXPECT_EQ(code_of([&] { openssl::deserialize_signature({}); }), 5331);
    // The sequence header claims 6 bytes, but only 4 follow.
    EXPECT_EQ(code_of([&] { openssl::deserialize_signature({0x30, 0x06, 0x02, 0x01, 0x01, 0x02}); }), 5331);
    EXPECT_EQ(code_of([&] { openssl::deserialize_signature(updater_test::to_bytes("not a DER signature")); }), 5331);
    // None of these errors is a mismatch, so none of them writes a file.
    EXPECT_TRUE(inspection_files(tmp.path()).empty());
}

TEST(ec_key_curve, the_largest_signature_is_72_bytes_and_an_unknown_curve_is_refused) {
    // 72 = 2 for the sequence header + 2 × (2 for the integer header + 33), where 33 is a 32-byte
    // value with a leading zero.
    EXPECT_EQ(openssl::key(secp256k1).max_signature_size(), 72);
    EXPECT_EQ(code_of([] { openssl::key k(0); }), 5328);
}

}  // namespace
