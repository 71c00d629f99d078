#include "updater_lib/worker/https_downloader_session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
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
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/Session.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <tuple>

#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "error_lib/application_exception.h"
#include "updater_lib/worker/https_chunked_body.h"
#include "updater_lib/worker/https_downloader_socket_publisher.h"
#include "updater_lib/worker/https_response_status.h"

using common::app_error;

namespace updater::details {
namespace {

constexpr std::uint32_t bytes_per_timeout_second = 4575;
constexpr std::uint32_t shortest_timeout = 30;
constexpr std::uint32_t longest_timeout = 60;
constexpr int verification_depth = 9;
// Anonymous suites send no certificate, so nothing would be verified.
constexpr const char* cipher_list = "HIGH:!aNULL:!eNULL:!MD5:!RC4";
// OpenSSL's own order of key-exchange groups. The library's default puts X448 first, whose key
// share costs several times one of X25519, on both ends and for every connection, resumed ones
// included.
constexpr const char* key_exchange_groups = "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

// Why OpenSSL refused the server certificate in this thread's handshake ("certificate has
// expired", "IP address mismatch", ...): the handshake runs on the thread that connects, and its
// failure says only "certificate verify failed".
thread_local std::string refused_certificate_reason;

// The client side's one handler: OpenSSL has refused the certificate already; this only says why.
class certificate_handler : public Poco::Net::InvalidCertificateHandler {
public:
    certificate_handler() : Poco::Net::InvalidCertificateHandler(false) {}

    void onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& args) override {
        args.setIgnoreError(false);
        if (refused_certificate_reason.empty()) refused_certificate_reason = args.errorMessage();
        ULVO_LOG(warn) << L"Server certificate was refused: "
                       << string_conversion::utf8_to_wide_lenient(args.errorMessage())
                       << L"; errorDepth: " << args.errorDepth() << L"; subjectName: "
                       << string_conversion::utf8_to_wide_lenient(args.certificate().subjectName())
                       << L"; issuerName: "
                       << string_conversion::utf8_to_wide_lenient(args.certificate().issuerName());
    }
};

// Set once the library's TLS layer has been readied, so that the end of the process undoes only
// what was done.
std::atomic<bool> tls_readied{false};

// The library's TLS layer, and OpenSSL's configuration, error texts and algorithm tables under
// it, are readied by the first session rather than at the worker's start: a run that opens none
// (a directory source) never pays for them.
void ready_tls() {
    static std::once_flag readied;
    std::call_once(readied, [] {
        Poco::Net::initializeSSL();
        tls_readied.store(true, std::memory_order_release);
    });
}

void install_certificate_handler(const Poco::Net::Context::Ptr& context) {
    static std::once_flag installed;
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
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        throw Poco::Net::SSLContextException("Cannot set the expected host of the server certificate", host);
    }
}

// The system's CAs where OpenSSL's default paths find them, except that the bundle file is not
// parsed whole (over a hundred certificates, the dearest step of a run that finds nothing new):
// the hashed directory beside it holds the same certificates and is read one at a time, as a
// chain needs them. SSL_CERT_FILE and SSL_CERT_DIR are honoured as the default paths honour them;
// like them, a path that cannot be read is no error.
void trust_system_cas(Poco::Net::Context& context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.sslContext());
    const auto file = platform::get_environment_variable(X509_get_default_cert_file_env());
    if (file && !file->empty()) X509_STORE_load_file(store, file->c_str());
    const auto dir = platform::get_environment_variable(X509_get_default_cert_dir_env());
    X509_STORE_load_path(store, dir && !dir->empty() ? dir->c_str() : X509_get_default_cert_dir());
    ERR_clear_error();
}

// The account the worker runs as, for texts that tell the administrator whose rights are missing.
std::string worker_account() {
    platform::credentials own;
    if (!platform::current_credentials(own)) return "of this worker";
    std::string name;
    if (platform::find_user_name(own.who.uid, name)) return name;
    return "uid " + std::to_string(own.who.uid);
}

// The CAs of TrustedCaFile. The file is opened first, so that a file the worker account may not
// read is told apart from one that holds no certificate; either names the setting, since the
// server was never asked.
void trust_configured_cas(Poco::Net::Context& context, const std::string& file) {
    if (!platform::open_file(file, platform::open_mode::read_regular)) {
        const int error = errno;
        throw trusted_ca_file_error("The worker account " + worker_account() + " cannot read the file " + file +
                                    " that the setting TrustedCaFile names: " + std::strerror(error));
    }
    if (SSL_CTX_load_verify_file(context.sslContext(), file.c_str()) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        throw trusted_ca_file_error("The file " + file + " that the setting TrustedCaFile names holds no CA " +
                                    "certificate the worker can load (PEM is expected): " + reason);
    }
}

