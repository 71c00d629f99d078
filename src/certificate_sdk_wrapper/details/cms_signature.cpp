#include "certificate_sdk_wrapper/details/cms_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

#include "common/openssl_owner.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"

namespace certificate::details {
namespace {

using openssl_helpers::bio_ptr;
using openssl_helpers::certificate_stack_ptr;
using openssl_helpers::cms_ptr;
using openssl_helpers::x509_ptr;
using store_ptr = openssl_helpers::openssl_ptr<X509_STORE, X509_STORE_free>;

// A stack that only refers to certificates owned elsewhere.
struct view_stack_deleter {
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
};
using view_stack_ptr = std::unique_ptr<STACK_OF(X509), view_stack_deleter>;

// Every queued OpenSSL error, oldest first; the queue is left empty, so a later failure on this
// thread is never reported with a stale text.
std::wstring openssl_errors() {
    std::string text;
    char line[256];
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? L"no OpenSSL error" : string_conversion::utf8_to_wide_lenient(text);
}

bio_ptr memory_bio(const byte_vector& bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return bio_ptr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The signed content as a read-only source for CMS_verify, which pulls it through its digests a
// few kilobytes at a time: the pieces are served from one buffer refilled by large reads, so a
// program file is neither held whole nor read with a call per piece. A failure of the reader is
// kept for the caller to rethrow once OpenSSL has returned; it never crosses OpenSSL's frames.
class content_source {
public:
    explicit content_source(const content_reader& read) : read_(read), buffer_(new std::uint8_t[buffer_size]) {}

    content_source(const content_source&) = delete;
    content_source& operator=(const content_source&) = delete;

    // A new BIO over this source, which must outlive it.
    bio_ptr make_bio() {
        const BIO_METHOD* const m = method();
        bio_ptr bio(m == nullptr ? nullptr : BIO_new(m));
        if (!bio) return nullptr;
        BIO_set_data(bio.get(), this);
        BIO_set_init(bio.get(), 1);
        return bio;
    }

    const std::exception_ptr& failure() const noexcept { return failure_; }

private:
    static constexpr std::size_t buffer_size = 64 * 1024;

    static const BIO_METHOD* method() {
        static BIO_METHOD* const made = []() -> BIO_METHOD* {
            const int index = BIO_get_new_index();
            if (index == -1) return nullptr;
            BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "signed content");
            if (m != nullptr && (BIO_meth_set_read(m, &content_source::read) != 1 ||
                                 BIO_meth_set_ctrl(m, &content_source::control) != 1)) {
                BIO_meth_free(m);
                m = nullptr;
            }
            return m;
        }();
        return made;
    }

    static int read(BIO* bio, char* out, int size) {
        BIO_clear_retry_flags(bio);
        auto* self = static_cast<content_source*>(BIO_get_data(bio));
        if (self == nullptr || size <= 0) return 0;
        if (self->begin_ == self->end_ && !self->fill()) return self->failure_ ? -1 : 0;
        const std::size_t count = std::min(self->end_ - self->begin_, static_cast<std::size_t>(size));
        std::memcpy(out, self->buffer_.get() + self->begin_, count);
        self->begin_ += count;
        return static_cast<int>(count);
    }

    static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

    // False at the end of the content or after a failure.
    bool fill() noexcept {
        if (ended_ || failure_) return false;
        try {
            const std::size_t got = std::min(read_(offset_, buffer_.get(), buffer_size), buffer_size);
            if (got == 0) {
                ended_ = true;
                return false;
            }
            offset_ += got;
            begin_ = 0;
            end_ = got;
            return true;
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    const content_reader& read_;
    const std::unique_ptr<std::uint8_t[]> buffer_;  // not zeroed: every byte served was read first
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;
    bool ended_ = false;
    std::exception_ptr failure_;
};

cms_ptr parse_signed_data(const byte_vector& der) {
    const unsigned char* cursor = der.data();
    cms_ptr cms(der.size() > static_cast<std::size_t>(LONG_MAX)
                    ? nullptr
                    : d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (cms && OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) cms.reset();
    return cms;
}

// The simple display form of a name: its first common name, else organizational unit,
// organization or e-mail address; empty when it has none of them.
std::wstring display_name(const X509_NAME* name) {
    for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index < 0) continue;
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
        unsigned char* utf8 = nullptr;
        const int size = entry == nullptr ? -1 : ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        if (size < 0) {
            ULVO_LOG(debug) << L"CertGetNameStringW failed. " << openssl_errors();
            return L"";
        }
        std::wstring text = string_conversion::utf8_to_wide_lenient(
            std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size)));
        OPENSSL_free(utf8);
        return text;
    }
    return L"";
}

// `detail` is OpenSSL's text, taken from its error queue unless it was read earlier.
[[noreturn]] void throw_query_failure(const wchar_t* what, const std::wstring& detail = openssl_errors()) {
    ULVO_THROW(win32::exception(win32::make_error_code(13), "CryptQueryObject"), what, L": ", detail);
}

// The content octets of the DER INTEGER, most significant first: a leading 00 that keeps a
// serial positive stays, as it does in the encoded certificate.
byte_vector serial_octets(const ASN1_INTEGER* serial) {
    const int size = serial == nullptr ? -1 : i2d_ASN1_INTEGER(serial, nullptr);
    if (size < 3) throw_query_failure(L"The certificate's serial number cannot be encoded");
    byte_vector der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_ASN1_INTEGER(serial, &cursor) != size) throw_query_failure(L"The certificate's serial number cannot be encoded");
    const std::size_t header = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7f);
    if (header >= der.size()) throw_query_failure(L"The certificate's serial number is malformed");
    return byte_vector(der.begin() + static_cast<std::ptrdiff_t>(header), der.end());
}

