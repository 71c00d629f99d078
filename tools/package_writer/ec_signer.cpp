/*
 * Builds a secp256k1 key pair from a raw private scalar and signs digests with it. The public
 * point is computed once by scalar multiplication and kept in both SEC 1 encodings. That point and
 * the scalar then feed an OpenSSL EVP_PKEY, which is owned in key_ and freed in the destructor.
 * sign_digest makes a new context on every call. The file also reads the scalar out of a PEM key
 * file and computes one-shot SHA-256. Every failing OpenSSL call throws std::runtime_error.
 */
#include "package_writer/ec_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

#include "common/openssl_owner.h"

namespace package_tools {
namespace {

// For example, fail("EVP_Digest") throws the message "ec_signer: EVP_Digest failed".
[[noreturn]] void fail(const char* call) { throw std::runtime_error(std::string("ec_signer: ") + call + " failed"); }

using openssl_helpers::openssl_deleter;

byte_vector point_octets(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form) {
    // The first call has no buffer and only returns the needed length, and 0 means failure. The
    // second call fills a buffer of exactly that length.
    const std::size_t size = EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr);
    if (size == 0) fail("EC_POINT_point2oct");
    byte_vector octets(size);
    if (EC_POINT_point2oct(group, point, form, octets.data(), size, nullptr) != size) fail("EC_POINT_point2oct");
    return octets;
}

}  // namespace

ec_signer::ec_signer(const byte_vector& scalar) {
    // The unique_ptr deleters free the group, the scalar and the point on every exit, including a
    // throw from fail.
    const std::unique_ptr<EC_GROUP, openssl_deleter<EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
    const std::unique_ptr<BIGNUM, openssl_deleter<BN_free>> private_value(
        BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!group || !private_value) fail("EC_GROUP_new_by_curve_name");
    const std::unique_ptr<EC_POINT, openssl_deleter<EC_POINT_free>> point(EC_POINT_new(group.get()));
    // Computes scalar × generator: the scalar is given as the generator multiplier and no other
    // point is given.
    if (!point || EC_POINT_mul(group.get(), point.get(), private_value.get(), nullptr, nullptr, nullptr) != 1) {
        fail("EC_POINT_mul");
    }
    compressed_ = point_octets(group.get(), point.get(), POINT_CONVERSION_COMPRESSED);
    uncompressed_ = point_octets(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED);

    const std::unique_ptr<OSSL_PARAM_BLD, openssl_deleter<OSSL_PARAM_BLD_free>> builder(OSSL_PARAM_BLD_new());
    // OpenSSL builds the key from three parameters: the group name, the private scalar and the
    // public point in its uncompressed encoding.
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_value.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed_.data(),
                                         uncompressed_.size()) != 1) {
        fail("OSSL_PARAM_BLD_push");
    }
    const std::unique_ptr<OSSL_PARAM, openssl_deleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(builder.get()));
    const std::unique_ptr<EVP_PKEY_CTX, openssl_deleter<EVP_PKEY_CTX_free>> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key_, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        fail("EVP_PKEY_fromdata");
    }
}

ec_signer::~ec_signer() { EVP_PKEY_free(key_); }

byte_vector ec_signer::sign_digest(const byte_vector& digest) const {
    const std::unique_ptr<EVP_PKEY_CTX, openssl_deleter<EVP_PKEY_CTX_free>> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) != 1) fail("EVP_PKEY_sign_init");
    std::size_t size = 0;
    if (EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) != 1) fail("EVP_PKEY_sign");
    byte_vector signature(size);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) != 1) {
        fail("EVP_PKEY_sign");
    }
    signature.resize(size);
    return signature;
}

byte_vector scalar_from_pem_file(const std::string& path) {
    const auto refuse = [&](const char* what) { throw std::runtime_error(path + ": " + what); };
    const openssl_helpers::bio_ptr input(BIO_new_file(path.c_str(), "r"));
    if (!input) refuse("cannot be read");
    const openssl_helpers::pkey_ptr key(PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr));
    if (!key) refuse("holds no PEM private key");
    // The group name must fit in 64 bytes, or the read fails and the key is refused.
    char group[64] = {};
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
        std::string(group) != "secp256k1") {
        refuse("holds no secp256k1 key");
    }
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) refuse("holds no private scalar");
    // BN_clear_free wipes the scalar's memory when it is released.
    const std::unique_ptr<BIGNUM, openssl_deleter<BN_clear_free>> scalar(raw);
    byte_vector bytes(32);
    // Left-pads to exactly 32 bytes, so a scalar that fits in 31 bytes gets a leading zero byte.
    // BN_bn2binpad fails if the scalar needs more than 32 bytes.
    if (BN_bn2binpad(scalar.get(), bytes.data(), static_cast<int>(bytes.size())) != 32) fail("BN_bn2binpad");
    return bytes;
}

byte_vector sha256(const void* data, std::size_t size) {
    byte_vector digest(32);
    unsigned int length = 0;
    // The length check makes sure that all 32 bytes of the result were written.
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size()) {
        fail("EVP_Digest");
    }
    return digest;
}

}  // namespace package_tools
