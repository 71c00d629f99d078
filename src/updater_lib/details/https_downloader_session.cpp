/*
 * Builds Poco HTTPS client sessions for downloads. make_context creates a TLS client context with
 * TLS 1.2 as the minimum, the default CAs plus an optional configured CA file, and the URL's host
 * set as the name or address the certificate must match. install_certificate_handler registers the
 * logging handler with the SSL manager once per process, using the first context it is given.
 * setup_https_session sets the host, the port, a timeout derived from the block size and any
 * custom proxy. When a publisher is given, the session's connect is replaced so that the socket is
 * published before connecting and any proxy tunnel is made here.
 */
#include "updater_lib/details/https_downloader_session.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <Poco/Net/Context.h>
#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <mutex>

#include "common/product_registry_settings.h"
#include "common/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updater_lib/details/application_error.h"
#include "updater_lib/details/https_downloader_socket_publisher.h"

namespace updater::details {
namespace {

// These constants feed session_timeout_seconds. The block size divided by bytes_per_timeout_second
// is clamped into the range shortest_timeout to longest_timeout, in seconds.
constexpr std::uint32_t bytes_per_timeout_second = 4575;
constexpr std::uint32_t shortest_timeout = 30;
constexpr std::uint32_t longest_timeout = 60;
constexpr int verification_depth = 9;
// Anonymous suites send no certificate, so nothing would be verified.
constexpr const char* cipher_list = "HIGH:!aNULL:!eNULL:!MD5:!RC4";

// The client side's one handler: OpenSSL has refused the certificate already; this only says why.
class certificate_handler : public Poco::Net::InvalidCertificateHandler {
public:
    // false makes the handler serve client-side verification errors, which is the only side this
    // code uses.
    certificate_handler() : Poco::Net::InvalidCertificateHandler(false) {}

    void onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& args) override {
        // Keeping the error unignored means the refused certificate still fails the handshake; the
        // handler adds only the warning with depth, subject and issuer.
        args.setIgnoreError(false);
        ULVO_LOG(warn) << L"Server certificate was refused: "
                       << string_conversion::utf8_to_wide_lenient(args.errorMessage())
                       << L"; errorDepth: " << args.errorDepth() << L"; subjectName: "
                       << string_conversion::utf8_to_wide_lenient(args.certificate().subjectName())
                       << L"; issuerName: "
                       << string_conversion::utf8_to_wide_lenient(args.certificate().issuerName());
    }
};

void install_certificate_handler(const Poco::Net::Context::Ptr& context) {
    static std::once_flag installed;
    // Only the first call reaches the SSL manager, so its context becomes the manager's client
    // default. Sessions still use the context passed to them directly.
    std::call_once(installed, [&] {
        Poco::Net::SSLManager::instance().initializeClient(nullptr, new certificate_handler, context);
    });
}

// OpenSSL compares the certificate with the host in the handshake; the library's own check after
// it stays off, since it skips loopback peers.
void expect_host(Poco::Net::Context& context, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context.sslContext());
    if (param == nullptr) throw Poco::Net::SSLContextException("No verification parameters in the TLS context");
    // An address is compared with the certificate's IP entries, a name with its DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return;
    // Without partial wildcards, a wildcard must be a whole label, so a certificate name such as
    // "f*.host" does not match, while "*.host" may.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        throw Poco::Net::SSLContextException("Cannot set the expected host of the server certificate", host);
    }
}

Poco::Net::Context::Ptr make_context(const std::string& host) {
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = verification_depth;
    params.loadDefaultCAs = true;
    // A configured trusted CA file is added on top of the default CAs; it does not replace them.
    if (const auto trusted = product_registry_settings::get_trusted_ca_file()) {
        params.caLocation = string_conversion::wide_to_utf8(*trusted);
    }
    params.cipherList = cipher_list;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    context->enableExtendedCertificateVerification(false);
    // The expected host goes into this context's own parameters, which is why a fresh context is
    // made for each session.
    expect_host(*context, host);
    return context;
}

