/*
 * Builds, once per test process, a set of EC P-256 keys and certificates as PEM text for the
 * publisher-check tests. make_pki generates three keys and makes two self-signed CA certificates
 * with the same subject name. It then issues six leaf certificates that all carry the publisher
 * key and each differ in one property: validity, serial, subject case, signing CA or extended key
 * usage. make_certificate does the X.509 work, pem_of turns certificates and keys into text, and
 * check turns any OpenSSL failure into an exception. test_pki::get caches the result, and
 * write_publisher_settings reads it.
 */
#include "support/test_pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "common/openssl_owner.h"
#include "program_signer/program_signer.h"
#include "support/temp_dir.h"

namespace test_support {
namespace {

using openssl_helpers::bio_ptr;
using openssl_helpers::pkey_ptr;
using openssl_helpers::x509_ptr;
using bignum_ptr = openssl_helpers::openssl_ptr<BIGNUM, BN_free>;

// Prints OpenSSL's queued errors to stderr before throwing, so a failed step shows OpenSSL's own
// reason next to the step's name.
void check(bool ok, const char* step) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("test PKI: ") + step + " failed");
    }
}

// EVP_EC_gen returns null on failure; check throws then, so no caller ever holds a null key.
pkey_ptr new_key() {
    pkey_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Day offsets count from the moment of signing; the defaults make a certificate valid from one day
// ago for a year, so it is already in force when a test checks it straight away.
struct certificate_request {
    std::string subject;
    std::vector<std::uint8_t> serial;
    long not_before_days = -1;
    long not_after_days = 365;
    bool ca = false;
    bool code_signing = true;
};

// X509_add_ext stores a copy of the extension, so the original is freed either way; freeing before
// the second check keeps a failed add from leaking it.
void add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "X509_add_ext");
}

// Subject and issuer names carry the common name and one organization.
void set_name(X509_NAME* name, const std::string& common_name) {
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Orvelle"), -1,
                                     -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "X509_NAME_add_entry_by_txt");
}

