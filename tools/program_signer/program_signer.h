// Detached CMS signatures of program files: what the publisher check of the service verifies.
// The system itself never signs; installations, the demo and tests do, with this.
//
// A signature is DER SignedData over the file's bytes as they are (binary), signed with SHA-256,
// carrying the signer's certificate and any further certificates given, and written beside the
// file as "<file>.sig". Failures throw std::runtime_error naming the step. No shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace program_tools {

using byte_vector = std::vector<std::uint8_t>;

// The signature of `content` by the PEM certificate and its PEM private key; `chain_pem` holds
// more certificates (intermediate CAs) to carry, or nothing.
byte_vector sign_detached(const byte_vector& content, const std::string& certificate_pem, const std::string& key_pem,
                          const std::string& chain_pem = "");

// Reads `program` and writes "<program>.sig" (mode 0644, replacing an old one).
void sign_program(const std::string& program, const std::string& certificate_pem, const std::string& key_pem,
                  const std::string& chain_pem = "");

}  // namespace program_tools
