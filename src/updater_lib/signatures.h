// Package signatures: a list of public keys and a list of signatures give yes or no for a message,
// every signature having to verify with the key at its position.
//
// Signature mode 1 (ECDSA on secp256k1) is the only mode. The message is hashed once with SHA-256
// and that digest is what each ECDSA signature signs. A signature that does not verify gives
// false; malformed keys or signatures and OpenSSL failures are the errors of openssl_key.h.
//
// No shared state: any thread may verify at any time; every call makes and frees its own key.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace updater {

using byte_vector = std::vector<std::uint8_t>;
// Fills the vector it is given with the message to verify; called exactly once per verification.
using data_provider = std::function<void(byte_vector&)>;
using verification_function = std::function<bool(const data_provider&)>;

inline constexpr int signature_mode_secp256k1 = 1;

// 714 (secp256k1) for mode 1; 5349 for any other mode.
int curve_name_from_signature_mode(int signature_mode);

// The largest DER signature of the mode's curve: 72 for mode 1; 5349 for any other mode.
int get_max_signature_size(int signature_mode);

// The verification behind get_signatures_verification_function: it owns copies of the mode and
// both lists and may be called any number of times. A call asks the provider for the message (an
// empty one is 5182, before any key is made), hashes it, and checks signature i with key i in
// order, stopping at the first that does not verify (later ones are not even decoded).
class signatures_verifier {
public:
    signatures_verifier(int signature_mode, std::vector<byte_vector> signatures, std::vector<byte_vector> public_keys);
    bool operator()(const data_provider& provider) const;

private:
    int signature_mode_;
    std::vector<byte_vector> signatures_;
    std::vector<byte_vector> public_keys_;
};

// 5351 when either list is empty or their lengths differ, then 5349 for a mode other than 1.
verification_function get_signatures_verification_function(int signature_mode, const std::vector<byte_vector>& signatures,
                                                            const std::vector<byte_vector>& public_keys);

// Builds the verification function and runs it on a copy of `data`.
bool verify_signatures(int signature_mode, const std::vector<byte_vector>& signatures,
                       const std::vector<byte_vector>& public_keys, const byte_vector& data);

}  // namespace updater
