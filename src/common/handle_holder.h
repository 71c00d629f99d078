// Owners of handles and other closable values, and the table that validates object handles.
//
// A handle is a pointer-wide integer in one of two encodings:
//  - a descriptor handle (files, sockets, pipes, processes, find handles) is the descriptor
//    number itself, 0 < handle <= INT_MAX;
//  - an object handle (events, tokens: kinds that need more state than a descriptor) names a slot
//    of the process's handle table: handle = -2 - (generation << 32 | index). It is always below
//    -1. The table is the one validator of object handles: a handle whose slot is free, holds
//    another kind or holds a later generation (the slot was released and reused) is refused, so a
//    released handle can never reach freed memory or another object.
// The values 0 and all bits set (-1) are never a handle: descriptors 0-2 exist from program
// start, so no object ever gets 0.
//
// A holder is move-only and not safe for concurrent use of one object; several owners share one
// through std::shared_ptr. The table is safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

using handle_t = std::intptr_t;

inline constexpr std::uintptr_t all_bits_set = ~std::uintptr_t{0};
inline constexpr handle_t invalid_handle_value = -1;

// Owns one value of T (an integer or a pointer) with a deleter. The deleter is never called for a
// value whose bits equal InvalidA or InvalidB. An empty holder has the value 0 and no deleter.
template <class T, std::uintptr_t InvalidA, std::uintptr_t InvalidB>
class generic_handle_holder {
public:
    using value_type = T;
    using deleter_type = std::function<void(T)>;

    generic_handle_holder() noexcept : value_(from_bits(0)) {}
    generic_handle_holder(T value, deleter_type deleter) noexcept
        : value_(value), deleter_(std::move(deleter)) {}

    generic_handle_holder(generic_handle_holder&& other) noexcept
        : value_(std::exchange(other.value_, from_bits(0))), deleter_(std::move(other.deleter_)) {
        other.deleter_ = nullptr;
    }
    // Takes the source's value and deleter, then releases what this holder held with its own
    // deleter.
    generic_handle_holder& operator=(generic_handle_holder&& other) noexcept {
        if (this != &other) {
            generic_handle_holder old(std::move(*this));
            value_ = std::exchange(other.value_, from_bits(0));
            deleter_ = std::move(other.deleter_);
            other.deleter_ = nullptr;
        }
        return *this;
    }
    generic_handle_holder(const generic_handle_holder&) = delete;
    generic_handle_holder& operator=(const generic_handle_holder&) = delete;

    ~generic_handle_holder() { reset(); }

    T get() const noexcept { return value_; }
    bool is_valid() const noexcept { return !is_invalid_value(value_); }
    static bool is_invalid_value(T value) noexcept {
        return to_bits(value) == InvalidA || to_bits(value) == InvalidB;
    }

    // The release rule: a value that is neither invalid value goes to the deleter (if any); the
    // holder then reads InvalidA.
    void reset() noexcept {
        if (to_bits(value_) != InvalidA) {
            if (to_bits(value_) != InvalidB && deleter_) deleter_(value_);
            value_ = from_bits(InvalidA);
        }
    }
    // Gives the value up without calling the deleter; the holder is left empty.
    T detach() noexcept {
        deleter_ = nullptr;
        return std::exchange(value_, from_bits(0));
    }

private:
    static std::uintptr_t to_bits(T value) noexcept {
        if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<std::uintptr_t>(value);
        } else {
            return static_cast<std::uintptr_t>(value);
        }
    }
    static T from_bits(std::uintptr_t bits) noexcept {
        if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<T>(bits);
        } else {
            return static_cast<T>(bits);
        }
    }

    T value_;
    deleter_type deleter_;
};

// What an object handle names; a look-up must name the kind it expects.
enum class handle_kind : std::uint8_t { event = 1, token = 2 };

// True for a value in the object-handle encoding (it may still be unknown or released).
inline constexpr bool is_object_handle(handle_t handle) noexcept { return handle < -1; }

// Enters `object` (not null) into the table and returns its new object handle, valid until
// release_object_handle. Only std::bad_alloc is thrown.
handle_t register_object_handle(handle_kind kind, std::shared_ptr<void> object);
// The object a live handle of `kind` names, sharing its ownership, so it stays alive through the
// caller's use even if the handle is released meanwhile. For anything else (a descriptor, 0, -1,
// a released, reused or foreign handle, another kind) nullptr with the thread's last error 6.
std::shared_ptr<void> find_object_handle(handle_t handle, handle_kind kind) noexcept;
// Frees the handle's slot and gives its reference back to the caller (nullptr, with the last
// error 6, when the handle is not live). The object ends when the last reference goes.
std::shared_ptr<void> release_object_handle(handle_t handle, handle_kind kind) noexcept;

template <class T>
std::shared_ptr<T> find_object(handle_t handle, handle_kind kind) noexcept {
    return std::static_pointer_cast<T>(find_object_handle(handle, kind));
}

// Closes a descriptor. A descriptor that was not open (two owners of one number) logs "Failed to
// close handle. Handle XXXXXXXX. Terminating." at FATAL and ends the process; EINTR and EIO have
// released the descriptor and are logged at WARN, never retried.
void close_handle(handle_t handle) noexcept;

class handle_holder : public generic_handle_holder<handle_t, 0, all_bits_set> {
    using base = generic_handle_holder<handle_t, 0, all_bits_set>;

public:
    handle_holder() noexcept = default;
    // Owns `handle` with close_handle as its deleter.
    explicit handle_holder(handle_t handle) noexcept : base(handle, close_handle) {}
    handle_holder(handle_t handle, deleter_type deleter) noexcept : base(handle, std::move(deleter)) {}
    handle_holder(handle_holder&&) noexcept = default;
    handle_holder& operator=(handle_holder&&) noexcept = default;

    // The held value as a descriptor number; -1 for a value that cannot be one.
    int fd() const noexcept {
        const handle_t value = get();
        return value >= 0 && value <= 0x7FFFFFFF ? static_cast<int>(value) : -1;
    }
};