// `issuer_certificate` null: self-signed with `key`.
x509_ptr make_certificate(const certificate_request& s, EVP_PKEY* key, X509* issuer_certificate, EVP_PKEY* issuer_key) {
    x509_ptr certificate(X509_new());
    // Version value 2 means X.509 v3, which the extensions added below require.
    check(certificate != nullptr && X509_set_version(certificate.get(), 2) == 1, "X509_new");
    // BN_bin2bn reads the serial bytes big-endian, most significant byte first.
    const bignum_ptr serial(BN_bin2bn(s.serial.data(), static_cast<int>(s.serial.size()), nullptr));
    check(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr, "serial");
    // X509_gmtime_adj offsets the current time by seconds, so days are multiplied by 86400; for
    // example, expired gets -730 and -365, a window that ended a year ago.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), s.not_before_days * 86400L) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), s.not_after_days * 86400L) != nullptr,
          "validity");
    set_name(X509_get_subject_name(certificate.get()), s.subject);
    // For a self-signed CA the certificate is its own issuer, so its authority key identifier
    // repeats its own subject key identifier.
    X509* issuer = issuer_certificate != nullptr ? issuer_certificate : certificate.get();
    if (issuer_certificate == nullptr) {
        check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) == 1, "issuer");
    } else {
        check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer_certificate)) == 1, "issuer");
    }
    check(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
    X509V3_CTX context;
    // The context is set up after X509_set_pubkey because "hash" derives the subject key
    // identifier from the public key; the subject key identifier is added before "keyid:always",
    // which reads the issuer's identifier, itself in the self-signed case.
    X509V3_set_ctx(&context, issuer, certificate.get(), nullptr, nullptr, 0);
    add_extension(certificate.get(), &context, NID_subject_key_identifier, "hash");
    add_extension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
    if (s.ca) {
        add_extension(certificate.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature");
        if (s.code_signing) add_extension(certificate.get(), &context, NID_ext_key_usage, "codeSigning");
    }
    // A leaf is signed with its CA's key; a self-signed CA is signed with its own key.
    check(X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

// BIO_get_mem_data points into the BIO's buffer, so the text is copied into the string before
// bio_ptr frees the BIO.
std::string pem_of(X509* certificate) {
    const bio_ptr out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_X509(out.get(), certificate) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    const bio_ptr out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The two serials differ only in their last byte, so other_serial is a near miss. The untrusted CA
// has the trusted CA's subject name but its own key, so leaves it signs carry the expected issuer
// name yet fail verification against ca_certificate.
test_pki make_pki() {
    test_pki pki;
    pki.publisher_serial = {0x4a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};
    pki.serial_of_other = {0x4a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0};
    const pkey_ptr ca_key = new_key();
    const pkey_ptr untrusted_ca_key = new_key();
    const pkey_ptr publisher_key = new_key();
    const std::string key_pem = pem_of(publisher_key.get());

    const x509_ptr ca = make_certificate({test_pki::ca_name, {0x01}, -1, 3650, true, false}, ca_key.get(), nullptr,
                                         nullptr);
    const x509_ptr untrusted_ca = make_certificate({test_pki::ca_name, {0x02}, -1, 3650, true, false},
                                                   untrusted_ca_key.get(), nullptr, nullptr);
    pki.ca_certificate = pem_of(ca.get());
    pki.untrusted_ca_certificate = pem_of(untrusted_ca.get());

    // Every leaf uses the same publisher key and the same key_pem, so each pem_signer's key
    // matches its certificate.
    const auto leaf = [&](const std::string& subject, const std::vector<std::uint8_t>& serial, long before, long after,
                          bool code_signing, X509* issuer, EVP_PKEY* issuer_key) {
        const x509_ptr certificate = make_certificate({subject, serial, before, after, false, code_signing},
                                                      publisher_key.get(), issuer, issuer_key);
        return pem_signer{pem_of(certificate.get()), key_pem};
    };
    const std::string lower_case = "orvelle test publisher";
    pki.publisher = leaf(test_pki::publisher_name, pki.publisher_serial, -1, 365, true, ca.get(), ca_key.get());
    pki.expired = leaf(test_pki::publisher_name, pki.publisher_serial, -730, -365, true, ca.get(), ca_key.get());
    pki.other_serial = leaf(test_pki::publisher_name, pki.serial_of_other, -1, 365, true, ca.get(), ca_key.get());
    pki.other_case = leaf(lower_case, pki.publisher_serial, -1, 365, true, ca.get(), ca_key.get());
    pki.untrusted = leaf(test_pki::publisher_name, pki.publisher_serial, -1, 365, true, untrusted_ca.get(),
                         untrusted_ca_key.get());
    pki.no_code_signing = leaf(test_pki::publisher_name, pki.publisher_serial, -1, 365, false, ca.get(), ca_key.get());
    return pki;
}

}  // namespace

// The function-local static is built on first use only, and C++ makes that initialization
// thread-safe; if make_pki throws, the next call tries again.
const test_pki& test_pki::get() {
    static const test_pki pki = make_pki();
    return pki;
}

void sign_file(const std::string& path, const pem_signer& signer) {
    program_tools::sign_program(path, signer.certificate, signer.key);
}

// The returned lines are regedit-style quoted name/value pairs, with dir inserted as given.
std::string write_publisher_settings(const std::string& dir) {
    const test_pki& pki = test_pki::get();
    write_bytes(dir + "/publisher-ca.pem", pki.ca_certificate);
    write_bytes(dir + "/publisher.pem", pki.publisher.certificate);
    return "\"PublisherCaFile\"=\"" + dir + "/publisher-ca.pem\"\n\"PublisherCertificateFile\"=\"" + dir +
           "/publisher.pem\"\n";
}

}  // namespace test_support
