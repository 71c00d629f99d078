// An elliptic-curve public key and ECDSA signatures over OpenSSL 3's EVP interface: load a public
// point, verify a digest against a signature, tell the largest signature size, and move signatures
// between their DER bytes and OpenSSL's signature object.
//
// Every OpenSSL failure is an application error whose "EXCEPTION" line carries "OpenSSL last error
// message: " and OpenSSL's own text. A signature that does not match is no error: verify returns
// false and leaves the digest and the signature in a new file of the temporary directory
// ("update_package_signature_error_data" + a number, mode 0600) for later inspection.
//
// A key object is used by one thread at a time; separate objects may be used on any threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ECDSA_SIG_st;

namespace openssl {

// Owner of an OpenSSL ECDSA_SIG, freed with ECDSA_SIG_free.
struct ecdsa_sig_deleter {
    void operator()(ECDSA_SIG_st* signature) const noexcept;
};
using signature_ptr = std::unique_ptr<ECDSA_SIG_st, ecdsa_sig_deleter>;

// The curve identifier of secp256k1 (its OpenSSL NID).
inline constexpr int secp256k1_curve = 714;

class key {
public:
    // A key on the curve with no public point yet: 5328 for an unknown curve, 5333 or 5332 when
    // OpenSSL cannot set the key up.
    explicit key(int curve);
    ~key();
    key(const key&) = delete;
    key& operator=(const key&) = delete;

    // Replaces the public point with `octets` in SEC 1 form (33 bytes compressed, 65 uncompressed
    // on secp256k1). 5337 when empty (before OpenSSL is called); 5344 when the octets are no point
    // of the curve; 5345 when OpenSSL cannot make a key of it.
    void set_public_key(const std::vector<std::uint8_t>& octets);

    // True when `signature` signs `digest` (used as it is, not hashed again) under the public
    // point. A mismatch writes the inspection file and returns false; a failure to make or write
    // that file throws in place of false. 5337 for an empty digest; 5336 when OpenSSL fails (also
    // when no public point was loaded); 5329 when the signature cannot be encoded.
    bool verify(const std::vector<std::uint8_t>& digest, const ECDSA_SIG_st& signature);

    // The largest DER signature of the curve (72 on secp256k1); 5357 when OpenSSL cannot tell.
    int max_signature_size() const;

private:
    class impl;
    std::unique_ptr<impl> impl_;
};

// The DER encoding of a signature; 5329 when OpenSSL cannot encode it.
std::vector<std::uint8_t> serialize_signature(const ECDSA_SIG_st& signature);

// The signature whose DER encoding starts `bytes`; bytes after the DER value are not looked at.
// 5331 when no signature can be decoded (an empty vector included).
signature_ptr deserialize_signature(const std::vector<std::uint8_t>& bytes);

}  // namespace openssl
