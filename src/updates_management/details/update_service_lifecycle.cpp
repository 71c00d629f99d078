/*
 * Holds the single update service instance and controls when it is built, stopped and fetched.
 * `initialize_service_lifecycle` gives the holder a factory for `update_service_impl`.
 * `stop_service` resets the holder. `get_update_service` returns a shared pointer, so a caller's
 * instance stays alive while the caller holds it.
 */
#include "updates_management/update_service_lifecycle.h"

#include "error_lib/application_exception.h"
#include "common/service_instance_holder.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updates_management/update_service_impl.h"

using common::app_error;

namespace management::updates::details {

namespace {

// The holder is given no default construction, only this function, which throws
// `update_service_not_initialized`.
common::non_default_constructible_service_instance_holder<update_service_impl> service_holder([] {
    common::throw_application_error(app_error::update_service_not_initialized);
});

}  // namespace

void initialize_service_lifecycle(const update_service_dependencies& dependencies,
                                  const update_service_config& config) {
    ULVO_TRACE_SCOPE("management::updates::details::initialize_service_lifecycle");
    service_holder.initialize_lifecycle(
        [&] { return std::make_shared<update_service_impl>(dependencies, config); });
}

void stop_service() {
    ULVO_TRACE_SCOPE("management::updates::details::stop_service");
    // Resetting destroys the service once the last shared pointer held by a caller is released,
    // not necessarily here.
    service_holder.reset();
}

std::shared_ptr<update_service_impl> get_update_service() { return service_holder.get(); }

}  // namespace management::updates::details
