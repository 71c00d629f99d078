// The layout of the bases directory B (the setting BasesDir) that clients are served from:
//
//   B/<v>          the packages and the update information files "info2.txt" and "info.txt"
//   B/<v>/utils    the update utilities
//   B/Initial      never removed by the clean-up; nothing here writes it
//
// where v is the current version of update compatibility in decimal ("0"). The service creates
// B/<v> and its utils itself, owned by the service account with the web server's group (WebGroup)
// and mode 0755, so the web server reads them and no other account writes them. The members that
// use the layout (destination directories, information files) are the publisher's (publisher.h).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace management::updates::details {

// `base` joined with v.
std::wstring get_bases_dir_for_current_version(const std::wstring& base);
// `base` joined with v and "utils".
std::wstring get_update_utils_dir_for_current_version(const std::wstring& base);

// The two information files as they were: all four values, or all empty when either file is
// missing.
struct info_file_content {
    std::wstring info2_path;
    std::vector<std::uint8_t> info2_bytes;
    std::wstring info_path;
    std::vector<std::uint8_t> info_bytes;

    bool empty() const noexcept { return info2_path.empty(); }
    bool operator==(const info_file_content&) const = default;
};

}  // namespace management::updates::details
