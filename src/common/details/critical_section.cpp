/*
 * Implements the re-entrant critical_section over a recursive mutex. It records the owning thread
 * id and the entry depth, so ownership can be queried and destruction while held can be detected.
 */
#include "common/critical_section.h"

#include <exception>

#include "logger/cpplogger.h"
#include "logger/message.h"

namespace sync_helpers {

critical_section::~critical_section() {
    // Held by the destroying thread counts as busy too: destroying a locked mutex is undefined.
    if (owner_.load(std::memory_order_acquire) != 0) {
        ULVO_LOG(fatal) << L"Attempt to delete a critical section while it was busy.";
        std::terminate();
    }
}

void critical_section::enter() {
    mutex_.lock();
    // Only the outermost entry records the owner. depth_ is changed only once the mutex is held.
    if (depth_++ == 0) owner_.store(cpplogger::details::current_thread_id(), std::memory_order_release);
}

bool critical_section::try_enter() noexcept {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) owner_.store(cpplogger::details::current_thread_id(), std::memory_order_release);
    return true;
}

void critical_section::leave() noexcept {
    // The owner is cleared before unlocking. The next thread to acquire the mutex stores its own
    // id, and a clear made after the unlock could overwrite it.
    if (--depth_ == 0) owner_.store(0, std::memory_order_release);
    mutex_.unlock();
}

bool critical_section::held_by_current_thread() const noexcept {
    return owner_.load(std::memory_order_acquire) == cpplogger::details::current_thread_id();
}

}  // namespace sync_helpers
