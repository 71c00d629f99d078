/*
 * Verifies a message against a list of secp256k1 signatures, one per public key.
 * get_signatures_verification_function checks the arguments and returns a signatures_verifier.
 * Calling that verifier with a data provider fills the message and hashes it with SHA-256, then
 * requires every key to verify the signature at the same index. verify_signatures wraps this for a
 * byte vector already in memory.
 */
#include "updater_lib/signatures.h"

#include "common/hash_file_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updater_lib/openssl_key.h"

using common::app_error;

namespace updater {

int curve_name_from_signature_mode(int signature_mode) {
    ULVO_TRACE_SCOPE("updater::curve_name_from_signature_mode");
    // secp256k1 is the only mode accepted; any other throws invalid_signature_mode.
    if (signature_mode != signature_mode_secp256k1) {
        common::throw_application_error(app_error::invalid_signature_mode, L"signature_mode: ", signature_mode);
    }
    return openssl::secp256k1_curve;
}

int get_max_signature_size(int signature_mode) {
    ULVO_TRACE_SCOPE("updater::get_max_signature_size");
    // A key of the mode's curve is built only to ask it for the signature size bound.
    const openssl::key key(curve_name_from_signature_mode(signature_mode));
    return key.max_signature_size();
}

signatures_verifier::signatures_verifier(int signature_mode, std::vector<byte_vector> signatures,
                                         std::vector<byte_vector> public_keys)
    : signature_mode_(signature_mode), signatures_(std::move(signatures)), public_keys_(std::move(public_keys)) {}

bool signatures_verifier::operator()(const data_provider& provider) const {
    ULVO_TRACE_SCOPE("updater::signatures_verifier::operator()");
    byte_vector message;
    provider(message);
    // An empty message is passed as a null pointer with size 0 rather than as the data of an empty
    // vector.
    const byte_vector digest = hash_file_helpers::calculate_hash(message.empty() ? nullptr : message.data(),
                                                                 message.size(), hash_file_helpers::sha256_algorithm);
    // One key object serves every pair; each iteration replaces its public key before verifying.
    openssl::key key(curve_name_from_signature_mode(signature_mode_));
    for (std::size_t i = 0; i < public_keys_.size(); ++i) {
        key.set_public_key(public_keys_[i]);
        const openssl::signature_ptr signature = openssl::deserialize_signature(signatures_[i]);
        // Key i is checked against signature i. The first mismatch returns false, so true needs
        // every pair to verify.
        if (!key.verify(digest, *signature)) {
            ULVO_LOG(debug) << L"Signature " << i << L" does not verify";
            return false;
        }
    }
    return true;
}

verification_function get_signatures_verification_function(int signature_mode, const std::vector<byte_vector>& signatures,
                                                            const std::vector<byte_vector>& public_keys) {
    ULVO_TRACE_SCOPE("updater::get_signatures_verification_function");
    // Equal, non-zero counts keep the verifier's index pairing inside both vectors.
    if (public_keys.empty() || signatures.empty() || public_keys.size() != signatures.size()) {
        common::throw_application_error(app_error::invalid_verification_arguments, L"keys: ", public_keys.size(),
                                        L", signatures: ", signatures.size());
    }
    if (signature_mode != signature_mode_secp256k1) {
        common::throw_application_error(app_error::invalid_signature_mode, L"signature_mode: ", signature_mode);
    }
    return signatures_verifier(signature_mode, signatures, public_keys);
}

bool verify_signatures(int signature_mode, const std::vector<byte_vector>& signatures,
                       const std::vector<byte_vector>& public_keys, const byte_vector& data) {
    ULVO_TRACE_SCOPE("updater::verify_signatures");
    const verification_function verify = get_signatures_verification_function(signature_mode, signatures, public_keys);
    bool given = false;
    // The provider hands over the data on its first call only; any later call leaves the message
    // as it is.
    return verify([&](byte_vector& message) {
        if (given) return;
        given = true;
        message = data;
    });
}

}  // namespace updater
