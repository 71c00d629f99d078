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
// Both are checked with check_update_public_keys.
std::vector<std::vector<std::uint8_t>> get_public_keys_from_registry_and_binary();

// Each key, in the order above, must be a point of the packages' curve
// (product_registry_values::is_public_point, the check the registry tool makes). The first that
// is not fails with 5448, whose text ("Invalid public key.") goes on to name the setting the key
// comes from (updates_public_key, or BuiltinPublicKey for the built-in key) and the form it must
// have, so an administrator learns what to mend.
void check_update_public_keys(const std::vector<std::vector<std::uint8_t>>& keys);

}  // namespace updater
