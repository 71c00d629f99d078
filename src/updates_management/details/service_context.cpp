/*
 * Reads product registry settings lazily for a settings snapshot. Each getter reads its value on
 * the first call and returns the kept copy afterwards, so one snapshot sees stable values even if
 * the registry changes. The last scheduled start time is not cached and goes straight to the
 * registry.
 */
#include "updates_management/service_context.h"

#include "common/product_registry_settings.h"

namespace management::updates::details {
namespace {

template <class T, class Read>
const T& once(std::optional<T>& kept, Read read) {
    // If read throws, kept stays empty and the next call reads again. The returned reference stays
    // valid as long as the snapshot.
    if (!kept) kept = read();
    return *kept;
}

}  // namespace

const std::wstring& settings_snapshot::configs_dir() {
    return once(configs_dir_, product_registry_settings::get_configs_dir);
}

const std::wstring& settings_snapshot::bases_dir() { return once(bases_dir_, product_registry_settings::get_bases_dir); }

const std::wstring& settings_snapshot::install_dir() {
    return once(install_dir_, product_registry_settings::get_install_path);
}

const std::wstring& settings_snapshot::index_path() {
    return once(index_path_, product_registry_settings::get_ulvo_index_file_path);
}

const std::wstring& settings_snapshot::web_group() { return once(web_group_, product_registry_settings::get_web_group); }

std::uint64_t settings_snapshot::max_package_size() {
    return once(max_package_size_, product_registry_settings::get_max_package_size);
}

const std::wstring& settings_snapshot::logs_dir() { return once(logs_dir_, product_registry_settings::get_logs_dir); }

const std::vector<std::uint8_t>& settings_snapshot::updates_public_key() {
    return once(updates_public_key_, product_registry_settings::get_updates_public_key);
}

// Each call reads the registry anew.
std::time_t read_last_scheduled_start() { return product_registry_settings::get_on_time_update_last_start_time(); }

void write_last_scheduled_start(std::time_t value) { product_registry_settings::set_on_time_update_last_start_time(value); }

}  // namespace management::updates::details
