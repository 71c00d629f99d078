// The publisher checks that guard every start of the worker program: the file must be signed by
// the product publisher and the signature must verify against the trusted code-signing CA.
//
// A signature is the detached CMS beside the file ("<file>.sig", see signer_info.h). It verifies
// when its signed digest matches the file's bytes, its signer's chain reaches a CA certificate of
// the setting PublisherCaFile, and the signer carries the codeSigning extended key usage.
// Validity periods are not checked: a publisher certificate that has expired since signing still
// passes. No revocation lists are consulted.
//
// The functions on an open file read the bytes of that descriptor (pread, fstat), so the file
// checked is the file the caller goes on to use; the path overload opens the file and delegates.
// No shared state: any thread may call at any time.
#pragma once

#include <functional>
#include <string>

#include "common/handle_holder.h"

namespace certificate {

// The outcome of verifying a file's signature.
enum class signature_verdict : int {
    not_signed = 0,             // no signature beside the file
    verified = 1,               // the signature verifies (an expired signer included)
    subject_not_trusted = 2,    // the signer's chain does not reach a trusted CA
    explicitly_distrusted = 3,  // never given here: there is no list of distrusted signers
    error = 4,                  // anything else: bytes changed, wrong usage, unreadable signature
};

// Returns when the file is signed by the product publisher, or when neither the file nor the
// running program is signed (after the WARN "Definition certification the file failed: ...
// Continued work without supported certificate"). Otherwise throws application error 5621 (no
// readable signer while the program is signed) or 5622 (another signer), whose text goes on after
// the code's own words to name the signer and the setting PublisherCertificateFile with its file
// and what is wrong with it (not set, missing, unreadable, no certificate, another certificate).
// Only the signature beside the file is read.
void check_certificate_file_on_compliance(const std::wstring& path);

// Returns when the file's signature verifies; otherwise hands the text of application error 5546
// to `on_error` (when given) and throws it. The text is "Error checking digital signature of file
// '<path>'." and a sentence that says why: no or an unreadable signature, the setting
// PublisherCaFile with its file and what is wrong with it, a signer no CA of that file issued, bytes
// that do not match.
using error_callback = std::function<void(const std::wstring& message)>;
void check_digital_signature(const std::wstring& path, const error_callback& on_error = nullptr);
void check_digital_signature(const handle_holder& file, const std::wstring& path,
                             const error_callback& on_error = nullptr);

// Everything a program file must pass before it is started, on the open file: a regular file,
// owned by root or by the account this process runs as, writable by neither group nor others
// (else 5546 with the reason after the code's words); then the two checks above in that order. The
// signature beside the file is read once for both.
void check_program_file(const handle_holder& file, const std::wstring& path);

namespace details {
// The verdict for the open file and the signature beside `path`.
signature_verdict get_digital_signature_from_internal(const handle_holder& file, const std::wstring& path);
}  // namespace details

}  // namespace certificate
