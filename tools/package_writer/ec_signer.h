// A secp256k1 private key made from a fixed scalar, which signs 32-byte digests with ECDSA: the
// signing half that the system itself never has, for tests, the demo and the package writer.
//
// Signatures are DER (ECDSA-Sig-Value) and randomized, so two signatures of one digest differ.
// Failures throw std::runtime_error naming the OpenSSL call. One object may sign from several
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace package_tools {

using byte_vector = std::vector<std::uint8_t>;

class ec_signer {
public:
    // `scalar`: the private key as 32 big-endian bytes, 1 <= scalar < the group order.
    explicit ec_signer(const byte_vector& scalar);
    ~ec_signer();
    ec_signer(const ec_signer&) = delete;
    ec_signer& operator=(const ec_signer&) = delete;

    // The public point as SEC 1 octets: 33 bytes compressed or 65 uncompressed.
    const byte_vector& public_octets(bool compressed = true) const {
        return compressed ? compressed_ : uncompressed_;
    }

    // ECDSA of `digest` as it is (no hashing on the way).
    byte_vector sign_digest(const byte_vector& digest) const;

private:
    evp_pkey_st* key_ = nullptr;
    byte_vector compressed_;
    byte_vector uncompressed_;
};

// The private scalar, as 32 big-endian bytes, of the secp256k1 key in a PEM file ("EC PRIVATE
// KEY" or PKCS#8 "PRIVATE KEY"; OpenSSL asks on the terminal for the pass phrase of an encrypted
// one). A file without such a key throws std::runtime_error naming the file and what it lacks.
byte_vector scalar_from_pem_file(const std::string& path);

// SHA-256 of `size` bytes.
byte_vector sha256(const void* data, std::size_t size);

}  // namespace package_tools
