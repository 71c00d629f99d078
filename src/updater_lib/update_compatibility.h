// What this build accepts of an update: the compatibility version its packages must carry and the
// public keys their signatures must verify with.
//
// Any thread may call these at any time; the keys are read from the settings on every call.
#pragma once

#include <cstdint>
#include <vector>

namespace updater {

// Always 0.
std::uint32_t get_current_version_of_update_compatibility();

// Two keys as raw point octets, in the order signatures are checked: the setting
// updates_public_key first (its errors pass through: 5174 when missing), then the built-in key
// (product_registry_settings::get_builtin_public_key).
std::vector<std::vector<std::uint8_t>> get_public_keys_from_registry_and_binary();

}  // namespace updater
