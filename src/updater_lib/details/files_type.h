// Which set of files a pull serves: the update files (the information files and the package) or
// the update utilities, which may lie on another host or in another directory.
#pragma once

#include <cstdint>

namespace updater {

enum class files_type : std::uint32_t { update_files = 0, update_utilities = 1 };

}  // namespace updater
