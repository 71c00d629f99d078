// What the channel's tests share: a registry file whose RuntimeDir is the test's own directory, a
// server of the channel on its own thread, and raw socket peers that send, stall or close at any
// byte (written with plain POSIX calls, so they do not share the code under test).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_registry_settings.h"
#include "common/security.h"
#include "rpc_light/client_channel.h"
#include "rpc_light/details/pipe_channel_details.h"
#include "rpc_light/server_channel.h"
#include "support/temp_dir.h"

namespace channel_test {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline bytes frame_header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

inline bytes frame(const bytes& payload) {
    bytes result = frame_header(static_cast<std::uint32_t>(payload.size()));
    result.insert(result.end(), payload.begin(), payload.end());
    return result;
}

inline bytes pattern(std::size_t size, unsigned seed = 7) {
    bytes result(size);
    for (std::size_t i = 0; i < size; ++i) result[i] = static_cast<std::uint8_t>(i * seed + (i >> 8));
    return result;
}

// A registry file naming `runtime_dir` (and `admin_group`) under the client's and the service's key.
inline std::string registry_text(const std::string& runtime_dir, const std::string& admin_group = "ulvo-admin") {
    std::string values = "\"RuntimeDir\"=\"" + runtime_dir + "\"\n\"AdminGroup\"=\"" + admin_group + "\"\n";
    return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n" + values +
           "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n" + values;
}

// The runtime directory the registry names, made or taken as the service's start does, for a
// server of a test that has no start.
inline pipe_channel::socket_directory settings_directory() {
    const std::wstring path = product_registry_settings::get_runtime_dir();
    return {security::create_runtime_directory(path), path};
}

// Client times short enough for tests; the deadline stays generous.
inline pipe_channel::details::client_settings fast_client() {
    pipe_channel::details::client_settings settings;
    settings.open_retry_limit_ms = 5000;
    settings.open_retry_sleep_ms = 20;
    settings.busy_wait_limit_ms = 5000;
    settings.transact_timeout_ms = 10000;
    settings.interruption_slice_ms = 20;
    return settings;
}

class channel_fixture : public testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);
        write_registry("ulvo-admin");
        ::setenv("ULVO_REGISTRY", registry_path.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ULVO_REGISTRY"); }

    void write_registry(const std::string& admin_group) {
        test_support::write_bytes(registry_path, registry_text(runtime_dir, admin_group));
        ::chmod(registry_path.c_str(), 0644);
    }
    std::string socket_path(const std::string& name) const { return runtime_dir + "/" + name + ".sock"; }

    test_support::temp_dir dir;
    std::string registry_path = dir / "registry.reg";
    std::string runtime_dir = dir / "run";
};

enum class plan { users, administrators, none };

// The channel serving on its own thread, with the users' or the administrators' entries; ready
// once its socket exists. Stopped and joined when it goes.
class test_server {
public:
    test_server(const std::wstring& name, pipe_channel::message_handler handler,
                const pipe_channel::details::server_settings& settings = {}, plan access = plan::users)
        : channel_(name, 16, settings_directory(), settings) {
        thread_ = std::thread([this, handler = std::move(handler), access] {
            const auto run = [&](const security::access_list_attributes& attributes) {
                channel_.run_server_loop(&attributes, handler);
            };
            if (access == plan::users) security::process_sec_attributes_for_users_pipe(run);
            else if (access == plan::administrators) security::process_sec_attributes_for_internal_pipe(run);
            else channel_.run_server_loop(nullptr, handler);
        });
        pipe_channel::details::client_settings wait = fast_client();
        pipe_channel::details::wait_for_named_pipe(name, {}, wait);
    }
    ~test_server() { stop(); }
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    void stop() {
        channel_.stop_server_loop();
        if (thread_.joinable()) thread_.join();
    }
    pipe_channel::server_channel& channel() { return channel_; }

private:
    pipe_channel::server_channel channel_;
    std::thread thread_;
};

// A connected socket of the test's own.
class raw_client {
public:
    explicit raw_client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~raw_client() { close(); }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const bytes& data) {
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    void close_sending() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Everything until the server ends the stream (or resets it); false when it did not end
    // within `timeout`.
    bool read_to_end(bytes& received, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            received.insert(received.end(), buffer, buffer + n);
        }
    }

private:
    int fd_ = -1;
};

// A listening socket of the test's own at `path`, for scripted servers.
inline int raw_listener(const std::string& path, int backlog = 8) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one whole request frame from a connection (blocking); false when it does not come whole.
inline bool read_request(int fd, bytes& payload) {
    auto read_exact = [fd](std::uint8_t* data, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            const ssize_t r = ::recv(fd, data + done, n - done, 0);
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    };
    std::uint8_t header[4];
    if (!read_exact(header, 4)) return false;
    const std::uint32_t n = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    payload.resize(n);
    return read_exact(payload.data(), n);
}

}  // namespace channel_test
