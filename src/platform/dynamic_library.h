// Shared libraries loaded at run time (dlopen), for the wrappers of `common`.
//
// Failures come back as Win32 numbers, also stored as the thread's last error
// (error_lib/last_error.h): 126 when the file does not exist, 5 when it cannot be read, 193 when it
// exists but is not a library that loads here. `message` (when given) gets the loader's own text.
// Nothing here logs or throws. Safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The library's handle, or nullptr on failure. Symbols are bound at load time and kept local.
void* load_library(const std::string& path, std::uint32_t& error, std::string* message = nullptr);
// The address of an exported symbol, or nullptr when the library does not export it.
void* find_symbol(void* library, const char* name) noexcept;
// True when the library was released; false (last error 6) for a handle the loader rejects.
bool free_library(void* library, std::string* message = nullptr);

}  // namespace platform
