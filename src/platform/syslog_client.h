// A client of the local syslog daemon: the event log of this system on Linux. Records go as
// datagrams to the daemon's socket (normally /dev/log), one record per event, in the traditional
// form "<PRI>Mmm dd hh:mm:ss ident[pid]: text" with facility user.
//
// The caller renders an event's text (readers see it as it stands: journalctl, /var/log/syslog);
// every control character in it (C0, DEL, C1, U+2028, U+2029) and every format character (the
// bidirectional ones, zero-width ones, tags) is escaped on the way out
// (string_conversion::append_escaped_controls), so no text can end the record early, forge
// another one, show itself reordered or hide a character. The event type sets the severity.
//
// Failures return false with errno and the thread's Win32 last error set (error_lib/last_error.h):
// 2 when there is no socket at the path, 5 when it may not be used. Nothing here logs or throws
// (but std::bad_alloc). One client must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

namespace platform {

class syslog_client {
public:
    syslog_client() = default;
    syslog_client(syslog_client&&) = default;
    syslog_client& operator=(syslog_client&&) = default;
    syslog_client(const syslog_client&) = delete;
    syslog_client& operator=(const syslog_client&) = delete;

    // Connects to the datagram socket at `socket_path`; records name themselves `ident`.
    bool connect(const std::string& socket_path, const std::string& ident);
    bool connected() const noexcept { return socket_.valid(); }

    // Sends the record of one event (its text in UTF-8) without blocking. A daemon that was
    // restarted since the connect is connected to again once. False when the record could not be
    // sent: also when it is larger than the socket takes, and with EAGAIN at once when the daemon
    // does not read and its queue is full.
    bool report_event(std::uint16_t event_type, std::string_view text);

    // Closes the connection; the client may connect again.
    void close() noexcept { socket_.reset(); }

private:
    bool send_record(const std::string& record);

    unique_fd socket_;
    std::string socket_path_;
    std::string ident_;
};

// The syslog severity of an event type: error and audit failure 3, warning 4, audit success 5,
// anything else 6 (informational).
int syslog_severity_of_event_type(std::uint16_t event_type) noexcept;

}  // namespace platform