certificate_info info_of(const X509* certificate) {
    return certificate_info(display_name(X509_get_subject_name(certificate)),
                            display_name(X509_get_issuer_name(certificate)),
                            serial_octets(X509_get0_serialNumber(certificate)));
}

// The first failure the chain verification met; the callback runs on the verifying thread.
thread_local int first_chain_error = X509_V_OK;

int record_chain_error(int ok, X509_STORE_CTX* context) {
    if (ok == 0 && first_chain_error == X509_V_OK) first_chain_error = X509_STORE_CTX_get_error(context);
    return ok;
}

// Failures that mean the chain ends outside the trusted CAs, rather than a broken signature.
bool chain_not_trusted(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

// Adds every certificate of the PEM text; the count added, or -1 when OpenSSL fails.
int add_trusted_certificates(X509_STORE* store, const byte_vector& pem) {
    const bio_ptr input = memory_bio(pem);
    if (!input) return -1;
    int added = 0;
    while (x509_ptr certificate{PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, certificate.get()) != 1) return -1;
        ++added;
    }
    // The reader ends with "no start line" at the end of the text: that is no failure.
    ERR_clear_error();
    return added;
}

bool has_code_signing_usage(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

verification failed(signature_verdict verdict, const std::wstring& detail) { return {verdict, detail}; }

}  // namespace

signed_data::signed_data(const byte_vector& der) : cms_(parse_signed_data(der)) {
    if (!cms_) problem_ = openssl_errors();
}

certificate_info signer_certificate_info(const signed_data& signature) {
    ULVO_TRACE_SCOPE("certificate::details::signer_certificate_info");
    if (!signature.valid()) throw_query_failure(L"The signature is no CMS SignedData", signature.problem());
    CMS_ContentInfo* const cms = signature.cms();
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) <= 0) return {};
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);
    const certificate_stack_ptr certificates(CMS_get1_certs(cms));
    ERR_clear_error();  // a signature without certificates leaves nothing to report
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
        X509* certificate = sk_X509_value(certificates.get(), i);
        if (CMS_SignerInfo_cert_cmp(first, certificate) == 0) return info_of(certificate);
    }
    return {};
}

std::optional<certificate_info> first_certificate_info(const byte_vector& pem) {
    ULVO_TRACE_SCOPE("certificate::details::first_certificate_info");
    const bio_ptr input = memory_bio(pem);
    const x509_ptr certificate(input ? PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) {
        ULVO_LOG(debug) << L"No PEM certificate: " << openssl_errors();
        return std::nullopt;
    }
    return info_of(certificate.get());
}

verification verify_detached_signature(const signed_data& signature, const content_reader& content,
                                       const byte_vector& trusted_ca_pem) {
    ULVO_TRACE_SCOPE("certificate::details::verify_detached_signature");
    if (!signature.valid()) {
        return failed(signature_verdict::error, L"the signature is no CMS SignedData: " + signature.problem());
    }
    CMS_ContentInfo* const cms = signature.cms();

    const store_ptr store(X509_STORE_new());
    if (!store) return failed(signature_verdict::error, L"X509_STORE_new failed: " + openssl_errors());
    const int trusted = add_trusted_certificates(store.get(), trusted_ca_pem);
    if (trusted < 0) return failed(signature_verdict::error, L"the CA certificates cannot be loaded: " + openssl_errors());
    if (trusted == 0) return failed(signature_verdict::subject_not_trusted, L"no CA certificate is trusted");
    // OpenSSL has no code-signing purpose and would apply the S/MIME one: any purpose passes the
    // chain, and the code-signing usage is required of the signer below. Expired signers pass.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME) != 1 ||
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
        return failed(signature_verdict::error, L"the verification cannot be set up: " + openssl_errors());
    }
    X509_STORE_set_verify_cb(store.get(), record_chain_error);

    content_source source(content);
    const bio_ptr signed_content = source.make_bio();
    if (!signed_content)
        return failed(signature_verdict::error, L"the file cannot be read into OpenSSL: " + openssl_errors());
    first_chain_error = X509_V_OK;
    if (CMS_verify(cms, nullptr, store.get(), signed_content.get(), nullptr, CMS_BINARY) != 1) {
        const std::wstring errors = openssl_errors();
        if (source.failure()) std::rethrow_exception(source.failure());
        if (chain_not_trusted(first_chain_error)) {
            return failed(signature_verdict::subject_not_trusted,
                          string_conversion::utf8_to_wide_lenient(X509_verify_cert_error_string(first_chain_error)));
        }
        return failed(signature_verdict::error, L"the signature does not verify: " + errors);
    }
    const view_stack_ptr signers(CMS_get0_signers(cms));
    if (!signers || sk_X509_num(signers.get()) <= 0) {
        return failed(signature_verdict::error, L"the signers cannot be listed: " + openssl_errors());
    }
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        if (!has_code_signing_usage(sk_X509_value(signers.get(), i))) {
            return failed(signature_verdict::error, L"a signer lacks the codeSigning extended key usage");
        }
    }
    return {signature_verdict::verified, L""};
}

}  // namespace certificate::details
