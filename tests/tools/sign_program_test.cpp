/*
 * Tests the signing tool end to end. It writes a publisher certificate, key and program into a
 * temporary directory and signs the program. It then checks the result with the publisher-check
 * library, using a registry file that ULVO_REGISTRY points to. Last, it checks exit status 2 for
 * bad arguments and 1 for a key that does not match its certificate.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certificate_sdk_wrapper/publisher_checks.h"
#include "certificate_sdk_wrapper/signer_info.h"
#include "diag_core/string_conversion.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

// Runs ulvo-sign-program with its output discarded; its exit status.
int run_signer(std::vector<std::string> arguments) {
    // The tool's path goes first, ahead of the caller's arguments.
    arguments.insert(arguments.begin(), ULVO_SIGN_PROGRAM_PATH);
    return test_support::run_quietly(arguments);
}

TEST(sign_program, writes_a_signature_the_publisher_check_accepts) {
    test_support::temp_dir dir;
    const test_support::test_pki& pki = test_support::test_pki::get();
    test_support::write_bytes(dir / "cert.pem", pki.publisher.certificate);
    test_support::write_bytes(dir / "key.pem", pki.publisher.key);
    test_support::write_bytes(dir / "program", "program bytes");
    // The registry file holds the publisher settings. ULVO_REGISTRY stays set only while the
    // signature and serial are checked.
    test_support::write_bytes(dir / "registry.reg",
                              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n" +
                                  test_support::write_publisher_settings(dir.path()));
    ::setenv("ULVO_REGISTRY", (dir / "registry.reg").c_str(), 1);

    EXPECT_EQ(run_signer({"--certificate", dir / "cert.pem", "--key", dir / "key.pem", dir / "program"}), 0);
    const handle_holder program(::open((dir / "program").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(certificate::details::get_digital_signature_from_internal(program, dir.wide("program")),
              certificate::signature_verdict::verified);
    // The serial read back from the signed file must be the publisher's, so the tool embedded that
    // certificate.
    EXPECT_EQ(certificate::get_cert_info(dir.wide("program")).serial_number, pki.publisher_serial);
    ::unsetenv("ULVO_REGISTRY");

    // Wrong arguments, and a key that does not belong to the certificate.
    EXPECT_EQ(run_signer({"--certificate", dir / "cert.pem", dir / "program"}), 2);
    // An unknown option is refused with the same status as a missing one.
    EXPECT_EQ(run_signer({"--certificate", dir / "cert.pem", "--key", dir / "key.pem", "--bogus", dir / "program"}), 2);
    test_support::write_bytes(dir / "ca.pem", pki.ca_certificate);
    // The CA certificate with the publisher's key is a mismatched pair, which gives 1 rather than
    // the argument-error 2.
    EXPECT_EQ(run_signer({"--certificate", dir / "ca.pem", "--key", dir / "key.pem", dir / "program"}), 1);
}

}  // namespace
