// The OpenSSL side of the publisher check: reading and verifying detached CMS signatures and the
// certificates of PEM files. Every OpenSSL result is checked; OpenSSL's error queue is left empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/openssl_owner.h"

#include "certificate_sdk_wrapper/certificate_info.h"
#include "certificate_sdk_wrapper/publisher_checks.h"

namespace certificate::details {

using byte_vector = std::vector<std::uint8_t>;

// A DER SignedData decoded once, so that the checks of one start ask the same decoded object
// rather than decoding the bytes again for each question. A verification leaves OpenSSL's
// findings (the signers it matched) inside the object; use one from a single thread at a time.
class signed_data {
public:
    // Bytes that are no CMS SignedData give an object that only says why (valid() is false).
    explicit signed_data(const byte_vector& der);

    bool valid() const noexcept { return cms_ != nullptr; }
    // OpenSSL's text for bytes that did not decode.
    const std::wstring& problem() const noexcept { return problem_; }
    CMS_ContentInfo* cms() const noexcept { return cms_.get(); }

private:
    openssl_helpers::cms_ptr cms_;
    std::wstring problem_;
};

// The certificate of a SignedData that matches its first signer's issuer and serial number;
// the empty info when the signature carries no such certificate. Bytes that are no SignedData
// throw win32::exception 13 for "CryptQueryObject" (the detail holds OpenSSL's text).
certificate_info signer_certificate_info(const signed_data& signature);

// The first certificate of a PEM text; nullopt when it holds none.
std::optional<certificate_info> first_certificate_info(const byte_vector& pem);

struct verification {
    signature_verdict verdict = signature_verdict::error;
    // Why it did not verify; empty when it did. For subject_not_trusted after a chain that reached
    // no trusted CA, OpenSSL's words for the chain's first failure alone.
    std::wstring detail;
};

// Where signed bytes come from: puts up to `size` bytes found at `offset` into `buffer` and
// returns how many, 0 at the end of the content; throws when they cannot be read.
using content_reader = std::function<std::size_t(std::uint64_t offset, std::uint8_t* buffer, std::size_t size)>;

// Verifies the detached signature over the bytes `content` gives, from offset 0 to its end,
// against the CA certificates of the PEM text `trusted_ca_pem` (none: nothing is trusted), without
// time or revocation checks, and requires the codeSigning extended key usage of every signer.
// The content is read in pieces as the digest needs it, never held whole; a failure of `content`
// passes through as it was thrown.
verification verify_detached_signature(const signed_data& signature, const content_reader& content,
                                       const byte_vector& trusted_ca_pem);

}  // namespace certificate::details
