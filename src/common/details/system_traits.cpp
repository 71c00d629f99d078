/*
 * Gathers basic facts about the machine: the operating system name, the CPU's platform, logical
 * processor count and top speed, and the physical memory size. Each getter asks the platform layer
 * and maps its raw answer, with fixed fallbacks for values that cannot be read.
 */
#include "common/system_traits.h"

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/system_info.h"

namespace system_traits {

std::wstring get_os_name() {
    ULVO_TRACE_SCOPE("system_traits::get_os_name");
    return details::collect_os_name();
}

cpu_info get_CPU() {
    ULVO_TRACE_SCOPE("system_traits::get_CPU");
    cpu_info info;
    info.platform = details::platform_of_machine(platform::machine_architecture());
    info.number_of_logical_processors = platform::logical_processor_count();
    info.max_speed_mhz = details::get_processor_speed_Mhz();
    return info;
}

std::uint64_t get_total_physical_memory_size() {
    ULVO_TRACE_SCOPE("system_traits::get_total_physical_memory_size");
    std::uint64_t total = 0;
    if (!platform::total_physical_memory(total)) {
        ULVO_THROW(win32::exception("GlobalMemoryStatusEx"), L"Could not get memory info");
    }
    ULVO_LOG(trace) << L"Total physical memory (in bytes): " << total;
    return total;
}

std::uint32_t get_ram_mb() {
    ULVO_TRACE_SCOPE("system_traits::get_ram_mb");
    try {
        // Shifting by 20 gives mebibytes: 8589934592 bytes becomes 8192; results below 2, and any
        // failure to read memory, are reported as 1.
        const auto mebibytes = static_cast<std::uint32_t>(get_total_physical_memory_size() >> 20);
        return mebibytes < 2 ? 1 : mebibytes;
    } catch (...) {
        return 1;
    }
}

namespace details {

std::wstring collect_os_name() {
    ULVO_TRACE_SCOPE("system_traits::details::collect_os_name");
    return string_conversion::utf8_to_wide_lenient(platform::operating_system_name());
}

std::uint32_t get_processor_speed_Mhz() {
    ULVO_TRACE_SCOPE("system_traits::details::get_processor_speed_Mhz");
    std::uint32_t mhz = 0;
    // When the platform cannot report a top speed, 999 is returned.
    return platform::processor_max_mhz(mhz) ? mhz : 999;
}

std::wstring platform_of_machine(const std::string& machine) {
    if (machine == "x86_64") return L"x64";
    // i386, i486, i586, i686
    if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' && machine.substr(2) == "86") {
        return L"x86";
    }
    return L"unknown cpu type";
}

}  // namespace details

}  // namespace system_traits