// A session whose connection is made in steps the watcher can see: the TCP socket is published
// before its connect, and stays published through a proxy's CONNECT and the TLS handshake, which
// the library would otherwise run before anyone outside knows the descriptor.
class watched_https_session final : public Poco::Net::HTTPSClientSession {
public:
    watched_https_session(const Poco::Net::Context::Ptr& context, socket_publisher& publisher)
        : Poco::Net::HTTPSClientSession(context), context_(context), publisher_(publisher) {}

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        Poco::Net::StreamSocket plain(address.family());
        const socket_publication publication(publisher_, plain);
        // An unpublished socket means the download has already been stopped, so no connection is
        // attempted and the stop is reported as a timeout.
        if (!publication.published()) throw Poco::TimeoutException("The download was stopped before connecting");
        // The session timeout bounds the TCP connect as well as each later receive and send on the
        // socket.
        plain.connect(address, getTimeout());
        plain.setReceiveTimeout(getTimeout());
        plain.setSendTimeout(getTimeout());
        plain.setNoDelay(true);
        // A proxy is used only when a proxy host is set and this host is not in its bypass list;
        // otherwise the TLS layer goes directly over the plain socket.
        const bool tunnelled = !getProxyHost().empty() && !bypassProxy();
        const Poco::Net::StreamSocket connected = tunnelled ? tunnel(plain) : plain;
        // The TLS layer is given getHost() and this session's context, so the host check set in
        // make_context applies to the handshake.
        const Poco::Net::SecureStreamSocket secure =
            Poco::Net::SecureStreamSocket::attach(connected, getHost(), context_);
        // Bytes of an earlier connection must not be read as this one's.
        Poco::Buffer<char> leftover(0);
        drainBuffer(leftover);
        // Attached only after the leftover bytes are drained, so the session reads from the new
        // secure socket alone.
        attachSocket(secure);
    }

private:
    // The CONNECT of a proxy on the connected socket; the socket then reaches the server.
    Poco::Net::StreamSocket tunnel(const Poco::Net::StreamSocket& plain) {
        // This session runs on the already connected plain socket, so the CONNECT request goes to
        // the proxy over the socket that is published.
        Poco::Net::HTTPClientSession proxy(plain);
        proxy.setTimeout(getTimeout());
        // Keep-alive asks the proxy to hold the connection open after its 200 response, because
        // the TLS handshake then runs over the same socket.
        proxy.setKeepAlive(true);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT,
                                       getHost() + ":" + std::to_string(getPort()), Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Proxy-Connection", "keep-alive");
        request.set("Host", getHost());
        // Adds the proxy authorization from the session's proxy configuration, which holds the
        // credentials set in setup_https_session.
        proxyAuthenticateImpl(request, getProxyConfig());
        proxy.sendRequest(request);
        Poco::Net::HTTPResponse response;
        proxy.receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            throw Poco::Net::HTTPException("Cannot establish proxy connection", response.getReason());
        }
        // Any status other than 200 throws before this point. Detaching hands the socket back, so
        // the temporary proxy session no longer owns it.
        return proxy.detachSocket();
    }

    Poco::Net::Context::Ptr context_;
    socket_publisher& publisher_;
};

}  // namespace

// Example: a block size of 65536 gives 14, which is raised to 30; 200000 gives 43, which stays;
// 1000000 gives 218, which is lowered to 60.
std::uint32_t session_timeout_seconds(std::uint32_t block_size) {
    return std::clamp(block_size / bytes_per_timeout_second, shortest_timeout, longest_timeout);
}

std::unique_ptr<Poco::Net::HTTPSClientSession> setup_https_session(const std::wstring& url,
                                                                   const std::uint32_t& block_size,
                                                                   const proxy_parameters& variant,
                                                                   socket_publisher* publisher) {
    ULVO_TRACE_SCOPE("setup_https_session");
    // The host and port come from the URL; Poco supplies the scheme's default port when the URL
    // gives none.
    const Poco::URI uri(string_conversion::wide_to_utf8(url));
    Poco::Net::Context::Ptr context = make_context(uri.getHost());
    install_certificate_handler(context);

    // Without a publisher, the standard Poco session is used, and its connect runs without any
    // outside view of the socket.
    std::unique_ptr<Poco::Net::HTTPSClientSession> session =
        publisher != nullptr ? std::make_unique<watched_https_session>(context, *publisher)
                             : std::make_unique<Poco::Net::HTTPSClientSession>(context);
    session->setHost(uri.getHost());
    session->setPort(uri.getPort());
    session->setTimeout(Poco::Timespan(static_cast<long>(session_timeout_seconds(block_size)), 0));
    // Only the custom proxy mode sets a proxy on the session; the other modes leave the session
    // without one.
    if (variant.proxy_mode == proxy_mode_type::custom_proxy) {
        session->setProxyHost(string_conversion::wide_to_utf8(variant.proxy_address));
        session->setProxyPort(variant.proxy_port);
        // Credentials are set only when the variant requires authentication; otherwise the proxy
        // receives the CONNECT without them.
        if (variant.auth_required) {
            session->setProxyCredentials(string_conversion::wide_to_utf8(variant.proxy_user_name),
                                         string_conversion::wide_to_utf8(variant.proxy_password));
        }
    }
    return session;
}

void check_https_session(const Poco::Net::HTTPClientSession& session) {
    ULVO_TRACE_SCOPE("check_https_session");
    // A session that is not secure is refused with application error 5370.
    if (!session.secure()) ULVO_THROW(app_error(5370));
}

}  // namespace updater::details
