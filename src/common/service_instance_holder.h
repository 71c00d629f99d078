// Process-wide holders of one service object, shared through std::shared_ptr.
//
// default_constructible_service_instance_holder<T> makes its T on the first get();
// non_default_constructible_service_instance_holder<T> holds what initialize_lifecycle's factory
// made until reset(). Both are meant to be static objects: they are constant-initialisable apart
// from the handler, and every member function may be called from any thread.
//
// get() on an empty holder calls the missing-instance handler (which normally throws the
// service's own error) and, should it return, throws std::runtime_error "Instance of the service
// is not initialized.". A caller keeps the returned pointer for the duration of its call.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "common/critical_section.h"
#include "common/guarded_shared_ptr.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

namespace common {

namespace details {
// Throws the holder's error for an empty instance after the handler had its turn.
[[noreturn]] void throw_instance_not_initialized(const std::function<void()>& handler);
}  // namespace details

template <class T>
class default_constructible_service_instance_holder {
public:
    explicit default_constructible_service_instance_holder(std::function<void()> missing_instance_handler = {})
        : handler_(std::move(missing_instance_handler)) {}
    default_constructible_service_instance_holder(const default_constructible_service_instance_holder&) = delete;
    default_constructible_service_instance_holder& operator=(const default_constructible_service_instance_holder&) =
        delete;

    // Creates the instance on the first call (once, even when several threads call first).
    std::shared_ptr<T> get() {
        flag_.call([this] { instance_.store(std::make_shared<T>()); });
        std::shared_ptr<T> instance = instance_.load();
        if (!instance) details::throw_instance_not_initialized(handler_);
        return instance;
    }

private:
    // Destroyed in reverse order: the handler, then the instance, then the once-flag.
    sync_helpers::once_flag flag_;
    guarded_shared_ptr<T> instance_;
    std::function<void()> handler_;
};

template <class T>
class non_default_constructible_service_instance_holder {
public:
    explicit non_default_constructible_service_instance_holder(std::function<void()> missing_instance_handler = {})
        : handler_(std::move(missing_instance_handler)) {}
    non_default_constructible_service_instance_holder(const non_default_constructible_service_instance_holder&) =
        delete;
    non_default_constructible_service_instance_holder& operator=(
        const non_default_constructible_service_instance_holder&) = delete;

    // Runs the factory at most once per successful run; a factory that throws leaves the holder
    // empty, and the next call tries again. A call from inside the factory does nothing.
    template <class Factory>
    void initialize_lifecycle(Factory&& factory) {
        static const std::string trace_name =
            "common::non_default_constructible_service_instance_holder<class " +
            common::details::demangled_type_name(typeid(T)) + ">::initialize_lifecycle";
        const cpplogger::scope_tracer tracer(trace_name, __FILE__, __LINE__);
        flag_.call([&] {
            std::shared_ptr<T> instance = factory();
            instance_.store(std::move(instance));
        });
    }

    std::shared_ptr<T> get() {
        std::shared_ptr<T> instance = instance_.load();
        if (!instance) details::throw_instance_not_initialized(handler_);
        return instance;
    }

    // Drops the holder's reference; the instance ends with the last caller that still holds one.
    void reset() { instance_.store(nullptr); }

private:
    sync_helpers::once_flag flag_;
    guarded_shared_ptr<T> instance_;
    std::function<void()> handler_;
};

}  // namespace common
