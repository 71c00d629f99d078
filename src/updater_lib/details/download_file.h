// The HTTPS download of one file of the update server into the destination directory, with
// retries, resume, a time limit and cancellation through the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater_lib/updater_parameters.h"

namespace updater {

class cancellation_token;

// Downloads `directory_url` joined with `remote_file_name` from the server of `server_url` into
// `destination_directory` joined with `local_file_name` and returns that path. `max_file_size`
// bounds the file (the information files); nullopt: no bound. `timeout_seconds` bounds the whole
// download.
std::wstring download_file(const std::wstring& server_url, const std::wstring& directory_url,
                           const std::wstring& remote_file_name, const std::wstring& local_file_name,
                           const https_parameters& parameters, const std::wstring& destination_directory,
                           const cancellation_token& token, std::int64_t timeout_seconds,
                           std::optional<std::uint64_t> max_file_size);

}  // namespace updater
