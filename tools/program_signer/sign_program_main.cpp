// ulvo-sign-program: writes the detached signature "<program>.sig" that the service checks before
// it starts the worker program.
//
//   ulvo-sign-program --certificate CERT.pem --key KEY.pem [--chain CHAIN.pem] PROGRAM...
//
// CERT.pem is the publisher's code-signing certificate (it must carry the codeSigning extended key
// usage), KEY.pem its private key; CHAIN.pem holds intermediate CA certificates to carry.
// Exit status: 0 written, 1 failed, 2 wrong arguments.
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_signer/program_signer.h"

namespace {

constexpr const char* usage = "usage: ulvo-sign-program --certificate CERT.pem --key KEY.pem [--chain CHAIN.pem] PROGRAM...\n";

std::string read_text(const std::string& path) {
    std::ifstream input(path, std::ios::binary);
    if (!input) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    std::string certificate, key, chain;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string* value = argument == "--certificate" ? &certificate
                             : argument == "--key"       ? &key
                             : argument == "--chain"     ? &chain
                                                         : nullptr;
        if (value != nullptr) {
            if (++i == argc) {
                std::cerr << usage;
                return 2;
            }
            *value = argv[i];
        } else if (argument.starts_with("--")) {
            std::cerr << usage;
            return 2;
        } else {
            programs.push_back(argument);
        }
    }
    if (certificate.empty() || key.empty() || programs.empty()) {
        std::cerr << usage;
        return 2;
    }
    try {
        const std::string certificate_pem = read_text(certificate);
        const std::string key_pem = read_text(key);
        const std::string chain_pem = chain.empty() ? std::string() : read_text(chain);
        for (const std::string& program : programs) {
            program_tools::sign_program(program, certificate_pem, key_pem, chain_pem);
            std::cout << program << ".sig\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "ulvo-sign-program: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
