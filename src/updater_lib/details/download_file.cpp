#include "updater_lib/details/download_file.h"

#include <stdexcept>

#include "logger/cpplogger.h"

namespace updater {

// The HTTPS downloader is not part of this build yet: an HTTPS source fails its first pull.
std::wstring download_file(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&,
                           const https_parameters&, const std::wstring&, const cancellation_token&, std::int64_t,
                           std::optional<std::uint64_t>) {
    ULVO_TRACE_SCOPE("updater::download_file");
    throw std::logic_error("HTTPS update sources are not supported by this build of the worker.");
}

}  // namespace updater
