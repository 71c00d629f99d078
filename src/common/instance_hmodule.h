// A module loaded lazily, exactly once per process, and kept until the holder is destroyed.
//
// The loader runs on the first get() under a load-once guard: a loader that returns a null
// handle is never called again (get() then keeps returning null), while a loader that throws
// leaves the guard clear, so the next get() tries again. A call from inside the loader on the
// same thread returns at once. The handle is released through the unloader when the object is
// destroyed. Any thread may call get() at any time.
#pragma once

#include <atomic>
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

    sync_helpers::once_flag load_once_;
    std::mutex functions_mutex_;
    loader_type loader_;      // guarded by functions_mutex_
    unloader_type unloader_;  // guarded by functions_mutex_
    // Written once inside the guard, read without a lock afterwards.
    std::atomic<std::shared_ptr<void>> handle_;
};
