#include "platform/syslog_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "error_lib/last_error.h"

namespace platform {
namespace {

constexpr int facility_user = 1;

bool fail(int error_number) {
    errno = error_number;
    win32::set_last_error_from_errno(error_number);
    return false;
}

unique_fd connect_datagram(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        fail(path.empty() ? ENOENT : ENAMETOOLONG);
        return {};
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        fail(errno);
        return {};
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error_number = errno;
        socket.reset();
        fail(error_number);
        return {};
    }
    return socket;
}

// "\xHH" for a byte below U+0080, "\uHHHH" for a character.
void append_escaped(std::string& out, unsigned value) {
    char text[12];
    std::snprintf(text, sizeof text, value < 0x80 ? "\\x%02X" : "\\u%04X", value);
    out += text;
}

// Quotes one insertion string. Escapes work on bytes for ASCII and on the few multi-byte
// sequences that some readers take for line ends (C1 controls, U+2028, U+2029); other bytes pass
// as they are.
void append_quoted(std::string& out, const std::string& text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0u;
        if (byte == '\\' || byte == '"') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            append_escaped(out, byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            append_escaped(out, next);  // U+0080..U+009F
            ++i;
        } else if (byte == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            append_escaped(out, third == 0xA8 ? 0x2028u : 0x2029u);
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
}

// "Mmm dd hh:mm:ss" in local time, as the traditional record header has it.
std::string header_time() {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return "Jan  1 00:00:00";
    char text[32];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace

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

std::string format_event_text(std::uint16_t event_type, std::uint16_t category, std::uint32_t message_id,
                              const std::vector<std::string>& strings) {
    char head[96];
    std::snprintf(head, sizeof head, "message_id=0x%08X event_type=%u category=%u strings=", message_id,
                  static_cast<unsigned>(event_type), static_cast<unsigned>(category));
    std::string text = head;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i != 0) text += ' ';
        append_quoted(text, strings[i]);
    }
    return text;
}

bool syslog_client::connect(const std::string& socket_path, const std::string& ident) {
    unique_fd socket = connect_datagram(socket_path);
    if (!socket) return false;
    socket_ = std::move(socket);
    socket_path_ = socket_path;
    ident_ = ident;
    return true;
}

bool syslog_client::report_event(std::uint16_t event_type, std::uint16_t category, std::uint32_t message_id,
                                 const std::vector<std::string>& strings) {
    if (!socket_) return fail(ENOTCONN);
    const int priority = facility_user * 8 + syslog_severity_of_event_type(event_type);
    char head[48];
    std::snprintf(head, sizeof head, "<%d>%s ", priority, header_time().c_str());
    std::string record = head;
    record.append(ident_).append("[").append(std::to_string(::getpid())).append("]: ");
    record.append(format_event_text(event_type, category, message_id, strings));
    return send_record(record);
}

bool syslog_client::send_record(const std::string& record) {
    for (int attempt = 0;; ++attempt) {
        if (::send(socket_.get(), record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size())) {
            return true;
        }
        const int error_number = errno;
        if (error_number == EINTR) continue;
        // The daemon went away and may be back at the same path (a restart): connect again once.
        const bool reconnectable = error_number == ECONNREFUSED || error_number == ENOTCONN;
        if (!reconnectable || attempt != 0) return fail(error_number);
        unique_fd socket = connect_datagram(socket_path_);
        if (!socket) return false;
        socket_ = std::move(socket);
    }
}

}  // namespace platform
