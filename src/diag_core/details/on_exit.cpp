/*
 * run() gives the handler at most one call and turns any exception it throws into a fatal log and
 * std::terminate.
 */
#include "diag_core/on_exit.h"

#include <exception>

#include "logger/cpplogger.h"

namespace common {

bool on_exit::run() noexcept {
    std::function<void()> handler = std::move(handler_);
    // A moved-from std::function is left unspecified, so the member is cleared explicitly.
    handler_ = nullptr;
    if (!handler) return false;
    try {
        handler();
    } catch (const std::exception& e) {
        ULVO_LOG(fatal) << L"Fatal error in on_exit handler: " << e.what();
        std::terminate();
    } catch (...) {
        ULVO_LOG(fatal) << L"Unknown error in on_exit handler. Terminating...";
        std::terminate();
    }
    return true;
}

}  // namespace common
