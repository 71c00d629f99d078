// sync_helpers::critical_section, a re-entrant lock that refuses to be destroyed while held, and
// sync_helpers::once_flag, the once-only initialisation built on it.
//
// Both are safe to use from any thread and can be constant-initialised, so a static object is
// usable before dynamic initialisation of its translation unit runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace sync_helpers {

class critical_section {
public:
    critical_section() = default;
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    // A section still held by any thread, the destroying one included, is never destroyed: the
    // destructor logs "Attempt to delete a critical section while it was busy." at FATAL and
    // ends the process.
    ~critical_section();

    // Re-entrant: the owning thread may enter again and must leave as many times.
    void enter();
    // REQUIRES: the calling thread holds the section.
    void leave() noexcept;
    bool try_enter() noexcept;

    // BasicLockable, for std::lock_guard and std::unique_lock.
    void lock() { enter(); }
    void unlock() noexcept { leave(); }
    bool try_lock() noexcept { return try_enter(); }

    bool held_by_current_thread() const noexcept;

private:
    std::recursive_mutex mutex_;
    std::atomic<std::uint32_t> owner_{0};  // thread id of the holder, 0 when free
    std::uint32_t depth_ = 0;              // changed only by the holder
};

// The first call runs the initializer inside the flag's critical section; later calls return at
// once. A call made from inside the initializer on the same thread does nothing. An exception of
// the initializer reaches its caller and leaves the flag clear, so the next call tries again.
class once_flag {
public:
    once_flag() = default;
    once_flag(const once_flag&) = delete;
    once_flag& operator=(const once_flag&) = delete;

    template <class Initializer>
    void call(Initializer&& initializer) {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard<critical_section> lock(section_);
        nesting_guard nesting(nesting_);
        if (!done_.load(std::memory_order_relaxed) && nesting_ == 1) {
            initializer();
            done_.store(true, std::memory_order_release);
        }
    }

    bool done() const noexcept { return done_.load(std::memory_order_acquire); }

private:
    struct nesting_guard {
        explicit nesting_guard(unsigned& n) noexcept : n_(n) { ++n_; }
        ~nesting_guard() { --n_; }
        nesting_guard(const nesting_guard&) = delete;
        nesting_guard& operator=(const nesting_guard&) = delete;
        unsigned& n_;
    };

    critical_section section_;
    unsigned nesting_ = 0;  // guarded by section_
    std::atomic<bool> done_{false};
};

template <class Initializer>
void call_once(once_flag& flag, Initializer&& initializer) {
    flag.call(static_cast<Initializer&&>(initializer));
}

}  // namespace sync_helpers
