/*
 * Runs the given handler, if any, then always throws a runtime_error saying the service instance
 * is not initialized.
 */
#include "common/service_instance_holder.h"

namespace common::details {

void throw_instance_not_initialized(const std::function<void()>& handler) {
    if (handler) handler();
    ULVO_THROW(std::runtime_error("Instance of the service is not initialized."));
}

}  // namespace common::details
