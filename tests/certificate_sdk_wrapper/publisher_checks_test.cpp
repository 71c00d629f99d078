#include "certificate_sdk_wrapper/publisher_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "certificate_sdk_wrapper/certificate_info.h"
#include "certificate_sdk_wrapper/signer_info.h"
#include "diag_core/string_conversion.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

using certificate::certificate_info;
using certificate::signature_verdict;
using test_support::code_of;
using test_support::pem_signer;
using test_support::test_pki;

std::wstring wide(const std::string& text) { return string_conversion::utf8_to_wide(text); }

class publisher_checks : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("ULVO_REGISTRY", (dir / "registry.reg").c_str(), 1);
        write_registry(test_support::write_publisher_settings(dir.path()));
        test_support::write_bytes(program(), "the service program");
        certificate::details::set_running_program_path(wide(program()));
    }
    void TearDown() override {
        certificate::details::set_running_program_path(L"");
        ::unsetenv("ULVO_REGISTRY");
    }

    void write_registry(const std::string& lines) const {
        test_support::write_bytes(dir / "registry.reg",
                                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n" +
                                      lines);
    }

    std::string program() const { return dir / "program"; }

    // A worker file (mode 0755) with its bytes, signed by `signer` unless it is null.
    std::string make_worker(const std::string& name, const pem_signer* signer) const {
        const std::string path = dir / name;
        test_support::write_bytes(path, "worker program " + name);
        ::chmod(path.c_str(), 0755);
        if (signer != nullptr) test_support::sign_file(path, *signer);
        return path;
    }

    // The code and the text check_program_file throws on the open file; -1 and "" when it passes.
    static std::pair<int, std::string> check_text(const std::string& path) {
        const handle_holder file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        try {
            certificate::check_program_file(file, wide(path));
        } catch (const std::system_error& e) {
            return {e.code().value(), e.what()};
        }
        return {-1, ""};
    }

    // The code check_program_file throws on the open file; -1 when it passes.
    static int check(const std::string& path) {
        const handle_holder file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return code_of([&] { certificate::check_program_file(file, wide(path)); });
    }

    static signature_verdict verdict(const std::string& path) {
        const handle_holder file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return certificate::details::get_digital_signature_from_internal(file, wide(path));
    }

    static std::wstring upper_hex(const std::vector<std::uint8_t>& bytes) {
        static constexpr wchar_t digits[] = L"0123456789ABCDEF";
        std::wstring text;
        for (const std::uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
        return text;
    }

    test_support::temp_dir dir;
};

TEST_F(publisher_checks, worker_signature_by_program_signature) {
    const test_pki& pki = test_pki::get();
    enum class change { none, bytes, group_writable, world_writable, foreign_owner };
    struct row {
        const char* name;
        const pem_signer* signer;
        bool program_signed;
        change after_signing;
        int error;
        std::wstring logged;  // a text the log must hold
    };
    const std::wstring other_serial = L"cert-serial-number: " + upper_hex(pki.serial_of_other);
    const row rows[] = {
        {"valid", &pki.publisher, true, change::none, -1, L""},
        {"valid_unsigned_program", &pki.publisher, false, change::none, -1, L""},
        {"expired", &pki.expired, true, change::none, -1, L""},
        {"unsigned", nullptr, true, change::none, 5621, L""},
        {"unsigned_unsigned_program", nullptr, false, change::none, 5546,
         L"Continued work without supported certificate"},
        {"other_serial", &pki.other_serial, true, change::none, 5622, other_serial},
        {"other_case", &pki.other_case, true, change::none, 5622, L"cert-name: orvelle test publisher, "},
        {"untrusted_ca", &pki.untrusted, true, change::none, 5546, L"Signature verdict 2: "},
        {"bytes_changed", &pki.publisher, true, change::bytes, 5546, L"Signature verdict 4: "},
        {"no_code_signing", &pki.no_code_signing, true, change::none, 5546, L"codeSigning"},
        {"group_writable", &pki.publisher, true, change::group_writable, 5546, L"lets group or others write it"},
        {"world_writable", &pki.publisher, true, change::world_writable, 5546, L"mode 0757"},
        {"foreign_owner", &pki.publisher, true, change::foreign_owner, 5546, L"is owned by uid 65534"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.after_signing == change::foreign_owner && ::geteuid() != 0) continue;  // needs chown
        ::unlink((program() + ".sig").c_str());
        if (r.program_signed) test_support::sign_file(program(), pki.publisher);
        const std::string worker = make_worker(r.name, r.signer);
        switch (r.after_signing) {
        case change::none: break;
        case change::bytes: test_support::write_bytes(worker, "worker program changed"); break;
        case change::group_writable: ::chmod(worker.c_str(), 0775); break;
        case change::world_writable: ::chmod(worker.c_str(), 0757); break;
        case change::foreign_owner: ASSERT_EQ(::chown(worker.c_str(), 65534, 65534), 0); break;
        }
        test_support::log_capture log;
        EXPECT_EQ(check(worker), r.error);
        if (!r.logged.empty()) {
            EXPECT_TRUE(log.contains(r.logged)) << string_conversion::wide_to_utf8(r.logged);
        }
    }
}

