/*
 * Runs the checks a program file must pass before it starts: its owner and mode, who signed it,
 * and whether the signature verifies. check_program_file reads the signature beside the file once
 * and passes it to check_compliance and check_signature, so both judge the same bytes. verify
 * never throws for a bad signature; it returns a verdict with a detail sentence. check_signature
 * turns any verdict other than verified into an error whose text is the code's own words followed
 * by that sentence, built by path_error.
 */
#include "certificate_sdk_wrapper/publisher_checks.h"

#include <sstream>

#include "certificate_sdk_wrapper/details/cms_signature.h"
#include "certificate_sdk_wrapper/details/signature_files.h"
#include "certificate_sdk_wrapper/details/signer_info.h"
#include "certificate_sdk_wrapper/signer_info.h"
#include "common/fs_utils.h"
#include "common/product_names.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "platform/files.h"

using common::app_error;

namespace certificate {
namespace {

// The code's own text, with the path as its only argument; the three-argument overload below
// builds on it.
common::application_exception path_error(app_error code, const std::wstring& path) {
    return common::application_error(code, {path});
}

// `text` as a sentence of its own: its first letter upper-case, a full stop at its end.
std::wstring as_sentence(std::wstring text) {
    // Only ASCII a–z is upper-cased, and an empty text stays empty with no full stop; for example
    // "the file cannot be opened" becomes "The file cannot be opened.".
    if (!text.empty() && text.front() >= L'a' && text.front() <= L'z') text.front() = text.front() - L'a' + L'A';
    if (!text.empty() && text.back() != L'.') text += L'.';
    return text;
}

// The error of `code` for `path` with the reason after its own text: the code's words say only
// that the check failed, and the administrator must learn which setting, file or signature to mend.
common::application_exception path_error(app_error code, const std::wstring& path, const std::wstring& reason) {
    // The plain error supplies the code and its text; the new exception keeps that code and
    // appends the reason, converted to UTF-8, after one space.
    const common::application_exception plain = path_error(code, path);
    return common::application_exception(plain.code(),
                                          std::string(plain.what()) + " " + string_conversion::wide_to_utf8(reason));
}

// An empty info covers three cases: no signature, an unreadable signature, or no signer
// certificate. It fails only while the running program itself has a signer; otherwise a warning is
// logged and the check passes, so an unsigned file under an unsigned program is accepted.
void check_compliance(const std::wstring& path, const details::detached_signature& signature) {
    ULVO_TRACE_SCOPE("certificate::check_compliance");
    const certificate_info info = details::get_cert_info(signature);
    if (info.empty()) {
        if (!trusted_certificates::running_program().empty())
            ULVO_THROW(path_error(app_error::certificate_unreadable, path));
        ULVO_LOG(warn) << L"Definition certification the file failed: "
                       << path_error(app_error::certificate_unreadable, path).wide_message() << L"\n"
                       << L"Continued work without supported certificate";
        return;
    }
    // The publisher setting is read anew on each call. When it yields no certificate the list
    // stays empty, and publisher.problem holds the sentence that says why.
    const details::publisher_certificate publisher = details::read_publisher_certificate();
    certificate_list publishers;
    if (publisher.info) publishers.push_back(*publisher.info);
    if (has_intersected_certificates({info}, publishers)) return;
    const std::wstring signer = describe_certificate_info(info);
    // There are two cases. Either the setting's certificate was read and is another one, so both
    // certificates are named, or it could not be read, so the problem sentence comes first and the
    // signer follows.
    const std::wstring reason =
        publisher.info ? L"The file is signed by " + signer + L", but " +
                             details::setting_file_text(product_names::get_publisher_certificate_file_value_name(),
                                                        *publisher.path) +
                             L", holds another certificate (" + describe_certificate_info(*publisher.info) +
                             L"), which did not sign it."
                       : publisher.problem + L" The file is signed by " + signer + L".";
    // The log text names the signer and, when reading the setting failed, appends that problem
    // after a semicolon.
    ULVO_THROW(path_error(app_error::unexpected_certificate, path, reason), L"Certificate the file '", path,
               L"' does not correspond to the product certification, cert-file (", signer, L")",
               publisher.problem.empty() ? L"" : L"; " + publisher.problem);
}

// The checks run in a fixed order, and the first that fails decides the verdict: a stored read
// failure gives error, no signature gives not_signed, a missing CA file gives subject_not_trusted,
// and an invalid handle gives error. Only then is the digest checked. A file that could not be
// opened but has no signature is therefore reported as not_signed.
details::verification verify(const handle_holder& file, const std::wstring& path,
                             const details::detached_signature& signature) {
    ULVO_TRACE_SCOPE("certificate::verify");
    using signature_verdict::error;
    if (signature.failure) {
        try {
            // The stored exception is rethrown only to recover its text for the detail.
            std::rethrow_exception(signature.failure);
        } catch (const std::exception& e) {
            return {error, L"The signature " + details::signature_path(path) + L" cannot be read: " +
                               string_conversion::utf8_to_wide_lenient(e.what())};
        } catch (...) {
            return {error, L"The signature " + details::signature_path(path) + L" cannot be read"};
        }
    }
    if (!signature.decoded)
        return {signature_verdict::not_signed, L"There is no signature " + details::signature_path(path)};
    const details::trusted_ca_certificates trusted = details::read_trusted_ca_certificates();
    // pem is empty when the setting is unset or unreadable, or when its file holds no certificate;
    // trusted.problem already says which.
    if (!trusted.pem) return {signature_verdict::subject_not_trusted, trusted.problem};
    if (!file.is_valid()) return {error, L"the file cannot be opened"};
    // The bytes of the descriptor as they are while the digest reads them (pread: its file
    // position stays where it was); one that shrank under the check ends early and fails it.
    const details::content_reader content = [&file](std::uint64_t offset, std::uint8_t* buffer, std::size_t size) {
        return fs_utils::read_file_at(file, offset, buffer, size);
    };
    // An exception thrown while reading the content becomes an error verdict; every other verdict
    // comes from verify_detached_signature itself.
    details::verification result;
    try {
        result = details::verify_detached_signature(*signature.decoded, content, *trusted.pem);
    } catch (const std::exception& e) {
        return {error, L"the file cannot be read: " + string_conversion::utf8_to_wide_lenient(e.what())};
    }
    // The signer and the CA setting's file are put in front of the detail, so that the message
    // names the file to mend.
    if (result.verdict == signature_verdict::subject_not_trusted) {
        result.detail = L"The signer (" + describe_certificate_info(details::get_cert_info(signature)) +
                        L") was not issued by a CA certificate of " +
                        details::setting_file_text(product_names::get_publisher_ca_file_value_name(), *trusted.path) +
                        L": " + result.detail;
    }
    return result;
}

void check_signature(const handle_holder& file, const std::wstring& path,
                     const details::detached_signature& signature, const error_callback& on_error) {
    ULVO_TRACE_SCOPE("certificate::check_signature");
    const details::verification result = verify(file, path, signature);
    if (result.verdict == signature_verdict::verified) return;
    const common::application_exception failure =
        path_error(app_error::signature_check_failed, path, as_sentence(result.detail));
    // The callback gets the same text that is thrown, before the throw. If the callback itself
    // throws, its exception replaces this one.
    if (on_error) on_error(failure.wide_message());
    // The log adds the numeric verdict, for example 2 for subject_not_trusted, which the
    // user-facing text leaves out.
    ULVO_THROW(failure, L"Signature verdict ", static_cast<int>(result.verdict), L": ", result.detail);
}

// The worker runs under another account from a file this process vouches for: only root or this
// process's own account may be able to change it.
void check_owner_and_mode(const handle_holder& file, const std::wstring& path) {
    ULVO_TRACE_SCOPE("certificate::check_owner_and_mode");
    platform::file_status status;
    // The status is taken from the open descriptor, not the path, so the object judged is the one
    // the caller goes on to use.
    if (!platform::query_status(file.fd(), status)) {
        ULVO_THROW(win32::exception("GetFileInformationByHandle"), L"file name = ", path);
    }
    platform::credentials self;
    if (!platform::current_credentials(self)) ULVO_THROW(win32::exception("GetTokenInformation"));
    std::wostringstream refusal;
    // The tests run in order (kind, then owner, then mode), and only the first refusal is
    // reported. Owner 0 (root) and the process's own uid are both accepted.
    if (status.kind != platform::object_kind::regular) {
        refusal << L"it is not a regular file";
    } else if (status.owner != 0 && status.owner != self.who.uid) {
        refusal << L"it is owned by uid " << status.owner << L", not by root or the service account (uid "
                << self.who.uid << L")";
    } else if ((status.mode & 022) != 0) {
        // For example, mode 0664: 0664 & 022 = 020, so the file is refused with "its mode 0664".
        // The mask 07777 drops the file-type bits from the printed value.
        refusal << L"its mode 0" << std::oct << (status.mode & 07777) << L" lets group or others write it";
    } else {
        return;
    }
    ULVO_THROW(path_error(app_error::signature_check_failed, path, L"The file is refused: " + refusal.str() + L"."),
               L"The file '", path, L"' is refused: ", refusal.str());
}

}  // namespace

void check_certificate_file_on_compliance(const std::wstring& path) {
    ULVO_TRACE_SCOPE("certificate::check_certificate_file_on_compliance");
    // Only the signature is read here; the file's own bytes are never opened.
    check_compliance(path, details::read_detached_signature(path));
}

void check_digital_signature(const std::wstring& path, const error_callback& on_error) {
    ULVO_TRACE_SCOPE("certificate::check_digital_signature");
    handle_holder file;
    // An open failure leaves the handle invalid, and verify then reports it as an error unless an
    // earlier check has already decided the verdict.
    try {
        file = fs_utils::open_file_for_sequential_reading(path);
    } catch (...) {
        // Judged below like any unreadable file: the verdict is an error.
    }
    check_signature(file, path, details::read_detached_signature(path), on_error);
}

void check_digital_signature(const handle_holder& file, const std::wstring& path, const error_callback& on_error) {
    ULVO_TRACE_SCOPE("certificate::check_digital_signature");
    check_signature(file, path, details::read_detached_signature(path), on_error);
}

void check_program_file(const handle_holder& file, const std::wstring& path) {
    ULVO_TRACE_SCOPE("certificate::check_program_file");
    // Owner and mode come first, so a file that others could rewrite is refused before its
    // signature is trusted; check_signature gets no callback.
    check_owner_and_mode(file, path);
    const details::detached_signature signature = details::read_detached_signature(path);
    check_compliance(path, signature);
    check_signature(file, path, signature, nullptr);
}

namespace details {

signature_verdict get_digital_signature_from_internal(const handle_holder& file, const std::wstring& path) {
    ULVO_TRACE_SCOPE("certificate::details::get_digital_signature_from_internal");
    // Gives the bare verdict, with no callback and no throw for a failing signature.
    return verify(file, path, read_detached_signature(path)).verdict;
}

}  // namespace details

}  // namespace certificate
