// A scope guard that runs its handler once: on run() or when the guard is destroyed, unless it was
// dismissed. A handler that throws is logged at FATAL and ends the process, so handlers catch and
// log their own failures.
#pragma once

#include <functional>

namespace common {

class on_exit {
public:
    explicit on_exit(std::function<void()> handler) noexcept : handler_(std::move(handler)) {}
    on_exit(on_exit&& other) noexcept : handler_(std::move(other.handler_)) { other.handler_ = nullptr; }
    on_exit(const on_exit&) = delete;
    on_exit& operator=(const on_exit&) = delete;
    on_exit& operator=(on_exit&&) = delete;
    ~on_exit() { run(); }

    // Runs the handler if there still is one; false when there was none.
    bool run() noexcept;
    // Drops the handler so that nothing runs later.
    void dismiss() noexcept { handler_ = nullptr; }

private:
    std::function<void()> handler_;
};

}  // namespace common
