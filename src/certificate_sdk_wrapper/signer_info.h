// Who signed a file and whom the program trusts.
//
// A file's signature is the detached CMS (PKCS#7 SignedData, DER) in "<file>.sig" beside it; its
// signer is the certificate of the signature that matches the first signer's issuer and serial
// number. Nothing here verifies a signature (see publisher_checks.h): these functions only say
// who claims to have signed.
//
// The publisher is the certificate in the PEM file of the setting PublisherCertificateFile; the
// running program's own signer is read from the signature beside the program's file. Every call
// reads the files anew, so any thread may call at any time.
#pragma once

#include <string>

#include "certificate_sdk_wrapper/certificate_info.h"

namespace certificate {

// The signer of `path`, or the empty info: for an empty path (the file system is not touched),
// a file without "<path>.sig", or a signature without the signer's certificate. A signature that
// cannot be read is logged at INFO ("Obtaining certificate info failed") and gives the empty info;
// nothing is thrown.
certificate_info get_cert_info(const std::wstring& path);

namespace trusted_certificates {
// The product publisher (a list of one); empty when PublisherCertificateFile is unset or cannot
// be read (logged at WARN).
certificate_list product_publisher();
// The running program's own signer (a list of one); empty, with the WARN "The application is not
// certified by a certificate or impossible to obtain", when the program is unsigned.
certificate_list running_program();
}  // namespace trusted_certificates

namespace details {
// Test seam: the file that counts as the running program; empty restores the process's own.
void set_running_program_path(const std::wstring& path);
}  // namespace details

}  // namespace certificate
