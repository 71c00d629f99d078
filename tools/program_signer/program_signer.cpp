#include "program_signer/program_signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/openssl_owner.h"

namespace program_tools {
namespace {

using openssl_helpers::bio_ptr;
using openssl_helpers::certificate_stack_ptr;
using openssl_helpers::cms_ptr;
using openssl_helpers::pkey_ptr;
using openssl_helpers::x509_ptr;

// Reports only the oldest queued OpenSSL error, then clears the whole queue so that a later
// failure cannot pick up a stale code.
[[noreturn]] void fail(const std::string& step) {
    char text[256] = "no OpenSSL error";
    if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("program signer: " + step + " failed: " + text);
}

bio_ptr memory_bio(const void* data, std::size_t size) {
    // `BIO_new_mem_buf` takes an int length, so a larger size is refused here rather than
    // truncated by the cast.
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("program signer: input too large");
    bio_ptr bio(BIO_new_mem_buf(data, static_cast<int>(size)));
    if (!bio) fail("BIO_new_mem_buf");
    return bio;
}

}  // namespace

byte_vector sign_detached(const byte_vector& content, const std::string& certificate_pem, const std::string& key_pem,
                          const std::string& chain_pem) {
    const bio_ptr certificate_input = memory_bio(certificate_pem.data(), certificate_pem.size());
    const x509_ptr certificate(PEM_read_bio_X509(certificate_input.get(), nullptr, nullptr, nullptr));
    if (!certificate) fail("reading the certificate");
    const bio_ptr key_input = memory_bio(key_pem.data(), key_pem.size());
    const pkey_ptr key(PEM_read_bio_PrivateKey(key_input.get(), nullptr, nullptr, nullptr));
    if (!key) fail("reading the private key");
    // This returns 1 only when the key matches the certificate's public key, so a mismatched pair
    // fails before anything is signed.
    if (X509_check_private_key(certificate.get(), key.get()) != 1) fail("matching the key to the certificate");

    // An empty `chain_pem` leaves this stack empty, and then only the signer's certificate is
    // carried.
    const certificate_stack_ptr chain(sk_X509_new_null());
    if (!chain) fail("sk_X509_new_null");
    const bio_ptr chain_input = memory_bio(chain_pem.data(), chain_pem.size());
    while (x509_ptr extra{PEM_read_bio_X509(chain_input.get(), nullptr, nullptr, nullptr)}) {
        // The pointer is released only after the push succeeds and the stack owns the certificate;
        // if the push fails, `extra` still frees it.
        if (sk_X509_push(chain.get(), extra.get()) <= 0) fail("sk_X509_push");
        extra.release();
    }
    ERR_clear_error();  // the end of the chain text

    const bio_ptr data = memory_bio(content.data(), content.size());
    // `CMS_DETACHED` keeps the content out of the signature, so a verifier needs the file itself;
    // `CMS_BINARY` signs the bytes without translating line endings.
    const cms_ptr cms(CMS_sign(certificate.get(), key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) fail("CMS_sign");
    // DER is written in two passes: the first call, given null, returns the length, and the second
    // fills the buffer and must write exactly that many bytes.
    const int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (size <= 0) fail("i2d_CMS_ContentInfo");
    byte_vector der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_CMS_ContentInfo(cms.get(), &cursor) != size) fail("i2d_CMS_ContentInfo");
    return der;
}

void sign_program(const std::string& program, const std::string& certificate_pem, const std::string& key_pem,
                  const std::string& chain_pem) {
    std::ifstream input(program, std::ios::binary | std::ios::ate);
    if (!input) throw std::runtime_error("program signer: cannot read " + program);
    // The stream was opened at its end, so `tellg` gives the file size; `seekg(0)` rewinds before
    // the read.
    byte_vector content(static_cast<std::size_t>(input.tellg()));
    input.seekg(0);
    if (!input.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()))) {
        throw std::runtime_error("program signer: cannot read " + program);
    }
    const byte_vector signature = sign_detached(content, certificate_pem, key_pem, chain_pem);
    // A new file beside the old signature, renamed over it: a reader sees one signature or the other.
    const std::string target = program + ".sig";
    const std::string temporary = target + ".new";
    {
        std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
        output.write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
        if (!output.flush()) throw std::runtime_error("program signer: cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        // The temporary file is removed on failure, and the old signature stays untouched.
        std::remove(temporary.c_str());
        throw std::runtime_error("program signer: cannot rename " + temporary + " to " + target);
    }
}

}  // namespace program_tools
