// Per-thread scratch objects of the logging front end that stay safe to ask for after the thread's
// own destructors ran: statements of exit-time code (destructors of static objects, handlers run
// by exit()) still log after the main thread's thread-local objects are gone.
#pragma once

namespace cpplogger::details {

// The calling thread's T, or nullptr once the thread's thread-local objects have been destroyed
// (the caller then does without the cache).
template <class T>
T* thread_cached() noexcept {
    // Trivially destructible, so it stays readable after the thread's destructors ran.
    thread_local bool gone = false;
    struct holder {
        T value;
        ~holder() { gone = true; }
    };
    if (gone) return nullptr;
    thread_local holder cached;
    return &cached.value;
}

}  // namespace cpplogger::details
