// Whether the computer runs on battery, from the kernel's power-supply class in sysfs.
//
// The computer is on battery only when some supply of type "Battery" or "UPS" reports the status
// "Discharging" and no supply of type "Mains", "USB" or "Wireless" reports itself online. Anything
// else (no supplies at all, a supply whose files cannot be read) counts as AC power, so that a
// machine without a battery, a container or an odd driver never holds back scheduled work.
// Reentrant; nothing here logs or throws.
#pragma once

#include <string>

namespace platform {

enum class power_source { ac, battery };

inline constexpr const char* default_power_supply_root = "/sys/class/power_supply";

// False (errno set) only when `supply_root` exists but cannot be listed; a missing root is AC.
bool query_power_source(const std::string& supply_root, power_source& source) noexcept;

}  // namespace platform
