// Single questions about the machine: the operating system's name, the processor and the memory.
// No state; every function may run on any thread. Only get_total_physical_memory_size throws; the
// others put a placeholder in place of an answer the system refuses.
#pragma once

#include <cstdint>
#include <string>

namespace system_traits {

struct cpu_info {
    std::wstring platform;  // "x64", "x86" or "unknown cpu type"
    std::uint32_t number_of_logical_processors = 0;
    std::uint32_t max_speed_mhz = 0;
};

// The system's descriptive name ("Debian GNU/Linux 12 (bookworm)"); empty when none is known.
std::wstring get_os_name();

cpu_info get_CPU();

// Bytes of installed memory; win32::exception "GlobalMemoryStatusEx" when the system refuses.
std::uint64_t get_total_physical_memory_size();
// Whole mebibytes of installed memory, at least 1 (also when the query fails).
std::uint32_t get_ram_mb();

namespace details {
std::wstring collect_os_name();
// The processor's highest clock rate; 999 when it cannot be read.
std::uint32_t get_processor_speed_Mhz();
// The platform text of a machine name as uname gives it.
std::wstring platform_of_machine(const std::string& machine);
}  // namespace details

}  // namespace system_traits
