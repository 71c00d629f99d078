// What the machine and the running program are: operating-system name, processor, memory, the
// objects loaded into the process and the program file. Read from /etc/os-release, uname, sysfs,
// /proc and the dynamic linker.
//
// A call that fails returns false (or an empty result) and leaves errno and the thread's Win32 last
// error set from the failing call. Nothing here logs or throws (except std::bad_alloc). All
// functions may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release); else uname's system name and release
// joined by a space; else empty.
std::string operating_system_name();
// The unquoted PRETTY_NAME of an os-release text; empty when the text has none.
std::string pretty_name_of_os_release(std::string_view text);

// uname's machine ("x86_64", "i686", "aarch64", ...); empty when uname fails.
std::string machine_architecture();

// Processors online, at least 1.
std::uint32_t logical_processor_count() noexcept;

// The first processor's highest clock rate in MHz: cpufreq's cpuinfo_max_freq, else "cpu MHz" of
// /proc/cpuinfo. False when neither is there.
bool processor_max_mhz(std::uint32_t& mhz);
// The "cpu MHz" of the first processor of a /proc/cpuinfo text, whole megahertz.
bool cpu_mhz_of_cpuinfo(std::string_view text, std::uint32_t& mhz);

// Installed memory in bytes (sysinfo's total RAM).
bool total_physical_memory(std::uint64_t& bytes) noexcept;

// The files of the objects mapped into the process, in the dynamic linker's order, the program
// file first; objects without a file (the vDSO) are left out.
bool loaded_modules(std::vector<std::string>& paths);

// True when `path` names the running program file itself (same device and inode). A path that
// cannot be examined fails with its errno.
bool is_running_executable(const std::string& path, bool& result) noexcept;

}  // namespace platform
