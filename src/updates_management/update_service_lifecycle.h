// The process's one update service, held from initialize_service_lifecycle until stop_service.
//
// Callers take a shared reference for the duration of their call (get_update_service); the
// service is destroyed when the last reference goes, which after stop_service may be a call still
// running on another thread. Any thread may call these functions.
#pragma once

#include <memory>

#include "updates_management/update_service_dependencies.h"

namespace management::updates::details {

class update_service_impl;

// Builds the service once. A failure leaves no service and the next call tries again; after a
// success, later calls do nothing (also after stop_service).
void initialize_service_lifecycle(const update_service_dependencies& dependencies,
                                  const update_service_config& config);

// Drops the holder's reference.
void stop_service();

// The service; application error 5400 when there is none.
std::shared_ptr<update_service_impl> get_update_service();

}  // namespace management::updates::details
