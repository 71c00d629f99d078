// The signer of a signature already read, for the checks that read it once.
#pragma once

#include "certificate_sdk_wrapper/certificate_info.h"
#include "certificate_sdk_wrapper/details/signature_files.h"

namespace certificate::details {

// As certificate::get_cert_info, over the signature read beside the file.
certificate_info get_cert_info(const detached_signature& signature);

}  // namespace certificate::details
