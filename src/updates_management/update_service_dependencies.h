// What the update service is given when it is built: six functions of its host, in this order,
// and its configuration with the context its parts are built over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/updates_management_types.h"
#include "updater_lib/fetchwright_manager.h"
#include "updates_management/caller_identity.h"
#include "updates_management/service_context.h"

namespace management::updates::details {

struct update_service_dependencies {
    // Checks the engine against a package and tells what it found.
    std::function<scanner_info_t(std::int64_t package_id)> check_engine;
    // Called after the current package changed.
    std::function<void()> config_changed_notification;
    updater::fetchwright_manager_factory fetchwright_manager_factory;
    // A package in use is never removed.
    std::function<bool(std::int64_t package_id)> is_package_in_use;
    // Called after a successful update.
    std::function<void()> update_finished_notification;
    // Held, never called.
    std::function<void(const std::wstring& directory)> set_iis_virtual_directory;
};

struct update_service_config {
    // The storage, the clock, the step hook and the settings (service_context.h).
    service_context context;
    // 1 for the service host: every package lives in the one bases directory.
    std::uint32_t host_kind = 1;
    // Who configuration changes are attributed to; empty: the service itself. The service host
    // gives the RPC layer's caller lookup.
    caller_identity_provider caller_identity;
};

}  // namespace management::updates::details
