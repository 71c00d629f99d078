#include "certificate_sdk_wrapper/details/signature_files.h"

#include "common/details/native_path.h"
#include "common/fs_utils.h"
#include "common/path_failure.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

namespace certificate::details {
namespace {

// The text of the exception being handled.
std::wstring current_exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return string_conversion::utf8_to_wide_lenient(e.what());
    } catch (...) {
        return L"unknown error";
    }
}

// A clause of the system's words as the end of a sentence.
std::wstring sentence_end(const std::string& clause) {
    std::wstring text = string_conversion::utf8_to_wide_lenient(clause);
    if (text.empty() || text.back() != L'.') text += L'.';
    return text;
}

// Why the file the setting names cannot be read, as the rest of a sentence that begins "The
// setting <name> names the file "<path>"": missing (or a directory on its way), not a file, or
// unreadable, in the system's words; empty when it can be opened for reading.
std::wstring unreadable_file_reason(const std::wstring& path) {
    const std::string native = common::details::native_path(path);
    platform::file_status status;
    if (!platform::query_status(native, status, true)) {
        const std::string why = path_failure::cause(path, win32::make_last_error_code());
        if (why == "it does not exist") return L", which does not exist.";
        return L", which cannot be read: " + sentence_end(why);
    }
    if (status.kind != platform::object_kind::regular) return L", which is not a regular file.";
    if (!platform::open_file(native, platform::open_mode::read_regular)) {
        return L", which cannot be read: " + sentence_end(path_failure::cause(path, win32::make_last_error_code()));
    }
    return {};
}

// The setting's file, or nullopt with `problem` saying why there is none: a sentence that names
// the setting, its file and what is wrong, and for an unset one what it must name (`wanted`).
std::optional<byte_vector> read_setting_file(const std::wstring& value_name, const std::optional<std::wstring>& path,
                                             const wchar_t* wanted, std::wstring& problem) {
    if (!path) {
        problem = L"The setting " + value_name + L" is not set: no worker is trusted until it names the PEM file of " +
                  wanted + L".";
        return std::nullopt;
    }
    // Read first, since every worker start reads both files: only a failure is looked into.
    try {
        return fs_utils::read_file(*path);
    } catch (...) {
        const std::wstring named = L"The setting " + value_name + L" names the file \"" + *path + L"\"";
        const std::wstring reason = unreadable_file_reason(*path);
        problem = named + (reason.empty() ? L", which cannot be read: " + current_exception_text() : reason);
        return std::nullopt;
    }
}

// The first certificate of a setting's PEM text; nullopt with `problem` when it holds none.
std::optional<certificate_info> first_certificate(const std::wstring& value_name, const std::wstring& path,
                                                  const byte_vector& pem, std::wstring& problem) {
    const std::wstring named = L"The setting " + value_name + L" names the file \"" + path + L"\"";
    try {
        std::optional<certificate_info> info = first_certificate_info(pem);
        if (!info) problem = named + L", which holds no PEM certificate.";
        return info;
    } catch (...) {
        problem = named + L", which holds no usable certificate: " + current_exception_text();
        return std::nullopt;
    }
}

}  // namespace

std::wstring signature_path(const std::wstring& path) { return path + L".sig"; }

std::wstring setting_file_text(const std::wstring& value_name, const std::wstring& path) {
    return L"the file \"" + path + L"\", which the setting " + value_name + L" names";
}

detached_signature read_detached_signature(const std::wstring& path) {
    ULVO_TRACE_SCOPE("certificate::details::read_detached_signature");
    detached_signature signature;
    try {
        const std::wstring file = signature_path(path);
        if (fs_utils::file_exists(file)) {
            signature.der = fs_utils::read_file(file);
            signature.decoded = std::make_shared<const signed_data>(*signature.der);
        }
    } catch (...) {
        signature.der.reset();
        signature.decoded.reset();
        signature.failure = std::current_exception();
    }
    return signature;
}

publisher_certificate read_publisher_certificate() {
    ULVO_TRACE_SCOPE("certificate::details::read_publisher_certificate");
    publisher_certificate result;
    const std::wstring name = product_names::get_publisher_certificate_file_value_name();
    try {
        result.path = product_registry_settings::get_publisher_certificate_file();
    } catch (...) {
        result.problem = L"The setting " + name + L" cannot be read: " + current_exception_text();
        return result;
    }
    const std::optional<byte_vector> pem =
        read_setting_file(name, result.path, L"the code-signing certificate that signed the worker", result.problem);
    if (pem) result.info = first_certificate(name, *result.path, *pem, result.problem);
    return result;
}

trusted_ca_certificates read_trusted_ca_certificates() {
    ULVO_TRACE_SCOPE("certificate::details::read_trusted_ca_certificates");
    trusted_ca_certificates result;
    const std::wstring name = product_names::get_publisher_ca_file_value_name();
    try {
        result.path = product_registry_settings::get_publisher_ca_file();
    } catch (...) {
        result.problem = L"The setting " + name + L" cannot be read: " + current_exception_text();
        return result;
    }
    result.pem = read_setting_file(name, result.path,
                                   L"the CA certificate that issued the worker's code-signing certificate",
                                   result.problem);
    // A file without a certificate would trust nothing: said as what is wrong with the setting,
    // not as a signature that does not verify.
    if (result.pem && !first_certificate(name, *result.path, *result.pem, result.problem)) result.pem.reset();
    return result;
}

}  // namespace certificate::details
