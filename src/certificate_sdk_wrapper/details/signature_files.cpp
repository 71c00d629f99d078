#include "certificate_sdk_wrapper/details/signature_files.h"

#include "common/fs_utils.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"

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

// The setting's file, or nullopt with `problem` saying why there is none.
std::optional<byte_vector> read_setting_file(const std::wstring& value_name,
                                             const std::optional<std::wstring>& path, std::wstring& problem) {
    if (!path) {
        problem = value_name + L" is not set";
        return std::nullopt;
    }
    try {
        return fs_utils::read_file(*path);
    } catch (...) {
        problem = value_name + L" '" + *path + L"' cannot be read: " + current_exception_text();
        return std::nullopt;
    }
}

}  // namespace

std::wstring signature_path(const std::wstring& path) { return path + L".sig"; }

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
    std::optional<std::wstring> path;
    try {
        path = product_registry_settings::get_publisher_certificate_file();
    } catch (...) {
        result.problem = name + L" cannot be read: " + current_exception_text();
        return result;
    }
    const std::optional<byte_vector> pem = read_setting_file(name, path, result.problem);
    if (!pem) return result;
    try {
        result.info = first_certificate_info(*pem);
        if (!result.info) result.problem = name + L" '" + *path + L"' holds no PEM certificate";
    } catch (...) {
        result.problem = name + L" '" + *path + L"' holds no usable certificate: " + current_exception_text();
    }
    return result;
}

trusted_ca_certificates read_trusted_ca_certificates() {
    ULVO_TRACE_SCOPE("certificate::details::read_trusted_ca_certificates");
    trusted_ca_certificates result;
    const std::wstring name = product_names::get_publisher_ca_file_value_name();
    try {
        result.pem = read_setting_file(name, product_registry_settings::get_publisher_ca_file(), result.problem);
    } catch (...) {
        result.problem = name + L" cannot be read: " + current_exception_text();
    }
    return result;
}

}  // namespace certificate::details
