// The socket of the download's current network step, shown to the cancellation watcher so that it
// can end a blocked connect, handshake or read from its own thread.
//
// The watcher ends a step with shutdown(2) and nothing else. What it shuts down is a duplicate of
// the socket's descriptor, made at publication and closed at withdrawal under the same small lock:
// shutdown reaches the very socket the download thread reads (a socket is shut down for every
// descriptor of it), and the number cannot be reused by another open while the library closes its
// own descriptor, as it does on a failed send or receive before the publication ends. The download
// thread publishes a socket once it knows its descriptor (a session's only after its request was
// sent, since the library connects, shakes hands and tunnels through a proxy inside that call).
//
// abort() is sticky: once called, every later publication is shut down at once and refused, so a
// step that starts after the watcher fired ends as soon as it can be ended. One publisher serves
// one download (one file through one proxy variant). Safe on any thread.
#pragma once

#include <mutex>

#include "platform/descriptor.h"

namespace Poco::Net {
class HTTPClientSession;
class Socket;
}  // namespace Poco::Net

namespace updater::details {

class socket_publisher {
public:
    socket_publisher() = default;
    socket_publisher(const socket_publisher&) = delete;
    socket_publisher& operator=(const socket_publisher&) = delete;

    // Shows a duplicate of `fd` to abort(). After an abort the socket is shut down at once and false
    // comes back: the caller's step is over. A socket published already is withdrawn first. A
    // duplicate that cannot be made leaves the step unpublished (logged): it ends by its time-out.
    bool publish(int fd);
    // Nothing is shown any more and the duplicate is closed; when this returns, no shutdown is
    // under way.
    void withdraw();
    // Shuts the published socket down (true when there was one) and shuts down every later one.
    bool abort();
    bool aborted() const;

private:
    mutable std::mutex lock_;
    platform::unique_fd published_;
    bool aborted_ = false;
};

// Publishes a socket for its own lifetime; declared after the socket or session it shows, so it
// is withdrawn first.
class socket_publication {
public:
    // The socket's descriptor as it is now.
    socket_publication(socket_publisher& publisher, const Poco::Net::Socket& socket);
    // The session's connected socket (after sendRequest returned).
    socket_publication(socket_publisher& publisher, Poco::Net::HTTPClientSession& session);
    ~socket_publication();
    socket_publication(const socket_publication&) = delete;
    socket_publication& operator=(const socket_publication&) = delete;

    // False when the publisher was aborted: the socket is shut down already.
    bool published() const noexcept { return published_; }

private:
    socket_publisher& publisher_;
    bool published_;
};

}  // namespace updater::details
