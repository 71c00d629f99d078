// A std::shared_ptr that any thread may read and replace.
//
// A plain mutex rather than std::atomic<std::shared_ptr>: the library's lock inside that type is
// released too weakly after a load, and ThreadSanitizer rightly reports it.
#pragma once

#include <memory>
#include <mutex>

namespace common {

template <class T>
class guarded_shared_ptr {
public:
    constexpr guarded_shared_ptr() noexcept = default;
    guarded_shared_ptr(const guarded_shared_ptr&) = delete;
    guarded_shared_ptr& operator=(const guarded_shared_ptr&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // The previous value is released after the lock is gone: its destructor may take locks of its own.
    void store(std::shared_ptr<T> value) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace common