Poco::Net::Context::Ptr make_context(const std::string& host, const std::string& ca_location) {
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
    params.verificationDepth = verification_depth;
    params.loadDefaultCAs = false;  // trust_system_cas below
    params.cipherList = cipher_list;
    params.ecdhCurve = key_exchange_groups;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    if (!ca_location.empty()) trust_configured_cas(*context, ca_location);
    trust_system_cas(*context);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    context->enableExtendedCertificateVerification(false);
    // Client side: OpenSSL keeps nothing by itself; the session to resume is handed in per connection.
    context->enableSessionCache(true);
    expect_host(*context, host);
    return context;
}

// What one server needs from one session to the next: the TLS context (made once) and the last
// TLS session the server handed out, so the next
// connection resumes it instead of a full handshake. A server that does not know the session
// (another process on a reused port) does a full handshake, certificate check included.
// Everything the context is made from is part of the key, so a changed setting makes a new one.
struct server_key {
    std::string host;
    std::uint16_t port;
    std::string ca_location;
    std::string system_cas;  // the environment that names them
    bool operator<(const server_key& other) const {
        return std::tie(host, port, ca_location, system_cas) <
               std::tie(other.host, other.port, other.ca_location, other.system_cas);
    }
};

struct server_tls_state {
    Poco::Net::Context::Ptr context;
    Poco::Net::Session::Ptr session;
};

class tls_state_cache {
public:
    server_tls_state get(const server_key& key) {
        {
            const std::lock_guard guard(mutex_);
            const auto found = servers_.find(key);
            if (found != servers_.end()) return found->second;
        }
        // Built outside the lock: reading the CA store takes a while.
        server_tls_state fresh{make_context(key.host, key.ca_location), nullptr};
        const std::lock_guard guard(mutex_);
        return servers_.try_emplace(key, std::move(fresh)).first->second;
    }

    void keep(const server_key& key, const Poco::Net::Context::Ptr& context, Poco::Net::Session::Ptr session) {
        const std::lock_guard guard(mutex_);
        const auto found = servers_.find(key);
        if (found != servers_.end() && found->second.context == context) found->second.session = std::move(session);
    }

private:
    std::mutex mutex_;
    std::map<server_key, server_tls_state> servers_;
};

tls_state_cache& tls_states() {
    static tls_state_cache* const instance = new tls_state_cache;
    return *instance;
}

server_key key_of(const std::string& host, std::uint16_t port) {
    const auto trusted = product_registry_settings::get_trusted_ca_file();
    const auto file = platform::get_environment_variable(X509_get_default_cert_file_env());
    const auto dir = platform::get_environment_variable(X509_get_default_cert_dir_env());
    return {host, port, trusted ? string_conversion::wide_to_utf8(*trusted) : std::string(),
            file.value_or("") + '\n' + dir.value_or("")};
}

// A session whose connection is made in steps the watcher can see: the TCP socket is published
// before its connect, and stays published through a proxy's CONNECT and the TLS handshake, which
// the library would otherwise run before anyone outside knows the descriptor.
class watched_https_session final : public Poco::Net::HTTPSClientSession {
public:
    watched_https_session(const Poco::Net::Context::Ptr& context, const Poco::Net::Session::Ptr& tls_session,
                          socket_publisher& publisher)
        : Poco::Net::HTTPSClientSession(context, tls_session),
          context_(context),
          tls_session_(tls_session),
          publisher_(publisher) {}

    // A chunked body is read through a decoder of our own: the library's ends a body whose chunk
    // size is negative, empty or wider than it reads as if the last chunk had come, which would
    // make a cut or forged body look complete. Any other body is the library's.
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override {
        std::istream& library_body = Poco::Net::HTTPSClientSession::receiveResponse(response);
        if (!response.getChunkedTransferEncoding()) return library_body;
        chunked_body_ = std::make_unique<strict_chunked_body>(bytes_);
        return *chunked_body_;
    }

protected:
    void connect(const Poco::Net::SocketAddress& address) override {
        Poco::Net::StreamSocket plain(address.family());
        const socket_publication publication(publisher_, plain);
        if (!publication.published()) throw Poco::TimeoutException("The download was stopped before connecting");
        plain.connect(address, getTimeout());
        plain.setReceiveTimeout(getTimeout());
        plain.setSendTimeout(getTimeout());
        plain.setNoDelay(true);
        const bool tunnelled = !getProxyHost().empty() && !bypassProxy();
        const Poco::Net::StreamSocket connected = tunnelled ? tunnel(plain) : plain;
        const Poco::Net::SecureStreamSocket secure = shake_hands(connected);
        // Bytes of an earlier connection must not be read as this one's.
        Poco::Buffer<char> leftover(0);
        drainBuffer(leftover);
        attachSocket(secure);
    }

private:
    // A TLS session the server handed out before is offered again, to skip the full handshake. A
    // refused certificate fails with the check it did not pass, not only "certificate verify failed".
    Poco::Net::SecureStreamSocket shake_hands(const Poco::Net::StreamSocket& connected) {
        refused_certificate_reason.clear();
        try {
            return tls_session_.isNull()
                       ? Poco::Net::SecureStreamSocket::attach(connected, getHost(), context_)
                       : Poco::Net::SecureStreamSocket::attach(connected, getHost(), context_, tls_session_);
        } catch (const Poco::Net::SSLException& e) {
            if (refused_certificate_reason.empty()) throw;
            throw Poco::Net::CertificateValidationException(e.message() + " (the server certificate failed the check: " +
                                                            refused_certificate_reason + ")");
        }
    }

