// The files the publisher check reads: the signature beside a file, and the PEM files named by
// the settings PublisherCertificateFile and PublisherCaFile. Each call reads them anew.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "certificate_sdk_wrapper/certificate_info.h"
#include "certificate_sdk_wrapper/details/cms_signature.h"

namespace certificate::details {

// "<path>.sig"
std::wstring signature_path(const std::wstring& path);

// The signature beside a file, read once for every check of one start, so that all of them judge
// the same bytes.
struct detached_signature {
    std::optional<byte_vector> der;              // nullopt: there is no signature file
    std::shared_ptr<const signed_data> decoded;  // `der` decoded, whenever there is `der`
    std::exception_ptr failure;                  // the signature file exists but cannot be read
};
// Never throws: a failure is kept in the result.
detached_signature read_detached_signature(const std::wstring& path);

// The publisher's certificate; without it `problem` is a sentence that names the setting, its file
// and what is wrong with it (not set, missing, unreadable, no certificate).
struct publisher_certificate {
    std::optional<certificate_info> info;
    std::optional<std::wstring> path;  // the file the setting names, when it names one
    std::wstring problem;
};
publisher_certificate read_publisher_certificate();

// The trusted code-signing CA certificates as PEM text holding at least one certificate; without
// them `problem` is a sentence as publisher_certificate's.
struct trusted_ca_certificates {
    std::optional<byte_vector> pem;
    std::optional<std::wstring> path;
    std::wstring problem;
};
trusted_ca_certificates read_trusted_ca_certificates();

// "the file "<path>", which the setting <name> names": how a failure refers to a setting's file.
std::wstring setting_file_text(const std::wstring& value_name, const std::wstring& path);

}  // namespace certificate::details
