/*
 * Checks SHA-256 and MD5 digests against known vectors, both in one call and through a reusable
 * engine fed in pieces. It then checks how unknown algorithm ids and null data are refused. The
 * base64 tests cover narrow and wide encoding and decoding, lenient handling of padding and
 * trailing text, application error 5449 for a bad symbol, and the UTF-16LE form that
 * encode_wstring and decode_wstring give wide text. Digests are compared as lower-case hex, and
 * application errors are read back as numbers through application_code_of.
 */
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/hash_file_helpers.h"
#include "error_lib/application_exception.h"
#include "hex_text.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using hash_file_helpers::md5_algorithm;
using hash_file_helpers::sha256_algorithm;

// Goes through std::string only because hex_text takes one; each byte keeps its value.
std::string to_hex(const bytes& digest) { return test_support::hex_text(std::string(digest.begin(), digest.end())); }

bytes to_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Returns the application error code that action threw, or 0 if it returned normally; any other
// exception passes through and fails the test. The category check ensures the number belongs to
// the application's own codes and is not an unrelated error with the same value.
int application_code_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const common::application_exception& e) {
        EXPECT_EQ(&e.code().category(), &common::get_application_category());
        return e.code().value();
    }
    return 0;
}

TEST(hash, standard_vectors) {
    struct row {
        std::string input;
        std::string sha256;
        std::string md5;
    };
    const row rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "8215ef0796a20bcaaae116d3876c664a"},
    };
    for (const auto& r : rows) {
        const char* data = r.input.c_str();  // never null, also for the empty input
        const bytes sha = hash_file_helpers::calculate_hash(data, r.input.size(), sha256_algorithm);
        const bytes md5 = hash_file_helpers::calculate_hash(data, r.input.size(), md5_algorithm);
        // SHA-256 gives 32 bytes and MD5 16, printed as 64 and 32 hex characters.
        EXPECT_EQ(sha.size(), 32u);
        EXPECT_EQ(md5.size(), 16u);
        EXPECT_EQ(to_hex(sha), r.sha256) << r.input;
        EXPECT_EQ(to_hex(md5), r.md5) << r.input;
    }
}

TEST(hash, engine_fed_in_pieces_gives_the_one_shot_digest_and_can_be_reused) {
    // A million times "a" (FIPS 180-2 and RFC 1321 test suites).
    const std::string million(1000000, 'a');
    const std::pair<hash_file_helpers::hash_algorithm_t, std::string> expected[] = {
        {sha256_algorithm, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {md5_algorithm, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& [algorithm, digest] : expected) {
        const auto engine = hash_file_helpers::create_hash_engine(algorithm);
        // Pieces of 1 byte, of 7 bytes, which never line up with the 64-byte blocks both
        // algorithms use, and of 1 MiB, more than the whole input, so one update.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
            // init restarts the digest, so the same engine serves each piece size.
            engine->init();
            for (std::size_t at = 0; at < million.size(); at += piece) {
                // min trims the last piece: with 7, 1000000 = 142857 * 7 + 1, so the final update
                // gets a single byte.
                engine->update(million.data() + at, std::min(piece, million.size() - at));
            }
            EXPECT_EQ(to_hex(engine->final()), digest) << "pieces of " << piece;
        }
        // Fed again without init: final() left the engine ready for a new digest.
        engine->update(million.data(), million.size());
        EXPECT_EQ(to_hex(engine->final()), digest);
        EXPECT_EQ(engine->hash_size(), algorithm == sha256_algorithm ? 32u : 16u);
    }
}

TEST(hash, errors) {
    // An unknown id is refused before the data is looked at, and not as an application error.
    try {
        hash_file_helpers::calculate_hash(nullptr, 0, 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The dynamic_cast rules out any std::system_error, so this refusal carries only the
        // message and no error code.
        EXPECT_EQ(dynamic_cast<const std::system_error*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "No hash algorithm selected");
    }
    // create_hash_engine refuses an unknown id, here 7, with the same exception type.
    EXPECT_THROW(hash_file_helpers::create_hash_engine(7), std::runtime_error);
    // Null data is application error 5182 even at size 0, where no byte would have to be read.
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}}) {
        EXPECT_EQ(application_code_of([&] { hash_file_helpers::calculate_hash(nullptr, size, sha256_algorithm); }),
                  5182);
    }
}

