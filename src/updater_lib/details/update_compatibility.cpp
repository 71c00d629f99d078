/*
 * Supplies the update compatibility version and reads the two update public keys, the configured
 * one first and the built-in one second. Any key that product_registry_values::is_public_point
 * rejects is refused with a message naming the setting it came from.
 */
#include "updater_lib/update_compatibility.h"

#include <string>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/product_registry_values.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace updater {
namespace {

// Which setting the key at `position` comes from, as the administrator finds it.
std::string setting_of_key(std::size_t position) {
    // Index 0 is the configured key and any other index the built-in one, matching the order in
    // which get_public_keys_from_registry_and_binary pushes them.
    if (position == 0) return "The setting " + string_conversion::wide_to_utf8(product_names::get_updates_public_key_value_name());
    return "The built-in key (setting " + string_conversion::wide_to_utf8(product_names::get_builtin_public_key_value_name()) + ")";
}

}  // namespace

std::uint32_t get_current_version_of_update_compatibility() { return 0; }

std::vector<std::vector<std::uint8_t>> get_public_keys_from_registry_and_binary() {
    ULVO_TRACE_SCOPE("updater::get_public_keys_from_registry_and_binary");
    std::vector<std::vector<std::uint8_t>> keys;
    keys.push_back(product_registry_settings::get_updates_public_key());
    keys.push_back(product_registry_settings::get_builtin_public_key());
    // The keys are checked before returning, so this function never hands back a list with an
    // entry that fails the point check.
    check_update_public_keys(keys);
    return keys;
}

void check_update_public_keys(const std::vector<std::vector<std::uint8_t>>& keys) {
    ULVO_TRACE_SCOPE("updater::check_update_public_keys");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Stops at the first key that is not a point. The message starts with the error code's own
        // text and names the setting to change; the log detail gives the key's size in bytes.
        if (product_registry_values::is_public_point(keys[i])) continue;
        const std::string text = std::string(common::application_error(app_error::invalid_public_key).what()) + " " +
                                 setting_of_key(i) +
                                 " holds no public key of the curve secp256k1: it must be the raw public point as a "
                                 "binary value, 33 bytes (02 or 03, then X) or 65 bytes (04, then X and Y).";
        ULVO_THROW(common::application_exception(common::make_error_code(app_error::invalid_public_key), text),
                   L"Key ", i, L" has ", keys[i].size(), L" bytes");
    }
}

}  // namespace updater
