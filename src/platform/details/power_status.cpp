/*
 * Decides whether the machine runs on battery from the power supplies listed under a sysfs-style
 * directory. Each entry's type decides whether its status or its online attribute is read. The
 * source is battery only when some battery or UPS is discharging and no mains, USB or wireless
 * supply is online. Otherwise, and when the directory does not exist, it is AC.
 */
#include "platform/power_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {
namespace {

// The first line of a small sysfs attribute; empty when it cannot be read.
std::string read_attribute(int directory_fd, const std::string& relative) {
    // O_NONBLOCK keeps the open from waiting. Only the first 64 bytes are read, which is enough
    // for the short values compared below.
    const int fd = ::openat(directory_fd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
    return text;
}

}  // namespace

bool query_power_source(const std::string& supply_root, power_source& source) noexcept {
    // Set before anything can fail, so the source is AC on every return that does not find a
    // discharging battery.
    source = power_source::ac;
    try {
        const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(supply_root.c_str()), ::closedir);
        // A missing directory means no power supplies to read and counts as success on AC; any
        // other opendir failure returns false with errno set.
        if (!directory) return errno == ENOENT;
        bool discharging = false;
        bool external_online = false;
        const int directory_fd = ::dirfd(directory.get());
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string type = read_attribute(directory_fd, name + "/type");
            if (type == "Battery" || type == "UPS") {
                discharging = discharging || read_attribute(directory_fd, name + "/status") == "Discharging";
            } else if (type == "Mains" || type == "USB" || type == "Wireless") {
                external_online = external_online || read_attribute(directory_fd, name + "/online") == "1";
            }
        }
        if (discharging && !external_online) source = power_source::battery;
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace platform
