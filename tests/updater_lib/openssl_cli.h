// Keys and signatures made by the openssl command, a route that shares no code with the system's
// own, so the two cannot agree on a mistake.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace updater_test {

using bytes = std::vector<std::uint8_t>;

inline bytes to_bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline void run(const std::string& command) {
    if (std::system((command + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A new secp256k1 key in `dir`: its PEM file and its public point in both forms.
struct cli_key {
    std::string pem;
    bytes compressed;
    bytes uncompressed;
};

inline cli_key make_cli_key(const test_support::temp_dir& dir, const std::string& name) {
    cli_key key{dir / (name + ".pem"), {}, {}};
    run("openssl ecparam -name secp256k1 -genkey -noout -out '" + key.pem + "'");
    // A DER public key ends with the point octets.
    const std::string der_c = dir / (name + "_c.der");
    const std::string der_u = dir / (name + "_u.der");
    run("openssl ec -in '" + key.pem + "' -pubout -conv_form compressed -outform DER -out '" + der_c + "'");
    run("openssl ec -in '" + key.pem + "' -pubout -outform DER -out '" + der_u + "'");
    const std::string c = test_support::read_bytes(der_c);
    const std::string u = test_support::read_bytes(der_u);
    key.compressed = to_bytes(c.substr(c.size() - 33));
    key.uncompressed = to_bytes(u.substr(u.size() - 65));
    return key;
}

// DER ECDSA signature of `digest` (signed as it is) by the key.
inline bytes cli_sign(const test_support::temp_dir& dir, const cli_key& key, const bytes& digest) {
    const std::string in = dir / "digest.bin";
    const std::string out = dir / "signature.der";
    test_support::write_bytes(in, std::string(digest.begin(), digest.end()));
    run("openssl pkeyutl -sign -inkey '" + key.pem + "' -in '" + in + "' -out '" + out + "'");
    return to_bytes(test_support::read_bytes(out));
}

// SHA-256 by the command.
inline bytes cli_sha256(const test_support::temp_dir& dir, const bytes& data) {
    const std::string in = dir / "data.bin";
    const std::string out = dir / "data.sha256";
    test_support::write_bytes(in, std::string(data.begin(), data.end()));
    run("openssl dgst -sha256 -binary -out '" + out + "' '" + in + "'");
    return to_bytes(test_support::read_bytes(out));
}

}  // namespace updater_test
