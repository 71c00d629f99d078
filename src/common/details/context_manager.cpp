/*
 * Keeps a context number for each thread, keyed by thread id, in one details::manager reached
 * through a service instance holder. The free functions only forward to that manager. set_context
 * and delete_context take its lock exclusively and throw when the entry already exists or is
 * missing. Lookups share the lock and fall back to the caller's default.
 */
#include "common/context_manager.h"

#include <mutex>

#include "common/service_instance_holder.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "logger/message.h"

using common::app_error;

namespace context_manager {
namespace {

common::default_constructible_service_instance_holder<details::manager> holder([] {
    common::throw_application_error(app_error::context_manager_not_initialized);
});

}  // namespace

void set_context(std::uint32_t thread_id, std::uint32_t context) {
    ULVO_TRACE_SCOPE("context_manager::set_context");
    holder.get()->set_context({thread_id, context});
}

void delete_context(std::uint32_t thread_id) {
    ULVO_TRACE_SCOPE("context_manager::delete_context");
    holder.get()->delete_context(thread_id);
}

std::uint32_t current_or_default_context(std::uint32_t default_context) {
    ULVO_TRACE_SCOPE("context_manager::current_or_default_context");
    return holder.get()->current_or_default_context(default_context);
}

namespace details {

manager::manager() { ULVO_TRACE_SCOPE("context_manager::details::manager::manager"); }

void manager::set_context(const std::pair<std::uint32_t, std::uint32_t>& thread_and_context) {
    ULVO_TRACE_SCOPE("context_manager::details::manager::set_context");
    std::unique_lock<std::shared_mutex> lock(lock_);
    // insert leaves an existing entry untouched, so a second set for the same thread keeps the
    // first context and throws.
    if (!contexts_.insert(thread_and_context).second) {
        // The writer lock is released before the exception is built and thrown, so that path does
        // not run while holding it.
        lock.unlock();
        common::throw_application_error(app_error::thread_context_exists, L"Context for thread ",
                                        thread_and_context.first, L" does already exist");
    }
}

void manager::delete_context(std::uint32_t thread_id) {
    ULVO_TRACE_SCOPE("context_manager::details::manager::delete_context");
    std::unique_lock<std::shared_mutex> lock(lock_);
    // Deleting an id that has no entry is an error rather than a no-op.
    if (contexts_.erase(thread_id) == 0) {
        lock.unlock();
        common::throw_application_error(app_error::thread_context_missing, L"Context for thread ", thread_id,
                                        L" doesn't exist");
    }
}

std::uint32_t manager::current_or_default_context(std::uint32_t default_context) const {
    ULVO_TRACE_SCOPE("context_manager::details::manager::current_or_default_context");
    // Only the calling thread's own entry is looked up, by the logger's thread id. An entry stored
    // under any other id is never returned here.
    const std::uint32_t thread_id = cpplogger::details::current_thread_id();
    std::shared_lock<std::shared_mutex> lock(lock_);
    const auto found = contexts_.find(thread_id);
    return found == contexts_.end() ? default_context : found->second;
}

}  // namespace details
}  // namespace context_manager
