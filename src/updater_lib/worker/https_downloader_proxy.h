// The routes to the update server and the two reachability tests that precede every attempt.
//
// The configured proxy settings become an ordered list of variants, each a direct connection
// (mode 0) or one proxy (mode 1). "System proxy" (mode 2) reads the worker's environment:
// the first non-empty of https_proxy, HTTPS_PROXY and all_proxy, as "http://host:port[/]" or
// "host:port"; a no_proxy entry that matches the server host ("*", the host itself, or a domain
// it lies in) makes it "DIRECT". The proxy password never reaches the log: user information in
// a variable is dropped before the string is logged or parsed, and the configured credentials
// are logged only as "set" or "not set".
//
// Everything runs on the download thread. The tests publish each socket they open to the given
// publisher, so that the cancellation watcher can end them from its thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "updater_lib/updater_parameters.h"

namespace Poco {
class Exception;
namespace Net {
class NameValueCollection;
}
}  // namespace Poco

namespace updater {

namespace details {
class socket_publisher;

// A proxy's refusal of the CONNECT: its status and "<status> <standard reason phrase>".
struct proxy_answer {
    int status = 0;
    std::string text;
};

struct proxy_address_and_port {
    std::wstring address;
    std::uint16_t port = 0;
};

// The variants to try, in order: the configured record alone unless its mode is 2; for mode 2
// one per system proxy string ("DIRECT" gives mode 0, "host:port" mode 1 with that proxy and the
// configured credentials). A string that does not parse is logged and skipped; an empty list
// comes back as it is (the caller reports it).
std::vector<proxy_parameters> get_variants_of_proxy_servers(const https_parameters& parameters,
                                                            const std::wstring& server_host);

// The system's proxy strings for `server_host` from the environment (see above): empty when no
// proxy is set, else one entry, "DIRECT" or the proxy as "host:port" (an "http://" scheme, user
// information and a trailing "/" removed). Another scheme stays in front, so the entry fails to
// parse (5511) and is skipped.
std::vector<std::wstring> get_system_proxy_servers(const std::wstring& server_host);

// Whether a no_proxy list names `host`: "*", the host itself, or a domain suffix (with or without
// a leading dot), compared without regard to case; blanks around entries are ignored.
bool no_proxy_matches(const std::string& no_proxy, const std::string& host);

// "address:port" with exactly one colon, a non-empty address and a whole 16-bit port; anything
// else 5511 "Unexpected proxy string format.".
proxy_address_and_port parse_proxy_address_and_port(const std::wstring& proxy_string);

// The display texts of a library exception's chain at the end of `errors`: the innermost nested
// exception first, `exception` itself last.
void append_exception_chain(const Poco::Exception& exception, std::list<std::wstring>& errors);

}  // namespace details

// The download's parameters at TRACE, one line each; the proxy user name and password only as
// "set" or "not set".
void log_downloader_parameters(const https_parameters& parameters);

// Whether a TCP connection to the variant's proxy opens (no data is sent, no credentials used).
// Resolution and connection failures give false; so does an aborted publisher, which also ends a
// connect that hangs.
bool is_proxy_server_reachable(const proxy_parameters& variant, details::socket_publisher& publisher);

// Why a server was not found answering: not reached, its certificate refused in the handshake (it
// answered), TrustedCaFile unusable (it was never asked), the proxy's answer to the CONNECT
// another status than 200, or the server's answer another status than 200 or 206.
enum class probe_failure { unreachable, certificate_refused, trusted_ca_file, proxy_refused, server_refused };

// Whether "GET <url>" through a new session for the variant is answered with 200 or 206. The
// texts of a failure go to the end of `errors`: a library exception's chain innermost first and
// the caught one last, an application error's message (a status names the URL), a
// trusted_ca_file_error's text; all give false, and `why` (when given) says which kind of failure
// it was. For proxy_refused, `proxy_answer` (when given) is the proxy's status with its standard
// reason phrase ("403 Forbidden"). Other exceptions pass.
bool is_remote_server_reachable(const std::wstring& server_url, const https_parameters& parameters,
                                const proxy_parameters& variant, const Poco::Net::NameValueCollection& cookies,
                                std::list<std::wstring>& errors, details::socket_publisher& publisher,
                                probe_failure* why = nullptr, details::proxy_answer* proxy_answer = nullptr);

}  // namespace updater
