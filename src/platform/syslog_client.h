// A client of the local syslog daemon: the event log of this system on Linux. Records go as
// datagrams to the daemon's socket (normally /dev/log), one record per event, in the traditional
// form "<PRI>Mmm dd hh:mm:ss ident[pid]: text" with facility user.
//
// An event's text carries its message id, event type, category and insertion strings:
//   message_id=0x4202012C event_type=4 category=1 strings="first" "second"
// Each insertion string is quoted; a backslash, a quote and every control character (C0, DEL,
// C1, U+2028, U+2029) are escaped, so no string can end the record early or forge another one.
//
// Failures return false with errno and the thread's Win32 last error set (error_lib/last_error.h):
// 2 when there is no socket at the path, 5 when it may not be used. Nothing here logs or throws
// (but std::bad_alloc). One client must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

    // Sends the record of one event (strings in UTF-8) without blocking. A daemon that was
    // restarted since the connect is connected to again once. False when the record could not be
    // sent: also when it is larger than the socket takes, and with EAGAIN at once when the daemon
    // does not read and its queue is full.
    bool report_event(std::uint16_t event_type, std::uint16_t category, std::uint32_t message_id,
                      const std::vector<std::string>& strings);

    // Closes the connection; the client may connect again.
    void close() noexcept { socket_.reset(); }

private:
    bool send_record(const std::string& record);

    unique_fd socket_;
    std::string socket_path_;
    std::string ident_;
};

// The text of an event's record, after the header (see above).
std::string format_event_text(std::uint16_t event_type, std::uint16_t category, std::uint32_t message_id,
                              const std::vector<std::string>& strings);

// The syslog severity of an event type: error and audit failure 3, warning 4, audit success 5,
// anything else 6 (informational).
int syslog_severity_of_event_type(std::uint16_t event_type) noexcept;

}  // namespace platform
