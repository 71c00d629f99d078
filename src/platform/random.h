// Secret random bytes from the kernel's generator, for names another process must not guess.
//
// Nothing here logs or throws. May run on any thread.
#pragma once

#include <cstddef>

namespace platform {

// Fills `size` bytes at `data` from the kernel's generator (getrandom, blocking only until it is
// seeded at boot). False with errno and the thread's last error set when it fails; `data` is then
// not to be used.
bool fill_random(void* data, std::size_t size) noexcept;

}  // namespace platform
