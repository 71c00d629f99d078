/*
 * Gathers facts about the host: the operating system's name, the architecture, the online
 * processor count, the highest CPU clock, the total memory, the loaded shared objects, and whether
 * a path is the running program. Small text files from /etc, /proc and sysfs are read whole, then
 * scanned line by line with find_line and trim. When the preferred source fails, a fallback source
 * is tried. Failures set the Win32 last error from errno.
 */
#include "platform/system_info.h"

#include <link.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "error_lib/last_error.h"
#include "platform/accounts.h"
#include "platform/descriptor.h"
#include "platform/files.h"

namespace platform {
namespace {

// Takes errno as the failing call left it.
bool fail() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

// A small text file whole (/proc and sysfs files report size 0, so read to the end).
bool read_text(const char* path, std::string& text) {
    // A short read is taken as the end of the file. Reading also stops once more than 1 MiB is
    // held. A 5000-byte file takes a read of 4096 bytes and then one of 904, and stops.
    const unique_fd fd = open_file(path, open_mode::read_only);
    if (!fd) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        std::size_t done = 0;
        if (!read_fully(fd.get(), buffer, sizeof buffer, done)) return false;
        text.append(buffer, done);
        if (done < sizeof buffer || text.size() > (1u << 20)) return true;
    }
}

// Strips only spaces, tabs and carriage returns. Lines are already split on '\n', and '\r' covers
// CRLF text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Calls `line` for each line of `text` until it returns true.
template <class F>
bool find_line(std::string_view text, F line) {
    // A last line without '\n' is still passed on, since substr(0, npos) is the rest. An empty
    // text calls nothing, and a trailing newline adds no empty call.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (line(text.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

// Leading decimal digits as a whole number; false when there are none or it overflows 32 bits.
bool leading_number(std::string_view text, std::uint64_t& value) {
    // Digits stop at the first other character, so "2400.000" gives 2400. The cap of 0xFFFFFFFF ×
    // 1000 keeps value × 10 far from 64-bit overflow and lets through kilohertz figures whose
    // megahertz value fits in 32 bits; the callers check tighter bounds.
    value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        if (value > 0xFFFFFFFFull * 1000) return false;
    }
    return i > 0;
}

}  // namespace

// The first PRETTY_NAME line wins; without one the result is empty. Quotes are removed only when
// both ends carry the same quote, and otherwise the value is kept as written. For example,
// PRETTY_NAME="A \"B\"" gives A "B", while single quotes keep backslashes.
std::string pretty_name_of_os_release(std::string_view text) {
    std::string name;
    find_line(text, [&](std::string_view line) {
        line = trim(line);
        constexpr std::string_view key = "PRETTY_NAME=";
        if (line.substr(0, key.size()) != key) return false;
        std::string_view value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            // Inside double quotes a backslash escapes the next character (shell rules).
            for (std::size_t i = 0; i < value.size(); ++i) {
                // A backslash that ends the value has nothing to escape and is kept.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                name.push_back(value[i]);
            }
        } else {
            name.assign(value);
        }
        return true;
    });
    return name;
}

std::string operating_system_name() {
    // The first file that yields a non-empty name wins. Without one, the name falls back to
    // uname's "sysname release".
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string text;
        if (read_text(path, text)) {
            std::string name = pretty_name_of_os_release(text);
            if (!name.empty()) return name;
        }
    }
    struct utsname names {};
    if (::uname(&names) != 0) {
        fail();
        return {};
    }
    return std::string(names.sysname) + " " + names.release;
}

std::string machine_architecture() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        fail();
        return {};
    }
    return names.machine;
}

std::uint32_t logical_processor_count() noexcept {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; 1 is reported then, so the count is never 0.
    return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

// Takes the first "cpu MHz" line whose value starts with digits, dropping the fraction: "cpu MHz :
// 2893.204" gives 2893. A line without digits is skipped and the search goes on.
bool cpu_mhz_of_cpuinfo(std::string_view text, std::uint32_t& mhz) {
    return find_line(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "cpu MHz") return false;
        std::uint64_t value = 0;
        if (!leading_number(trim(line.substr(colon + 1)), value) || value > 0xFFFFFFFFull) return false;
        mhz = static_cast<std::uint32_t>(value);
        return true;
    });
}

bool processor_max_mhz(std::uint32_t& mhz) {
    std::string text;
    std::uint64_t khz = 0;
    // The sysfs value is in kHz: 3600000 gives 3600 MHz. Values under 1000 kHz would round to 0
    // MHz, so they fall through to /proc/cpuinfo.
    if (read_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", text) &&
        leading_number(trim(text), khz) && khz >= 1000) {
        mhz = static_cast<std::uint32_t>(khz / 1000);
        return true;
    }
    if (read_text("/proc/cpuinfo", text) && cpu_mhz_of_cpuinfo(text, mhz)) return true;
    // When both sources fail, the error is always ENOENT, whatever the reads reported.
    win32::set_last_error_from_errno(ENOENT);
    errno = ENOENT;
    return false;
}

bool total_physical_memory(std::uint64_t& bytes) noexcept {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return fail();
    // totalram counts units of mem_unit bytes; a mem_unit of 0 is taken as 1.
    bytes = static_cast<std::uint64_t>(info.totalram) * (info.mem_unit == 0 ? 1 : info.mem_unit);
    return true;
}

bool loaded_modules(std::vector<std::string>& paths) {
    std::string program;
    if (!current_executable_path(program)) return false;
    std::vector<std::string> found{program};
    // The program itself is reported with an empty name; objects without a file (the vDSO) have a
    // name that is no path.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            }
            return 0;
        },
        &found);
    paths = std::move(found);
    return true;
}

bool is_running_executable(const std::string& path, bool& result) noexcept {
    struct stat own {};
    struct stat other {};
    // Comparing device and inode makes any path to the same file count, a hard link or a symbolic
    // link included, since stat follows links.
    if (::stat("/proc/self/exe", &own) != 0 || ::stat(path.c_str(), &other) != 0) return fail();
    result = own.st_dev == other.st_dev && own.st_ino == other.st_ino;
    return true;
}

}  // namespace platform
