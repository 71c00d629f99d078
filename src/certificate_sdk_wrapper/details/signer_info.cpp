/*
 * Says who signed a file and which signers the program accepts. get_cert_info reads the signature
 * beside a path and extracts its signer, turning any failure into an empty info. product_publisher
 * reads the certificate named by the publisher setting. running_program reads the signer of the
 * current module, or of the override path set through set_running_program_path. The override
 * string is the only shared state, and its mutex guards nothing else.
 */
#include "certificate_sdk_wrapper/signer_info.h"

#include <mutex>

#include "certificate_sdk_wrapper/details/signer_info.h"
#include "common/security.h"
#include "logger/cpplogger.h"

namespace certificate {
namespace {

std::mutex running_program_mutex;
std::wstring running_program_override;

std::wstring running_program_path() {
    {
        const std::lock_guard<std::mutex> lock(running_program_mutex);
        // The override is copied out under the lock, and the lock is released before the module
        // name is queried.
        if (!running_program_override.empty()) return running_program_override;
    }
    return security::get_current_module_file_name();
}

}  // namespace

namespace details {

void set_running_program_path(const std::wstring& path) {
    const std::lock_guard<std::mutex> lock(running_program_mutex);
    running_program_override = path;
}

certificate_info get_cert_info(const detached_signature& signature) {
    ULVO_TRACE_SCOPE("certificate::details::get_cert_info");
    try {
        // A stored read failure is rethrown so that it is logged the same way as a decoding
        // failure and also ends as the empty info.
        if (signature.failure) std::rethrow_exception(signature.failure);
        if (!signature.decoded) return {};
        return signer_certificate_info(*signature.decoded);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::info, L"Obtaining certificate info failed");
        return {};
    }
}

}  // namespace details

certificate_info get_cert_info(const std::wstring& path) {
    ULVO_TRACE_SCOPE("certificate::get_cert_info");
    // An empty path returns before any file is read; running_program relies on the same
    // get_cert_info, so an empty override is never passed here.
    if (path.empty()) return {};
    return details::get_cert_info(details::read_detached_signature(path));
}

namespace trusted_certificates {

certificate_list product_publisher() {
    ULVO_TRACE_SCOPE("certificate::trusted_certificates::product_publisher");
    details::publisher_certificate publisher = details::read_publisher_certificate();
    if (!publisher.info) {
        ULVO_LOG(warn) << publisher.problem;
        return {};
    }
    return {std::move(*publisher.info)};
}

certificate_list running_program() {
    ULVO_TRACE_SCOPE("certificate::trusted_certificates::running_program");
    // The override path counts as the running program when it is set; an unsigned or unreadable
    // program gives the empty list, which check_compliance treats as permission to continue.
    certificate_info info = get_cert_info(running_program_path());
    if (info.empty()) {
        ULVO_LOG(warn) << L"The application is not certified by a certificate or impossible to obtain";
        return {};
    }
    return {std::move(info)};
}

}  // namespace trusted_certificates

}  // namespace certificate
