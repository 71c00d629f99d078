// The OpenSSL side of the publisher check: reading and verifying detached CMS signatures and the
// certificates of PEM files. Every OpenSSL result is checked; OpenSSL's error queue is left empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "certificate_sdk_wrapper/certificate_info.h"
#include "certificate_sdk_wrapper/publisher_checks.h"

namespace certificate::details {

using byte_vector = std::vector<std::uint8_t>;

// The certificate of a DER SignedData that matches its first signer's issuer and serial number;
// the empty info when the signature carries no such certificate. Bytes that are no SignedData
// throw win32::exception 13 for "CryptQueryObject" (the detail holds OpenSSL's text).
certificate_info signer_certificate_info(const byte_vector& der);

// The first certificate of a PEM text; nullopt when it holds none.
std::optional<certificate_info> first_certificate_info(const byte_vector& pem);

struct verification {
    signature_verdict verdict = signature_verdict::error;
    std::wstring detail;  // why it did not verify; empty when it did
};

// Verifies the detached signature `der` over `content` against the CA certificates of the PEM
// text `trusted_ca_pem` (none: nothing is trusted), without time or revocation checks, and requires
// the codeSigning extended key usage of every signer.
verification verify_detached_signature(const byte_vector& der, const byte_vector& content,
                                       const byte_vector& trusted_ca_pem);

}  // namespace certificate::details
