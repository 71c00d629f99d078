// A Unix datagram socket that a test binds in its temporary directory and reads, in place of the
// system log's socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

class datagram_listener {
public:
    explicit datagram_listener(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("cannot make a socket");
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind " + path_);
        }
    }
    ~datagram_listener() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    datagram_listener(const datagram_listener&) = delete;
    datagram_listener& operator=(const datagram_listener&) = delete;

    // The next datagram, or nullopt when none comes within `timeout_ms`.
    std::optional<std::string> receive(int timeout_ms = 10000) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        std::string buffer(1 << 20, '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    // Every datagram waiting now.
    std::vector<std::string> drain() const {
        std::vector<std::string> all;
        while (auto next = receive(0)) all.push_back(*next);
        return all;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace test_support