TEST(base64, rfc4648_vectors_both_ways) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rows) {
        // Each row is checked four ways, narrow and wide in both directions; the wide strings hold
        // the same ASCII symbols as the narrow ones.
        EXPECT_EQ(base64::base64_encode(to_bytes(plain)), encoded);
        EXPECT_EQ(base64::base64_decode(encoded), to_bytes(plain));
        EXPECT_EQ(base64::base64_encode_wstring(to_bytes(plain)), std::wstring(encoded.begin(), encoded.end()));
        EXPECT_EQ(base64::base64_decode_wstring(std::wstring(encoded.begin(), encoded.end())), to_bytes(plain));
    }
    // All byte values, one unbroken line.
    bytes all(3000);
    // Because 7 is odd, each run of 256 indices hits every byte value, and i / 256 shifts the
    // pattern so that the runs differ.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const std::string text = base64::base64_encode(all);
    // 3000 bytes are 1000 groups of 3, each giving 4 symbols with no padding, so 4000 characters
    // also shows that no line break was added.
    EXPECT_EQ(text.size(), 4000u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(base64::base64_decode(text), all);
}

TEST(base64, lenient_decoding_rules) {
    // A last symbol on its own holds only 6 bits, less than a byte, so "Y" adds nothing. A leading
    // "=" stops decoding before any symbol, so "=Zm9v" gives nothing.
    const std::pair<std::string, std::string> rows[] = {
        {"YWI", "ab"},             // a last group without padding
        {"YWI=", "ab"},
        {"YWI=\n !!-_garbage", "ab"},  // everything after the first "=" is ignored
        {"Y", ""},                 // a single last symbol adds nothing
        {"YWJjY", "abc"},
        {"=Zm9v", ""},
    };
    for (const auto& [encoded, plain] : rows) EXPECT_EQ(base64::base64_decode(encoded), to_bytes(plain)) << encoded;
}

TEST(base64, invalid_symbol_before_padding_is_5449_with_its_value) {
    // Each invalid symbol comes before any "="; the message names its byte in lower-case hex, and
    // for a multi-byte UTF-8 character only the first byte, 0xc3.
    const std::pair<std::string, std::wstring> rows[] = {
        {"YW\nI=", L"Invalid Base64 symbol: 0xa"},
        {"YW I=", L"Invalid Base64 symbol: 0x20"},
        {"Zm9v-_", L"Invalid Base64 symbol: 0x2d"},
        {std::string("Zm\xc3\xa9"), L"Invalid Base64 symbol: 0xc3"},
    };
    for (const auto& [encoded, detail] : rows) {
        // A new capture for each row, so exactly one EXCEPTION line belongs to that row.
        test_support::log_capture capture;
        EXPECT_EQ(application_code_of([&] { base64::base64_decode(encoded); }), 5449);
        const auto lines = capture.texts_starting_with(L"EXCEPTION");
        ASSERT_EQ(lines.size(), 1u);
        // The ";" checks that the value ends there, so 0x2 could not match as a prefix of 0x20.
        EXPECT_THAT(lines[0], ::testing::HasSubstr(detail + L";"));
    }
    // The wide decoder refuses the space with the same code.
    EXPECT_EQ(application_code_of([] { base64::decode_wstring(L"QQ A="); }), 5449);
}

TEST(base64, wide_texts_travel_as_utf16le) {
    // "A" is the two bytes 0x41 0x00 in UTF-16LE, so one "=" pads it; a code point above U+FFFF
    // becomes two UTF-16 units, four bytes in all.
    const std::pair<std::wstring, std::wstring> rows[] = {
        {L"A", L"QQA="},
        {L"\U0001F600", L"PdgA3g=="},  // a surrogate pair, not the four bytes of a wchar_t
        {L"", L""},
        {L"proxy:\u00e9\u4e2d", L"cAByAG8AeAB5ADoA6QAtTg=="},
    };
    for (const auto& [text, encoded] : rows) {
        EXPECT_EQ(base64::encode_wstring(text), encoded);
        EXPECT_EQ(base64::decode_wstring(encoded), text);
    }
    EXPECT_EQ(base64::decode_wstring(L"QQBC"), L"A");  // an odd last byte is dropped

    std::mt19937 random(12345);
    // Code points from 1 up to the Unicode maximum; 0 is never picked.
    std::uniform_int_distribution<std::uint32_t> pick(1, 0x10FFFF);
    for (int round = 0; round < 200; ++round) {
        std::wstring text;
        // round % 17 gives lengths 0 to 16, so the empty text is part of the mix.
        for (int i = round % 17; i > 0; --i) {
            std::uint32_t c = pick(random);
            // Surrogate values are not characters on their own, so they are moved 0x1000 down,
            // into 0xC800 to 0xCFFF, and every text stays valid.
            if (c >= 0xD800 && c <= 0xDFFF) c -= 0x1000;
            text += static_cast<wchar_t>(c);
        }
        EXPECT_EQ(base64::decode_wstring(base64::encode_wstring(text)), text);
    }
}

}  // namespace
