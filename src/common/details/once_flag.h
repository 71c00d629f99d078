// Once-only initialisation for the settings and the module holder: the first caller runs the
// initializer under the flag's lock; a call from inside the initializer on the same thread does
// nothing; an initializer that throws leaves the flag clear, so the next call tries again.
#pragma once

#include <atomic>
#include <mutex>

namespace common::details {

class once_flag {
public:
    once_flag() = default;
    once_flag(const once_flag&) = delete;
    once_flag& operator=(const once_flag&) = delete;

    template <class Initializer>
    void call(Initializer&& initializer) {
        if (done_.load(std::memory_order_acquire)) return;
        const std::lock_guard lock(mutex_);
        struct nesting {
            explicit nesting(unsigned& n) : n_(n) { ++n_; }
            ~nesting() { --n_; }
            unsigned& n_;
        } guard(nesting_);
        if (!done_.load(std::memory_order_relaxed) && nesting_ == 1) {
            initializer();
            done_.store(true, std::memory_order_release);
        }
    }

private:
    std::recursive_mutex mutex_;
    unsigned nesting_ = 0;  // guarded by mutex_
    std::atomic<bool> done_{false};
};

}  // namespace common::details
