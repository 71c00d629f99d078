// Real servers for tests on 127.0.0.1: a free port, a check that something listens there, and a
// server program run in the foreground, stopped by its pid when its owner ends (also when a test
// fails). A port is free only until someone takes it: a server counts as started once its own
// process listens on its ports, and the owner may start it again on other ports when it did not.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// A port nobody listens on now (bound, then released).
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

inline bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whether process `pid` holds the socket that listens on 127.0.0.1:`port`, and not some other
// test's server that picked the same port.
inline bool listens_in(pid_t pid, std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::vector<std::string> sockets;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A") sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        for (const auto& socket : sockets) {
            if (target == socket) return true;
        }
    }
    return false;
}

// Runs `start` (which picks its own free ports) up to three times while the server it starts fails
// to take its ports.
template <class Start>
auto start_on_free_ports(const Start& start) -> decltype(start()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return start();
        } catch (const std::runtime_error&) {
            if (attempt == 3) throw;
        }
    }
}

// A program in the foreground, SIGTERM and reaped when the object ends.
class server_process {
public:
    server_process(const std::vector<std::string>& arguments, const std::vector<std::uint16_t>& ports) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + arguments[0]);
        }
        // Generous: a loaded machine takes seconds to start an interpreter.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const std::uint16_t port : ports) {
            while (!accepts_connections(port) || !listens_in(pid_, port)) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    throw std::runtime_error(arguments[0] + " ended at start");
                }
                if (std::chrono::steady_clock::now() > give_up) {
                    stop();
                    throw std::runtime_error(arguments[0] + " does not listen");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~server_process() { stop(); }
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace test_support
