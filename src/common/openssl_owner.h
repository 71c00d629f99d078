// Owners of OpenSSL objects: std::unique_ptr with the object's own free function, so an object is
// released on every path. Header-only; include it only where OpenSSL is linked.
//
//   using group_ptr = openssl_helpers::openssl_ptr<EC_GROUP, EC_GROUP_free>;
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace openssl_helpers {

template <auto free_function>
struct openssl_deleter {
    template <class T>
    void operator()(T* object) const noexcept {
        free_function(object);
    }
};

template <class T, auto free_function>
using openssl_ptr = std::unique_ptr<T, openssl_deleter<free_function>>;

using bio_ptr = openssl_ptr<BIO, BIO_free>;
using x509_ptr = openssl_ptr<X509, X509_free>;
using pkey_ptr = openssl_ptr<EVP_PKEY, EVP_PKEY_free>;
using cms_ptr = openssl_ptr<CMS_ContentInfo, CMS_ContentInfo_free>;

// A stack that owns its certificates.
struct certificate_stack_deleter {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
using certificate_stack_ptr = std::unique_ptr<STACK_OF(X509), certificate_stack_deleter>;

}  // namespace openssl_helpers
