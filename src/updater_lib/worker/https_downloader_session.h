// The HTTPS client session of the downloader: one session for one URL and one way of reaching the
// server, with the worker's TLS settings and certificate rule.
//
// The server certificate is verified by OpenSSL inside the handshake: a chain to the system's CA
// store or to the CAs of the `TrustedCaFile` setting, the URL's host name (or IPv4 address) in the
// certificate, TLS 1.2 or newer, no anonymous cipher suites. A refused certificate fails the
// handshake with the library's SSL exception ("certificate verify failed"); the reason
// ("self-signed certificate", "IP address mismatch", ...) is logged by the client handler, which
// never accepts a certificate, and, on a session with a socket publisher, ends the exception's
// text ("(the server certificate failed the check: <reason>)"), which is then the library's
// CertificateValidationException: the server answered, and its certificate was refused. Sessions are created and used on the download thread; the handler's
// first installation and the per-server TLS state are guarded for other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <Poco/Net/NetException.h>

#include "updater_lib/updater_parameters.h"

namespace Poco::Net {
class HTTPClientSession;
class HTTPSClientSession;
}  // namespace Poco::Net

namespace updater::details {

class socket_publisher;

// The file that `TrustedCaFile` names cannot be used: the worker account cannot open it, or it
// holds no certificate OpenSSL loads. The text names the setting, the file and the cause.
class trusted_ca_file_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A proxy answered the CONNECT with another status than 200: the library's HTTP exception with the
// text "Cannot establish proxy connection: <status> <standard reason phrase>" (the phrase of the
// status, not the proxy's own words), and the status itself.
class proxy_refusal : public Poco::Net::HTTPException {
public:
    explicit proxy_refusal(int status);
    int status() const noexcept { return status_; }
    // "403 Forbidden".
    const std::string& answer() const noexcept { return answer_; }
    Poco::Exception* clone() const override;
    void rethrow() const override;

private:
    int status_;
    std::string answer_;
};

// The session's time-out in seconds for connecting and for each wait for data:
// block_size / 4575, clamped to 30-60.
std::uint32_t session_timeout_seconds(std::uint32_t block_size);

// A new session for the host and port of `url` (an absolute https URL, UTF-8 in its wide form).
// The TLS context of a host and port is made once per process (and again when `TrustedCaFile`,
// SSL_CERT_FILE or SSL_CERT_DIR names other CAs); the system's CA directory is read lazily, one
// certificate as a chain needs it. The session offers the TLS session last kept for the host and
// port (keep_tls_session).
// Only mode 1 (custom proxy) of `variant` routes it through a proxy, with Basic credentials when
// `auth_required`. Connecting, the handshake and a proxy's CONNECT are bounded by the time-out.
// With a `publisher`, the socket is shown to it from before the connect to the end of the
// handshake, so the download's watcher (its deadline, a cancel) ends those steps as well.
// Reads `TrustedCaFile` from the registry; its failures, and the library's, pass through; a file
// it names that cannot be used fails with trusted_ca_file_error.
std::unique_ptr<Poco::Net::HTTPSClientSession> setup_https_session(const std::wstring& url,
                                                                   const std::uint32_t& block_size,
                                                                   const proxy_parameters& variant,
                                                                   socket_publisher* publisher = nullptr);

// Keeps the TLS session of a connected session that has received a response, so that the next
// session to the same host and port resumes it (see setup_https_session). Does nothing for a
// session that is not connected or a TLS session the server did not make resumable.
void keep_tls_session(Poco::Net::HTTPSClientSession& session) noexcept;

// The first session readies the library's TLS layer for the process; this undoes that at the end
// of the process, after the last session, and does nothing when no session was ever set up.
void release_tls() noexcept;

// 5370 "Non-secure HTTPS connection." unless the session is a secure one.
void check_https_session(const Poco::Net::HTTPClientSession& session);

}  // namespace updater::details
