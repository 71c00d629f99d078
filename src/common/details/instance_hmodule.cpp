/*
 * Loads a module lazily through a supplied loader and keeps it in a shared_ptr whose deleter calls
 * the supplied unloader once the last reference goes. get returns the cached module when there is
 * one and otherwise runs load through load_once_. mutex_ guards handle_ and the stored callables.
 */
#include "common/instance_hmodule.h"

#include "logger/cpplogger.h"

instance_hmodule::instance_hmodule(loader_type loader, unloader_type unloader)
    : loader_(std::move(loader)), unloader_(std::move(unloader)) {}

instance_hmodule::~instance_hmodule() = default;

HINSTANCE instance_hmodule::get() {
    ULVO_TRACE_SCOPE("instance_hmodule::get");
    // A null module leaves a handle_ that tests false, so each later get reaches load_once_ again
    // and can return null.
    if (const auto handle = current_handle()) return handle.get();
    load_once_.call([this] { load(); });
    return current_handle().get();
}

std::shared_ptr<void> instance_hmodule::current_handle() const {
    const std::lock_guard lock(mutex_);
    return handle_;
}

void instance_hmodule::load() {
    ULVO_TRACE_SCOPE("instance_hmodule::load");
    loader_type loader;
    unloader_type unloader;
    {
        const std::lock_guard lock(mutex_);
        loader = loader_;
        unloader = unloader_;
    }
    // The loader runs outside the lock, so readers of handle_ are not held up by a slow load.
    HINSTANCE module = loader();
    // The deleter runs in a destructor: a failing unloader is logged, never let out.
    std::shared_ptr<void> handle(module, [unloader = std::move(unloader)](HINSTANCE m) noexcept {
        if (m == nullptr || !unloader) return;
        try {
            unloader(m);
        } catch (...) {
            cpplogger::log_current_exception(cpplogger::log_level::error, L"Failed to unload a module");
        }
    });
    const std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
}
