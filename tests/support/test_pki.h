// A code-signing PKI made at test time (EC P-256 keys, SHA-256): a trusted root CA, the
// publisher's certificate, and the near misses the publisher check must refuse. Made once per test
// process; every member is PEM text. Also: signing a file the way an installation signs the
// worker, and the settings that name the trusted CA and the publisher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct pem_signer {
    std::string certificate;
    std::string key;
};

struct test_pki {
    static constexpr const char* publisher_name = "Orvelle Test Publisher";
    static constexpr const char* ca_name = "Orvelle Test Code Signing CA";

    std::string ca_certificate;            // the root CA the settings trust
    std::string untrusted_ca_certificate;  // a root CA with the same name and another key
    pem_signer publisher;                  // publisher_name, publisher_serial, codeSigning, by the CA
    pem_signer expired;                    // the same, its validity over a year ago
    pem_signer other_serial;               // the same subject with other_serial
    pem_signer other_case;                 // the subject in lower case, publisher_serial
    pem_signer untrusted;                  // the publisher's subject, issuer name and serial, by the untrusted CA
    pem_signer no_code_signing;            // the same without the extended key usage
    std::vector<std::uint8_t> publisher_serial;  // 16 bytes
    std::vector<std::uint8_t> serial_of_other;   // 16 bytes

    static const test_pki& get();
};

// Writes "<path>.sig": the detached signature of the file as it is now.
void sign_file(const std::string& path, const pem_signer& signer);

// Writes "<dir>/publisher-ca.pem" and "<dir>/publisher.pem" and returns the registry lines that
// name them (PublisherCaFile, PublisherCertificateFile), for a product key.
std::string write_publisher_settings(const std::string& dir);

}  // namespace test_support
