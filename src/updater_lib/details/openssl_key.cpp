#include "updater_lib/openssl_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <string>

#include "common/fs_utils.h"
#include "common/openssl_owner.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace openssl {
namespace {

// An uncompressed point of a curve of up to 521 bits.
constexpr std::size_t max_point_size = 1 + 2 * 66;

using openssl_helpers::openssl_deleter;
using group_ptr = std::unique_ptr<EC_GROUP, openssl_deleter<EC_GROUP_free>>;
using point_ptr = std::unique_ptr<EC_POINT, openssl_deleter<EC_POINT_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY_free>>;
using pkey_context_ptr = std::unique_ptr<EVP_PKEY_CTX, openssl_deleter<EVP_PKEY_CTX_free>>;
using bignum_ptr = std::unique_ptr<BIGNUM, openssl_deleter<BN_free>>;

// OpenSSL's text of the oldest queued error. The rest of the queue is dropped, so that a later
// failure on this thread is not reported with a stale text.
std::string last_error_text() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

[[noreturn]] void throw_openssl_error(app_error code) {
    common::throw_application_error(code, "OpenSSL last error message: ", last_error_text());
}

group_ptr create_group_by_curve_name(int curve) {
    ULVO_TRACE_SCOPE("openssl::create_group_by_curve_name");
    group_ptr group(EC_GROUP_new_by_curve_name(curve));
    if (!group) throw_openssl_error(app_error::ec_group_new_failed);
    return group;
}

// Leaves the digest, "\r\n\r\n" and the DER signature in a new file for whoever looks into a
// refused package. The file is created exclusively with mode 0600, so a planted link is never
// followed; any failure here reaches the caller of verify.
void write_verify_error_info(const std::vector<std::uint8_t>& digest, const std::vector<std::uint8_t>& signature) {
    ULVO_TRACE_SCOPE("openssl::write_verify_error_info");
    static constexpr std::uint8_t separator[] = {'\r', '\n', '\r', '\n'};
    const fs_utils::unique_temp_file file =
        fs_utils::create_unique_temp_file_with_handle(fs_utils::get_temp_path(), L"update_package_signature_error_data");
    ULVO_LOG(debug) << L"Verify error info contains in the file: " << file.path;
    fs_utils::write_file(file.handle, digest.data(), digest.size());
    fs_utils::write_file(file.handle, separator, sizeof separator);
    fs_utils::write_file(file.handle, signature.data(), signature.size());
}

}  // namespace

void ecdsa_sig_deleter::operator()(ECDSA_SIG_st* signature) const noexcept { ECDSA_SIG_free(signature); }

// The curve's group decodes public points (and so refuses points off the curve); an EVP context
// makes keys of the group from those points.
class key::impl {
public:
    explicit impl(int curve) : group_(create_group_by_curve_name(curve)) { initialize_ec_key(); }

    static void check_data_size(const std::vector<std::uint8_t>& data) {
        if (data.empty()) common::throw_application_error(app_error::invalid_data_size);
    }

