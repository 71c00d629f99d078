#include "logger/cpplogger.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {

// The package store is not part of the service yet; until it is, there is nothing to remove.
void update_service_impl::remove_old_update_packages() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::remove_old_update_packages");
    ULVO_LOG(trace) << L"Old update package removal is not available; skipped.";
}

}  // namespace management::updates::details
