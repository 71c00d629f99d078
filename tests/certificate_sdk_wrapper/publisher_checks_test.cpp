#include "certificate_sdk_wrapper/publisher_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
    EXPECT_EQ(reported, L"Error checking digital signature of file '" + wide(corrupt) + L"'.");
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

TEST_F(publisher_checks, without_the_settings_no_worker_is_trusted) {
    const std::string worker = make_worker("valid", &test_pki::get().publisher);
    test_support::sign_file(program(), test_pki::get().publisher);
    struct row {
        std::string registry;
        int error;
        std::wstring logged;
    };
    const std::string ca = "\"PublisherCaFile\"=\"" + (dir / "publisher-ca.pem") + "\"\n";
    const std::string publisher = "\"PublisherCertificateFile\"=\"" + (dir / "publisher.pem") + "\"\n";
    const row rows[] = {
        {publisher, 5546, L"PublisherCaFile is not set"},
        {ca, 5622, L"PublisherCertificateFile is not set"},
        {"\"PublisherCaFile\"=\"" + (dir / "missing.pem") + "\"\n" + publisher, 5546, L"cannot be read"},
        {ca + "\"PublisherCertificateFile\"=\"" + (dir / "registry.reg") + "\"\n", 5622, L"holds no PEM certificate"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(string_conversion::wide_to_utf8(r.logged));
        write_registry(r.registry);
        test_support::log_capture log;
        EXPECT_EQ(check(worker), r.error);
        EXPECT_TRUE(log.contains(r.logged));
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
