// Shared libraries loaded at run time: a shared, self-closing module holder, and exported
// functions resolved into callables that keep their library loaded.
//
// All functions may be called from any thread. A module holder is shared through std::shared_ptr;
// the last owner to let go (a resolved function included) frees the library.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/handle_holder.h"

// A loaded module: a shared library, or the message catalogue held by instance_hmodule.
using HINSTANCE = void*;

namespace common::dll {

using module_holder = generic_handle_holder<HINSTANCE, 0, all_bits_set>;
using module_ptr = std::shared_ptr<module_holder>;

// "Can't retrieve the address of exported function " + the name.
class function_resolving_exception : public std::runtime_error {
public:
    explicit function_resolving_exception(const std::string& function_name);
};

// Loads the library at `path`. std::invalid_argument for an empty path; win32::exception
// "LoadLibrary" when it cannot be loaded (126 missing file, 5 unreadable, 193 not a library).
module_ptr load_library(const std::wstring& path);

// Frees a module; a null handle is only logged. win32::exception "FreeLibrary" when the loader
// refuses. As the deleter of a module holder, a failure is logged instead: it cannot leave a
// destructor.
void free_library(HINSTANCE module);

namespace details {

// The export's address, or nullptr. REQUIRES: module holds a loaded library.
void* get_proc_address(const module_ptr& module, const std::string& function_name);
[[noreturn]] void throw_invalid_function_name(const char* function);

template <class Pointer>
struct function_proxy;

// Calls the export; its copy of the module holder keeps the library loaded while it lives.
template <class R, class... Args>
struct function_proxy<R (*)(Args...)> {
    R (*function)(Args...);
    module_ptr module;

    R operator()(Args... args) const { return function(static_cast<Args&&>(args)...); }
};

}  // namespace details

// The export `function_name` as a callable of `Signature`; empty when the module does not export
// it. std::invalid_argument for an empty name; function_resolving_exception for an empty holder.
template <class Signature>
std::function<Signature> try_resolve(const module_ptr& module, const std::string& function_name) {
    if (function_name.empty()) details::throw_invalid_function_name("try_resolve");
    if (!module || !module->is_valid()) throw function_resolving_exception(function_name);
    void* const address = details::get_proc_address(module, function_name);
    if (address == nullptr) return {};
    return details::function_proxy<Signature*>{reinterpret_cast<Signature*>(address), module};
}

// As try_resolve, but a missing export raises function_resolving_exception: never empty.
template <class Signature>
std::function<Signature> resolve(const module_ptr& module, const std::string& function_name) {
    if (function_name.empty()) details::throw_invalid_function_name("resolve");
    std::function<Signature> function = try_resolve<Signature>(module, function_name);
    if (!function) throw function_resolving_exception(function_name);
    return function;
}

}  // namespace common::dll
