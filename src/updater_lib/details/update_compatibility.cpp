#include "updater_lib/update_compatibility.h"

#include "common/product_registry_settings.h"
#include "logger/cpplogger.h"

namespace updater {

std::uint32_t get_current_version_of_update_compatibility() { return 0; }

std::vector<std::vector<std::uint8_t>> get_public_keys_from_registry_and_binary() {
    ULVO_TRACE_SCOPE("updater::get_public_keys_from_registry_and_binary");
    std::vector<std::vector<std::uint8_t>> keys;
    keys.push_back(product_registry_settings::get_updates_public_key());
    keys.push_back(product_registry_settings::get_builtin_public_key());
    return keys;
}

}  // namespace updater