TEST_F(publisher_checks, verdicts_and_the_signer_of_a_file) {
    const test_pki& pki = test_pki::get();
    EXPECT_EQ(verdict(make_worker("unsigned", nullptr)), signature_verdict::not_signed);
    EXPECT_EQ(verdict(make_worker("valid", &pki.publisher)), signature_verdict::verified);
    EXPECT_EQ(verdict(make_worker("untrusted", &pki.untrusted)), signature_verdict::subject_not_trusted);
    const std::string corrupt = make_worker("corrupt", nullptr);
    test_support::write_bytes(corrupt + ".sig", "not a signature");
    EXPECT_EQ(verdict(corrupt), signature_verdict::error);

    const certificate_info signer = certificate::get_cert_info(dir.wide("valid"));
    EXPECT_EQ(signer.name, wide(test_pki::publisher_name));
    EXPECT_EQ(signer.issuer, wide(test_pki::ca_name));
    EXPECT_EQ(signer.serial_number, pki.publisher_serial);
    EXPECT_TRUE(certificate::get_cert_info(dir.wide("unsigned")).empty());
    EXPECT_TRUE(certificate::get_cert_info(L"").empty());
    test_support::log_capture log;
    EXPECT_TRUE(certificate::get_cert_info(wide(corrupt)).empty());
    EXPECT_FALSE(log.texts_starting_with(L"Obtaining certificate info failed").empty());

    // The path overload hands the error's text to the callback before it throws.
    std::wstring reported;
    EXPECT_EQ(code_of([&] {
                  certificate::check_digital_signature(wide(corrupt), [&](const std::wstring& text) { reported = text; });
              }),
              5546);
    EXPECT_EQ(reported, L"Error checking digital signature of file '" + wide(corrupt) +
                            L"'. The signature is no CMS SignedData: " +
                            reported.substr(reported.find(L": ") + 2));
    EXPECT_EQ(code_of([&] { certificate::check_digital_signature(dir.wide("valid")); }), -1);
}

