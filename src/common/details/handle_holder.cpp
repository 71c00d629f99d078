/*
 * Closes native descriptors and keeps one process-wide table that maps negative handle values to
 * shared objects of a given kind. register_object_handle stores an object in a reused slot and
 * encodes the slot index and its generation into the handle. find_object_handle and
 * release_object_handle decode that handle under the table's mutex and match slot, generation and
 * kind, so a stale or mistyped handle yields null and sets the invalid-handle last error.
 * close_handle treats only the values 0 to 0x7FFFFFFF as descriptors.
 */
#include "common/handle_holder.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/descriptor.h"

void close_handle(handle_t handle) noexcept {
    // Any other value, an encoded object handle included, counts as not open: it is logged as
    // fatal and the process ends below.
    const bool is_descriptor = handle >= 0 && handle <= 0x7FFFFFFF;
    const platform::close_result result =
        is_descriptor ? platform::close_descriptor(static_cast<int>(handle)) : platform::close_result::not_open;
    if (result == platform::close_result::closed) return;
    // errno is read at once, before the logger runs and can change it.
    const int error_number = errno;
    // The function is noexcept, so a throwing logger is swallowed here; only the not-open case
    // then terminates, and only after its message.
    try {
        if (result == platform::close_result::not_open) {
            char text[80];
            platform::format_close_failure(handle, text);
            ULVO_LOG(fatal) << static_cast<const char*>(text);
        } else {
            // Linux has released the descriptor already; closing again could hit another thread's
            // new object under the same number.
            char text[96];
            std::snprintf(text, sizeof text, "Closing handle %08llX reported errno %d; the descriptor is released.",
                          static_cast<unsigned long long>(handle), error_number);
            ULVO_LOG(warn) << static_cast<const char*>(text);
        }
    } catch (...) {
    }
    if (result == platform::close_result::not_open) std::terminate();
}

namespace {

// A slot whose object is empty is free and its index sits in free_. Generation counts how often
// the slot was handed out, so handles to its earlier occupants no longer match.
struct slot {
    std::uint32_t generation = 0;
    handle_kind kind{};
    std::shared_ptr<void> object;  // empty while the slot is free
};

// Slots are reused, each time under a new generation, so the table stays as large as the most
// objects alive at once.
class handle_table {
public:
    handle_t add(handle_kind kind, std::shared_ptr<void> object) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::uint32_t index;
        if (free_.empty()) {
            index = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
            free_.reserve(slots_.size());
        } else {
            index = free_.back();
            free_.pop_back();
        }
        slot& s = slots_[index];
        // Generations stay below 2^31 so the encoded value keeps its sign.
        s.generation = (s.generation + 1) & 0x7FFFFFFF;
        s.kind = kind;
        s.object = std::move(object);
        // For example, index 0 at generation 1 encodes as -2 - 2^32. live_slot computes -2 -
        // handle to get 2^32 back, with low word 0 (index) and high word 1 (generation).
        return encode(index, s.generation);
    }

    std::shared_ptr<void> find(handle_t handle, handle_kind kind) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (slot* s = live_slot(handle, kind)) return s->object;
        return nullptr;
    }

    std::shared_ptr<void> remove(handle_t handle, handle_kind kind) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        slot* s = live_slot(handle, kind);
        if (s == nullptr) return nullptr;
        // The object leaves the table under the lock but is returned, so its last reference, and
        // with it the object's destructor, can drop in the caller after the mutex is released.
        std::shared_ptr<void> object = std::move(s->object);
        s->object.reset();
        // Never allocates: room for every slot was reserved as slots were added.
        free_.push_back(static_cast<std::uint32_t>(s - slots_.data()));
        return object;
    }

private:
    static handle_t encode(std::uint32_t index, std::uint32_t generation) noexcept {
        // Subtracting from -2 keeps the result apart from descriptors and from -1: index 0 at
        // generation 0 gives -2.
        return -2 - static_cast<handle_t>((static_cast<std::uint64_t>(generation) << 32) | index);
    }

    slot* live_slot(handle_t handle, handle_kind kind) noexcept {
        if (!is_object_handle(handle)) return nullptr;
        const auto encoded = static_cast<std::uint64_t>(-2 - handle);
        const auto index = static_cast<std::uint32_t>(encoded);
        const auto generation = static_cast<std::uint32_t>(encoded >> 32);
        if (index >= slots_.size()) return nullptr;
        slot& s = slots_[index];
        // Null for a free slot, for a slot reused since (its generation differs) and for an object
        // of another kind.
        if (!s.object || s.generation != generation || s.kind != kind) return nullptr;
        return &s;
    }

    std::mutex mutex_;
    std::vector<slot> slots_;
    std::vector<std::uint32_t> free_;
};

handle_table& table() {
    // Never destroyed: holders in static objects may release their handles during exit.
    static handle_table* const instance = new handle_table;
    return *instance;
}

}  // namespace

handle_t register_object_handle(handle_kind kind, std::shared_ptr<void> object) {
    return table().add(kind, std::move(object));
}

std::shared_ptr<void> find_object_handle(handle_t handle, handle_kind kind) noexcept {
    std::shared_ptr<void> object = table().find(handle, kind);
    // Null on a miss; callers read the last error for the cause.
    if (!object) win32::set_last_error(win32::error_invalid_handle);
    return object;
}

std::shared_ptr<void> release_object_handle(handle_t handle, handle_kind kind) noexcept {
    std::shared_ptr<void> object = table().remove(handle, kind);
    if (!object) win32::set_last_error(win32::error_invalid_handle);
    return object;
}