    // The connection's bytes for the chunked decoder. One byte is read as a piece of one: the
    // library's get() returns a 0xFF byte as the end of the stream.
    class session_bytes final : public chunked_byte_source {
    public:
        explicit session_bytes(watched_https_session& session) : session_(session) {}
        int next_byte() override {
            char c;
            return session_.read(&c, 1) == 1 ? static_cast<unsigned char>(c) : std::char_traits<char>::eof();
        }
        int read_some(char* buffer, std::streamsize size) override { return session_.read(buffer, size); }

    private:
        watched_https_session& session_;
    };

    // The CONNECT of a proxy on the connected socket; the socket then reaches the server.
    Poco::Net::StreamSocket tunnel(const Poco::Net::StreamSocket& plain) {
        Poco::Net::HTTPClientSession proxy(plain);
        proxy.setTimeout(getTimeout());
        proxy.setKeepAlive(true);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT,
                                       getHost() + ":" + std::to_string(getPort()), Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Proxy-Connection", "keep-alive");
        request.set("Host", getHost());
        proxyAuthenticateImpl(request, getProxyConfig());
        proxy.sendRequest(request);
        // The proxy's answer is read as the server's are: its status and length checked first.
        status_checked_response response;
        proxy.receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) throw proxy_refusal(response.getStatus());
        return proxy.detachSocket();
    }

    Poco::Net::Context::Ptr context_;
    Poco::Net::Session::Ptr tls_session_;
    socket_publisher& publisher_;
    session_bytes bytes_{*this};
    std::unique_ptr<strict_chunked_body> chunked_body_;
};

}  // namespace

namespace {
std::string status_with_reason(int status) {
    return std::to_string(status) + " " +
           Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
}
}  // namespace

proxy_refusal::proxy_refusal(int status)
    : Poco::Net::HTTPException("Cannot establish proxy connection", status_with_reason(status)),
      status_(status),
      answer_(status_with_reason(status)) {}

Poco::Exception* proxy_refusal::clone() const { return new proxy_refusal(*this); }

void proxy_refusal::rethrow() const { throw *this; }

std::uint32_t session_timeout_seconds(std::uint32_t block_size) {
    return std::clamp(block_size / bytes_per_timeout_second, shortest_timeout, longest_timeout);
}

std::unique_ptr<Poco::Net::HTTPSClientSession> setup_https_session(const std::wstring& url,
                                                                   const std::uint32_t& block_size,
                                                                   const proxy_parameters& variant,
                                                                   socket_publisher* publisher) {
    ULVO_TRACE_SCOPE("setup_https_session");
    ready_tls();
    const Poco::URI uri(string_conversion::wide_to_utf8(url));
    const server_tls_state state = tls_states().get(key_of(uri.getHost(), uri.getPort()));
    install_certificate_handler(state.context);

    std::unique_ptr<Poco::Net::HTTPSClientSession> session =
        publisher != nullptr ? std::make_unique<watched_https_session>(state.context, state.session, *publisher)
                             : std::make_unique<Poco::Net::HTTPSClientSession>(state.context, state.session);
    session->setHost(uri.getHost());
    session->setPort(uri.getPort());
    session->setTimeout(Poco::Timespan(static_cast<long>(session_timeout_seconds(block_size)), 0));
    if (variant.proxy_mode == proxy_mode_type::custom_proxy) {
        session->setProxyHost(string_conversion::wide_to_utf8(variant.proxy_address));
        session->setProxyPort(variant.proxy_port);
        if (variant.auth_required) {
            session->setProxyCredentials(string_conversion::wide_to_utf8(variant.proxy_user_name),
                                         string_conversion::wide_to_utf8(variant.proxy_password));
        }
    }
    return session;
}

void keep_tls_session(Poco::Net::HTTPSClientSession& session) noexcept {
    // Only an optimisation: whatever fails here leaves the next connection to a full handshake.
    try {
        if (!session.connected()) return;
        Poco::Net::SecureStreamSocket socket(session.socket());
        if (socket.sessionWasReused()) ULVO_LOG(trace) << L"The TLS session was resumed";
        Poco::Net::Session::Ptr current = socket.currentSession();
        if (current.isNull() || SSL_SESSION_is_resumable(current->sslSession()) != 1) return;
        tls_states().keep(key_of(session.getHost(), session.getPort()), socket.context(), std::move(current));
    } catch (...) {
    }
}

void release_tls() noexcept {
    try {
        if (tls_readied.load(std::memory_order_acquire)) Poco::Net::uninitializeSSL();
    } catch (...) {
    }
}

void check_https_session(const Poco::Net::HTTPClientSession& session) {
    ULVO_TRACE_SCOPE("check_https_session");
    if (!session.secure()) common::throw_application_error(app_error::insecure_connection);
}

}  // namespace updater::details
