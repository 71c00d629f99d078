// A module loaded lazily, exactly once per process, and kept until the holder is destroyed.
//
// The loader runs on the first get() under a load-once guard: a loader that returns a null
// handle is never called again (get() then keeps returning null), while a loader that throws
// leaves the guard clear, so the next get() tries again. A call from inside the loader on the
// same thread returns at once. The handle is released through the unloader when the object is
// destroyed; what the unloader throws then is logged at ERROR. Any thread may call get() at any
// time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/critical_section.h"
#include "common/dll_import.h"

class instance_hmodule {
public:
    using loader_type = std::function<HINSTANCE()>;
    using unloader_type = std::function<void(HINSTANCE)>;

    // `unloader` may be empty.
    instance_hmodule(loader_type loader, unloader_type unloader);
    instance_hmodule(const instance_hmodule&) = delete;
    instance_hmodule& operator=(const instance_hmodule&) = delete;
    ~instance_hmodule();

    // The handle, loading it first if no load has succeeded yet; null when the loader gave null.
    // Whatever the loader throws passes through.
    HINSTANCE get();

private:
    void load();

    std::shared_ptr<void> current_handle() const;

    sync_helpers::once_flag load_once_;
    mutable std::mutex mutex_;
    loader_type loader_;           // guarded by mutex_
    unloader_type unloader_;       // guarded by mutex_
    std::shared_ptr<void> handle_;  // guarded by mutex_; written once, inside the load-once guard
};
