/*
 * Lets a cancellation watcher wake a thread blocked on a download socket: the connecting thread
 * publishes a duplicate of the socket's descriptor, and abort, from another thread, shuts the
 * published one down. All state sits under one lock, and once aborted, each later publish shuts
 * its socket down and returns false. socket_publication publishes for its own lifetime and
 * withdraws when destroyed.
 */
#include "updater_lib/worker/https_downloader_socket_publisher.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketImpl.h>

#include "logger/cpplogger.h"
#include "platform/local_socket.h"

namespace updater::details {
namespace {

int descriptor_of(const Poco::Net::Socket& socket) {
    const Poco::Net::SocketImpl* impl = socket.impl();
    // -1 for a socket without an implementation, which publish treats as nothing to show.
    return impl == nullptr ? -1 : static_cast<int>(impl->sockfd());
}

// shutdown(2) wakes a thread blocked on the socket and leaves the descriptor to its owner. A socket
// that was never connected fails with ENOTCONN and is unusable all the same.
void shut_down(int fd) {
    if (!platform::shutdown_socket(fd, platform::shutdown_direction::both)) {
        ULVO_LOG(debug) << L"shutdown of socket " << fd << L" reported an error";
    }
}

}  // namespace

bool socket_publisher::publish(int fd) {
    const std::lock_guard guard(lock_);
    // A descriptor from an earlier connection is dropped first, so abort never shuts down a stale
    // one.
    published_.reset();
    if (aborted_) {
        if (fd >= 0) shut_down(fd);
        return false;
    }
    if (fd < 0) return true;
    // Shutdown acts on the socket behind both descriptors, so shutting the duplicate wakes the
    // thread reading the original.
    const int duplicate = platform::duplicate_descriptor(fd);
    if (duplicate < 0) {
        ULVO_LOG(warn) << L"Can't show socket " << fd << L" to the cancellation watcher";
        // Not fatal: the download goes on, only it cannot be woken by abort.
        return true;
    }
    published_.reset(duplicate);
    return true;
}

void socket_publisher::withdraw() {
    const std::lock_guard guard(lock_);
    published_.reset();
}

bool socket_publisher::abort() {
    const std::lock_guard guard(lock_);
    aborted_ = true;
    // Even with nothing to shut down, aborted_ stays set, so the next publish refuses its socket.
    if (!published_) return false;
    shut_down(published_.get());
    return true;
}

bool socket_publisher::aborted() const {
    const std::lock_guard guard(lock_);
    return aborted_;
}

socket_publication::socket_publication(socket_publisher& publisher, const Poco::Net::Socket& socket)
    : publisher_(publisher), published_(publisher.publish(descriptor_of(socket))) {}

socket_publication::socket_publication(socket_publisher& publisher, Poco::Net::HTTPClientSession& session)
    : socket_publication(publisher, session.socket()) {}

socket_publication::~socket_publication() { publisher_.withdraw(); }

}  // namespace updater::details
