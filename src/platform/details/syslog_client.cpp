/*
 * Sends event-log records as datagrams to a syslog daemon's Unix socket. connect opens a connected
 * datagram socket and keeps its path and the ident. report_event builds a traditional record,
 * "<priority>Mmm dd hh:mm:ss ident[pid]: text", and send_record sends it without blocking,
 * connecting again once to the stored path when the daemon refused it or was gone. Every failure
 * sets errno and the thread's Win32 last error from the same number.
 */
#include "platform/syslog_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diag_core/string_conversion.h"
#include "error_lib/last_error.h"

namespace platform {
namespace {

constexpr int facility_user = 1;

// Returns false so that callers can write `return fail(...)`, with errno and the last error both
// set to `error_number`.
bool fail(int error_number) {
    errno = error_number;
    win32::set_last_error_from_errno(error_number);
    return false;
}

// An empty path fails with ENOENT. A path that leaves no room for its terminating NUL in sun_path
// fails with ENAMETOOLONG. On any failure an empty descriptor comes back with the error already
// set.
unique_fd connect_datagram(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        fail(path.empty() ? ENOENT : ENAMETOOLONG);
        return {};
    }
    // Copies size + 1 bytes so the terminating NUL is included; the length check above guarantees
    // it fits.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        fail(errno);
        return {};
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before the reset, because closing the socket may change it.
        const int error_number = errno;
        socket.reset();
        fail(error_number);
        return {};
    }
    return socket;
}

// "Mmm dd hh:mm:ss" in local time, as the traditional record header has it.
std::string header_time() {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // When local time cannot be had, a fixed time keeps the header in its usual shape.
    if (::localtime_r(&now, &local) == nullptr) return "Jan  1 00:00:00";
    char text[32];
    // %2d pads the day with a space (5 becomes " 5"), as the traditional header has it; the % 12
    // keeps the month index inside the table.
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace

// Maps event types to syslog severities. Types 1 and 16 give 3 (error), 2 gives 4 (warning), 8
// gives 5 (notice), and any other type gives 6 (informational).
int syslog_severity_of_event_type(std::uint16_t event_type) noexcept {
    switch (event_type) {
        case 1:   // error
        case 16:  // audit failure
            return 3;
        case 2:  // warning
            return 4;
        case 8:  // audit success
            return 5;
        default:
            return 6;
    }
}

// The socket, path and ident are replaced only once the new connection succeeds; after a failure
// the earlier connection, if any, stays in use.
bool syslog_client::connect(const std::string& socket_path, const std::string& ident) {
    unique_fd socket = connect_datagram(socket_path);
    if (!socket) return false;
    socket_ = std::move(socket);
    socket_path_ = socket_path;
    ident_ = ident;
    return true;
}

bool syslog_client::report_event(std::uint16_t event_type, std::string_view text) {
    if (!socket_) return fail(ENOTCONN);
    // The priority is facility × 8 + severity. A warning (type 2) gives 1 × 8 + 4 = 12, so the
    // record starts "<12>".
    const int priority = facility_user * 8 + syslog_severity_of_event_type(event_type);
    char head[48];
    std::snprintf(head, sizeof head, "<%d>%s ", priority, header_time().c_str());
    std::string record = head;
    record.append(ident_).append("[").append(std::to_string(::getpid())).append("]: ");
    string_conversion::append_escaped_controls(record, text, false);
    return send_record(record);
}

// Success needs the whole record to go out as one datagram. Every other error, EAGAIN on a full
// queue included, fails at once.
bool syslog_client::send_record(const std::string& record) {
    for (int attempt = 0;; ++attempt) {
        // A daemon that stops reading fills the socket's queue; waiting for it would stall every
        // audit item behind this one for ever.
        if (::send(socket_.get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(record.size())) {
            return true;
        }
        const int error_number = errno;
        if (error_number == EINTR) continue;
        // The daemon went away and may be back at the same path (a restart): connect again once.
        const bool reconnectable = error_number == ECONNREFUSED || error_number == ENOTCONN;
        // `attempt` grows on every pass, including passes after EINTR, so a reconnection happens
        // only when the first pass fails.
        if (!reconnectable || attempt != 0) return fail(error_number);
        unique_fd socket = connect_datagram(socket_path_);
        // connect_datagram has already set errno and the last error.
        if (!socket) return false;
        socket_ = std::move(socket);
    }
}

}  // namespace platform
