// One 32-bit context value per thread id, process-wide: a pipe server registers the calling
// client's process id for the thread that serves the request, and code deep inside the call asks
// for the context of its own thread.
//
// Thread ids are the kernel's ids (gettid), as the logger shows them. Safe from any thread;
// lookups share the table's lock, set and delete take it exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace context_manager {

// Application error 5083 when the thread already has a context; the first one stays.
void set_context(std::uint32_t thread_id, std::uint32_t context);
// Application error 5084 when the thread has none.
void delete_context(std::uint32_t thread_id);
// The calling thread's context, or `default_context` when it has none.
std::uint32_t current_or_default_context(std::uint32_t default_context);

namespace details {

class manager {
public:
    manager();
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    void set_context(const std::pair<std::uint32_t, std::uint32_t>& thread_and_context);
    void delete_context(std::uint32_t thread_id);
    std::uint32_t current_or_default_context(std::uint32_t default_context) const;

private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::uint32_t, std::uint32_t> contexts_;
};

}  // namespace details
}  // namespace context_manager
