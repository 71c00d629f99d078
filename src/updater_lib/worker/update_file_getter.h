// Pull functions: one named file of the update source brought into a destination directory,
// whatever the source is (the HTTPS update server or a directory).
//
// A pull function holds copies of everything it needs, so later changes to the caller's parameters
// never reach it, and it may be called any number of times, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "updater_lib/details/files_type.h"
#include "updater_lib/updater_parameters.h"

namespace updater {

class cancellation_token;

// (remote file name, local file name, token, time limit in seconds, size limit or nullopt) -> the
// full path of the local file, the destination directory joined with the local name.
using pull_file_function = std::function<std::wstring(const std::wstring&, const std::wstring&,
                                                      const cancellation_token&, std::int64_t,
                                                      std::optional<std::uint64_t>)>;

// The pull function of `source` for `type`: 5366 ("files_type: ", "update source: ") for another
// files type or source.
// HTTPS: the host (host_domain_name, or host_domain_name_for_utils for the utilities) must pass
// check_full_qualified_domain_name (5352); the pull downloads under the URLs of
// get_update_server_url and passes the downloader's errors on unchanged.
// Directory (source_directory, or source_directory_for_utils): 5368 when it does not exist now, its
// text naming the directory.
// The pull then refuses an empty remote name (5157), a canceled token before anything is copied
// (5391), and a source file larger than the size limit (5316, before copying); it copies without
// moving (the source stays, the local file is overwritten) with fs_utils::copy_file, whose errors
// pass on ("CreateFileW" 2 for a missing file). The time limit does not apply to a copy.
pull_file_function get_pull_file_function(const update_source_parameters& source, files_type type,
                                          const std::wstring& destination_directory);

// Where the pull function of `source` for `type` takes the file `name` from, as a failure names it:
// its URL on the update server, or its path in the source directory.
std::wstring get_source_location(const update_source_parameters& source, files_type type, const std::wstring& name);

}  // namespace updater
