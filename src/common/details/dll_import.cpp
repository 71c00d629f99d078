/*
 * Loads and frees shared libraries through the platform layer and resolves exported symbols.
 * load_library returns a shared module_holder whose deleter is release_module, so the library is
 * freed when the last copy is dropped. Failures to load or free are thrown as win32 exceptions
 * that carry the loader's message.
 */
#include "common/dll_import.h"

#include <iomanip>
#include <sstream>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/dynamic_library.h"

namespace common::dll {
namespace {

// The deleter of a module holder: a failure is logged, since it cannot leave a destructor.
void release_module(HINSTANCE module) noexcept {
    try {
        free_library(module);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::error, L"Failed to free a library");
    }
}

}  // namespace

function_resolving_exception::function_resolving_exception(const std::string& function_name)
    : std::runtime_error("Can't retrieve the address of exported function " + function_name) {}

module_ptr load_library(const std::wstring& path) {
    ULVO_TRACE_SCOPE("common::dll::load_library");
    // An empty path is refused before the loader is asked.
    if (path.empty()) throw std::invalid_argument("An invalid argument 'path' was passed to the function load_library");
    ULVO_LOG(trace) << L"Loading library: " << path;
    std::uint32_t error = 0;
    std::string message;
    // error and message are filled by the platform loader and are read only when the holder below
    // is not valid.
    HINSTANCE module = platform::load_library(string_conversion::wide_to_utf8(path), error, &message);
    auto holder = std::make_shared<module_holder>(module, release_module);
    if (!holder->is_valid()) {
        // The error number the loader reported becomes the exception's code, with the path and the
        // loader's text appended.
        ULVO_THROW(win32::exception(win32::make_error_code(static_cast<int>(error)), std::string("LoadLibrary")),
                   L"path: ", path, L" (dlopen: ", message, L")");
    }
    return holder;
}

void free_library(HINSTANCE module) {
    ULVO_TRACE_SCOPE("common::dll::free_library");
    if (module == nullptr) {
        ULVO_LOG(trace) << L"hmodule is nullptr";
        return;
    }
    std::string message;
    if (!platform::free_library(module, &message)) {
        std::wostringstream address;
        // The handle is printed as at least 8 upper-case hex digits, zero-padded: 0x1A2B appears
        // as 00001A2B.
        address << std::uppercase << std::hex << std::setw(8) << std::setfill(L'0')
                << reinterpret_cast<std::uintptr_t>(module);
        ULVO_THROW(win32::exception("FreeLibrary"), L"hmodule = ", address.str(), L" (dlclose: ", message, L")");
    }
}

namespace details {

void* get_proc_address(const module_ptr& module, const std::string& function_name) {
    ULVO_TRACE_SCOPE("common::dll::details::get_proc_address");
    // Returns the platform lookup's result unchecked; turning a failed lookup into an error is
    // left to the caller.
    return platform::find_symbol(module->get(), function_name.c_str());
}

// Takes the name of the calling function to put in the message.
void throw_invalid_function_name(const char* function) {
    throw std::invalid_argument(std::string("An invalid argument 'function_name' was passed to the function ") +
                                function);
}

}  // namespace details

}  // namespace common::dll