// The digest reads the file in pieces: a program of several pieces verifies whole, and one cut
// short (inside a piece or at its end) or extended after signing does not.
TEST_F(publisher_checks, every_byte_of_a_large_program_is_checked) {
    std::string bytes(200 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
    struct row {
        const char* name;
        std::size_t kept;
        const char* appended;
        signature_verdict expected;
    };
    const row rows[] = {
        {"whole", bytes.size(), "", signature_verdict::verified},
        {"cut_inside_a_piece", bytes.size() - 1, "", signature_verdict::error},
        {"cut_at_a_piece", 128 * 1024, "", signature_verdict::error},
        {"extended", bytes.size(), "x", signature_verdict::error},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir / r.name;
        test_support::write_bytes(path, bytes);
        ::chmod(path.c_str(), 0755);
        test_support::sign_file(path, test_pki::get().publisher);
        test_support::write_bytes(path, bytes.substr(0, r.kept) + r.appended);
        EXPECT_EQ(verdict(path), r.expected);
    }
}

// A setting that cannot give what the check needs fails the check with the code the check gives,
// and its text goes on to name the setting, its file and what is wrong with it.
TEST_F(publisher_checks, a_publisher_setting_that_cannot_be_used_is_named_with_its_file) {
    const test_pki& pki = test_pki::get();
    const std::string worker = make_worker("valid", &pki.publisher);
    test_support::sign_file(program(), pki.publisher);
    const std::string ca_file = dir / "publisher-ca.pem";
    const std::string publisher_file = dir / "publisher.pem";
    test_support::write_bytes(dir / "other-ca.pem", pki.untrusted_ca_certificate);
    test_support::write_bytes(dir / "other-publisher.pem", pki.other_serial.certificate);
    test_support::write_bytes(dir / "no-certificate.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    std::filesystem::create_directory(dir / "a-directory.pem");
    const auto setting = [](const std::string& name, const std::string& file) {
        return "\"" + name + "\"=\"" + file + "\"\n";
    };
    const std::string ca = setting("PublisherCaFile", ca_file);
    const std::string publisher = setting("PublisherCertificateFile", publisher_file);
    const std::string signed_head = "File '" + worker + "' signed by unexpected certificate. ";
    const std::string signature_head = "Error checking digital signature of file '" + worker + "'. ";
    const std::string publisher_signed = "The file is signed by cert-name: Orvelle Test Publisher, cert-issuer-name: "
                                         "Orvelle Test Code Signing CA, cert-serial-number: ";
    struct row {
        const char* what;
        std::string registry;
        int error;
        std::vector<std::string> said;  // in order, in the exception's text
    };
    const row rows[] = {
        {"no PublisherCaFile", publisher, 5546,
         {signature_head + "The setting PublisherCaFile is not set: no worker is trusted until it names the PEM file "
                           "of the CA certificate that issued the worker's code-signing certificate."}},
        {"no PublisherCertificateFile", ca, 5622,
         {signed_head + "The setting PublisherCertificateFile is not set: no worker is trusted until it names the PEM "
                        "file of the code-signing certificate that signed the worker.",
          publisher_signed}},
        {"a missing CA file", setting("PublisherCaFile", dir / "missing.pem") + publisher, 5546,
         {signature_head + "The setting PublisherCaFile names the file \"" + (dir / "missing.pem") +
          "\", which does not exist."}},
        {"a CA file in a missing directory", setting("PublisherCaFile", dir / "gone/ca.pem") + publisher, 5546,
         {"The setting PublisherCaFile names the file \"" + (dir / "gone/ca.pem") +
          "\", which cannot be read: its parent directory " + (dir / "gone") + " does not exist."}},
        {"a missing certificate file", ca + setting("PublisherCertificateFile", dir / "missing.pem"), 5622,
         {signed_head + "The setting PublisherCertificateFile names the file \"" + (dir / "missing.pem") +
              "\", which does not exist.",
          publisher_signed}},
        {"a directory as the CA file", setting("PublisherCaFile", dir / "a-directory.pem") + publisher, 5546,
         {"The setting PublisherCaFile names the file \"" + (dir / "a-directory.pem") +
          "\", which is not a regular file."}},
        {"a CA file without a certificate", setting("PublisherCaFile", dir / "no-certificate.pem") + publisher, 5546,
         {"The setting PublisherCaFile names the file \"" + (dir / "no-certificate.pem") +
          "\", which holds no PEM certificate."}},
        {"a certificate file without a certificate", ca + setting("PublisherCertificateFile", dir / "registry.reg"),
         5622,
         {"The setting PublisherCertificateFile names the file \"" + (dir / "registry.reg") +
          "\", which holds no PEM certificate."}},
        {"another CA", setting("PublisherCaFile", dir / "other-ca.pem") + publisher, 5546,
         {signature_head + "The signer (cert-name: Orvelle Test Publisher, ",
          ") was not issued by a CA certificate of the file \"" + (dir / "other-ca.pem") +
              "\", which the setting PublisherCaFile names: "}},
        {"a certificate that did not sign the worker", ca + setting("PublisherCertificateFile", dir / "other-publisher.pem"),
         5622,
         {signed_head + publisher_signed + string_conversion::wide_to_utf8(upper_hex(pki.publisher_serial)) +
              ", but the file \"" + (dir / "other-publisher.pem") +
              "\", which the setting PublisherCertificateFile names, holds another certificate (",
          string_conversion::wide_to_utf8(upper_hex(pki.serial_of_other)) + "), which did not sign it."}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_registry(r.registry);
        const auto [code, text] = check_text(worker);
        EXPECT_EQ(code, r.error);
        std::size_t at = 0;
        for (const std::string& said : r.said) {
            at = text.find(said, at);
            EXPECT_NE(at, std::string::npos) << said << "\nin: " << text;
            if (at == std::string::npos) break;
        }
    }
}

TEST(certificate_info, comparison_and_description) {
    const certificate_info empty;
    const certificate_info publisher(L"Publisher", L"CA", {0x0a, 0xff});
    EXPECT_EQ(certificate::describe_certificate_info(empty),
              L"cert-name: <none>, cert-issuer-name: <none>, cert-serial-number: <none>");
    EXPECT_EQ(certificate::describe_certificate_info(publisher),
              L"cert-name: Publisher, cert-issuer-name: CA, cert-serial-number: 0AFF");
    // Without a name, issuer and serial are not kept.
    EXPECT_TRUE(certificate_info(L"", L"CA", {1}).empty());
    EXPECT_EQ(publisher.get_full_hash().size(), 16u);
    EXPECT_TRUE(publisher == certificate_info(L"Publisher", L"CA", {0x0a, 0xff}));
    EXPECT_FALSE(publisher == certificate_info(L"publisher", L"CA", {0x0a, 0xff}));
    EXPECT_FALSE(publisher == empty);
    EXPECT_TRUE(empty == certificate_info());
    EXPECT_FALSE(certificate::has_intersected_certificates({}, {publisher}));
    EXPECT_FALSE(certificate::has_intersected_certificates({empty}, {}));
    EXPECT_TRUE(certificate::has_intersected_certificates({empty, publisher}, {publisher}));
}

}  // namespace
