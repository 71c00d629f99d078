/*
 * Loads shared libraries with dlopen, resolves symbols and unloads libraries. Failures become
 * Win32-style codes that are also stored as the last error. load_library binds all symbols at once
 * and keeps them local to the library. When loading fails, classify_failure inspects the file
 * itself to choose between not-found, access-denied and bad-format.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"

namespace platform {
namespace {

std::uint32_t fail(std::uint32_t code) {
    win32::set_last_error(code);
    return code;
}

// dlopen reports failures only as text; the file itself tells the cases a caller may test apart.
std::uint32_t classify_failure(const std::string& path, const char* text) {
    if (path.find('/') == std::string::npos) {
        // Searched for on the library path: only the loader knows where it looked.
        const std::string message = text != nullptr ? text : "";
        // Only the loader's message tells a missing library apart here. Any other message is
        // reported as a bad format.
        return message.find("No such file") != std::string::npos ? win32::error_mod_not_found
                                                                 : win32::error_bad_exe_format;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOENT or ENOTDIR means not found. Any other stat error, such as EACCES on a parent
        // directory, is reported as access denied.
        return errno == ENOENT || errno == ENOTDIR ? win32::error_mod_not_found : win32::error_access_denied;
    }
    if (::access(path.c_str(), R_OK) != 0) return win32::error_access_denied;
    // The file exists and is readable, so dlopen must have rejected its contents.
    return win32::error_bad_exe_format;
}

}  // namespace

void* load_library(const std::string& path, std::uint32_t& error, std::string* message) {
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
        error = 0;
        return library;
    }
    const char* text = ::dlerror();
    if (message != nullptr) *message = text != nullptr ? text : "";
    error = fail(classify_failure(path, text));
    return nullptr;
}

void* find_symbol(void* library, const char* name) noexcept {
    (void)::dlerror();
    return ::dlsym(library, name);
}

bool free_library(void* library, std::string* message) {
    if (::dlclose(library) == 0) return true;
    const char* text = ::dlerror();
    if (message != nullptr) *message = text != nullptr ? text : "";
    fail(6);
    return false;
}

}  // namespace platform