    void set_public_key(const std::vector<std::uint8_t>& octets) {
        ULVO_TRACE_SCOPE("openssl::key::impl::set_public_key");
        check_data_size(octets);
        const point_ptr point(EC_POINT_new(group_.get()));
        if (!point) throw_openssl_error(app_error::ec_point_decode_failed);
        if (EC_POINT_oct2point(group_.get(), point.get(), octets.data(), octets.size(), nullptr) != 1) {
            throw_openssl_error(app_error::ec_point_decode_failed);
        }
        // The key is made from the uncompressed form: a compressed point would be decompressed (a
        // modular square root) a second time.
        std::uint8_t uncompressed[max_point_size];
        const std::size_t size = EC_POINT_point2oct(group_.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                                    uncompressed, sizeof uncompressed, nullptr);
        if (size == 0) throw_openssl_error(app_error::ec_key_set_public_key_failed);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_name_), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, uncompressed, size),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY* made = nullptr;
        if (EVP_PKEY_fromdata(context_.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1 || made == nullptr) {
            throw_openssl_error(app_error::ec_key_set_public_key_failed);
        }
        public_key_.reset(made);
    }

    bool verify(const std::vector<std::uint8_t>& digest, const ECDSA_SIG& signature) {
        ULVO_TRACE_SCOPE("openssl::key::impl::verify");
        check_data_size(digest);
        // OpenSSL 3 refuses a DER signature with bytes after its value, which the decoded object
        // no longer has: verifying its fresh encoding keeps such signatures acceptable.
        const std::vector<std::uint8_t> der = serialize_signature(signature);
        if (!public_key_) common::throw_application_error(app_error::ecdsa_verify_failed, L"No public key was set");
        const pkey_context_ptr context(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key_.get(), nullptr));
        if (!context || EVP_PKEY_verify_init(context.get()) != 1) throw_openssl_error(app_error::ecdsa_verify_failed);
        // No digest is set on the context, so the input is taken as the digest itself.
        const int result = EVP_PKEY_verify(context.get(), der.data(), der.size(), digest.data(), digest.size());
        if (result == 1) return true;
        if (result != 0) throw_openssl_error(app_error::ecdsa_verify_failed);
        ERR_clear_error();
        write_verify_error_info(digest, der);
        return false;
    }

    // What the DER encoding of a signature whose r and s are as long as the group order takes.
    int max_signature_size() const {
        ULVO_TRACE_SCOPE("openssl::key::impl::max_signature_size");
        const BIGNUM* order = EC_GROUP_get0_order(group_.get());
        if (order == nullptr) throw_openssl_error(app_error::ecdsa_size_failed);
        bignum_ptr r(BN_dup(order));
        bignum_ptr s(BN_dup(order));
        signature_ptr signature(ECDSA_SIG_new());
        if (!r || !s || !signature || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
            throw_openssl_error(app_error::ecdsa_size_failed);
        }
        r.release();
        s.release();
        const int size = i2d_ECDSA_SIG(signature.get(), nullptr);
        if (size <= 0) throw_openssl_error(app_error::ecdsa_size_failed);
        return size;
    }

private:
    void initialize_ec_key() {
        ULVO_TRACE_SCOPE("openssl::key::impl::initialize_ec_key");
        context_.reset(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!context_) throw_openssl_error(app_error::ec_key_new_failed);
        group_name_ = OSSL_EC_curve_nid2name(EC_GROUP_get_curve_name(group_.get()));
        if (group_name_ == nullptr || EVP_PKEY_fromdata_init(context_.get()) != 1)
            throw_openssl_error(app_error::ec_key_set_group_failed);
    }

    group_ptr group_;
    const char* group_name_ = nullptr;  // a static text of OpenSSL's
    pkey_context_ptr context_;
    pkey_ptr public_key_;
};

key::key(int curve) {
    ULVO_TRACE_SCOPE("openssl::key::key");
    impl_ = std::make_unique<impl>(curve);
}

key::~key() = default;

void key::set_public_key(const std::vector<std::uint8_t>& octets) { impl_->set_public_key(octets); }

bool key::verify(const std::vector<std::uint8_t>& digest, const ECDSA_SIG_st& signature) {
    return impl_->verify(digest, signature);
}

int key::max_signature_size() const { return impl_->max_signature_size(); }

std::vector<std::uint8_t> serialize_signature(const ECDSA_SIG_st& signature) {
    ULVO_TRACE_SCOPE("openssl::serialize_signature");
    const int size = i2d_ECDSA_SIG(&signature, nullptr);
    if (size <= 0) throw_openssl_error(app_error::ecdsa_signature_encode_failed);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    unsigned char* out = bytes.data();
    if (i2d_ECDSA_SIG(&signature, &out) != size) throw_openssl_error(app_error::ecdsa_signature_encode_failed);
    return bytes;
}

signature_ptr deserialize_signature(const std::vector<std::uint8_t>& bytes) {
    ULVO_TRACE_SCOPE("openssl::deserialize_signature");
    // d2i takes a long; a longer vector cannot hold a signature the key would accept anyway.
    const long size = bytes.size() > static_cast<std::size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(bytes.size());
    const unsigned char* in = bytes.data();
    signature_ptr signature(d2i_ECDSA_SIG(nullptr, &in, size));
    if (!signature) throw_openssl_error(app_error::ecdsa_signature_decode_failed);
    return signature;
}

}  // namespace openssl
