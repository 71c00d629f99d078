#include "common/product_registry_values.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <vector>

#include "common/nearest_name.h"
#include "common/openssl_owner.h"
#include "platform/registry_text.h"

namespace product_registry_values {

const value_description* find_value(key_kind key, std::wstring_view name) {
    for (const value_description& value : all_values) {
        if (value.key == key && platform::registry::same_name(value.name, name)) return &value;
    }
    return nullptr;
}

bool is_public_point(std::span<const std::uint8_t> bytes) {
    // OpenSSL would also take the hybrid form (06, 07) and the point at infinity; the setting
    // holds neither.
    const bool compressed = bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03);
    const bool uncompressed = bytes.size() == 65 && bytes[0] == 0x04;
    if (!compressed && !uncompressed) return false;
    using context_ptr = openssl_helpers::openssl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
    const context_ptr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    std::vector<std::uint8_t> octets(bytes.begin(), bytes.end());
    char group[] = "secp256k1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* made = nullptr;
    // Decoding the octets puts the point on the curve (a compressed X without a square root, or
    // X and Y off the curve, is refused); the public check confirms it.
    bool valid = context && EVP_PKEY_fromdata_init(context.get()) == 1 &&
                 EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params) == 1 && made != nullptr;
    const openssl_helpers::pkey_ptr key(made);
    if (valid) {
        const context_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        valid = check && EVP_PKEY_public_check(check.get()) == 1;
    }
    // A refusal is an answer here, not an error for a later caller to find.
    ERR_clear_error();
    return valid;
}

bool is_der_private_key(std::span<const std::uint8_t> bytes) {
    const unsigned char* next = bytes.data();
    const openssl_helpers::pkey_ptr key(d2i_AutoPrivateKey(nullptr, &next, static_cast<long>(bytes.size())));
    ERR_clear_error();
    return key != nullptr;
}

std::wstring nearest_known_name(key_kind key, std::wstring_view name) {
    std::vector<std::wstring_view> names;
    for (const value_description& value : all_values) {
        if (value.key == key) names.emplace_back(value.name);
    }
    return nearest_name::find_nearest(name, names);
}

}  // namespace product_registry_values
