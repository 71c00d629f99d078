#include "updater_lib/worker/https_downloader_proxy.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "platform/environment.h"
#include "updater_lib/worker/https_downloader_request.h"
#include "updater_lib/worker/https_response_status.h"
#include "updater_lib/worker/https_downloader_session.h"
#include "updater_lib/worker/https_downloader_socket_publisher.h"

using common::app_error;

namespace updater {
namespace details {
namespace {

constexpr const wchar_t* direct = L"DIRECT";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim_blanks(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The first variable of the list that is set and not empty.
std::string first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = platform::get_environment_variable(name); value && !value->empty()) return *value;
    }
    return {};
}

// "scheme://user:password@host:port/" -> "host:port" for http, "scheme://host:port" for any other
// scheme (which then fails to parse); the user information never goes further.
std::string proxy_string_of(const std::string& value) {
    std::string scheme;
    std::string rest = value;
    if (const auto separator = value.find("://"); separator != std::string::npos) {
        scheme = value.substr(0, separator + 3);
        rest = value.substr(separator + 3);
        if (lower(scheme) == "http://") scheme.clear();
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (path == "/") path.clear();
    return scheme + authority + path;
}

}  // namespace

bool no_proxy_matches(const std::string& no_proxy, const std::string& host) {
    const std::string wanted = lower(host);
    std::istringstream entries(no_proxy);
    for (std::string entry; std::getline(entries, entry, ',');) {
        entry = lower(trim_blanks(entry));
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (wanted == entry) return true;
        if (wanted.size() > entry.size() && wanted.ends_with(entry) &&
            wanted[wanted.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::vector<std::wstring> get_system_proxy_servers(const std::wstring& server_host) {
    ULVO_TRACE_SCOPE("get_system_proxy_servers");
    const std::string proxy = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy"});
    if (proxy.empty()) return {};
    if (no_proxy_matches(platform::get_environment_variable("no_proxy").value_or(""),
                         string_conversion::wide_to_utf8(server_host))) {
        ULVO_LOG(trace) << L"no_proxy names " << server_host << L": connecting directly";
        return {direct};
    }
    return {string_conversion::utf8_to_wide_lenient(proxy_string_of(proxy))};
}

proxy_address_and_port parse_proxy_address_and_port(const std::wstring& proxy_string) {
    ULVO_TRACE_SCOPE("parse_proxy_address_and_port");
    ULVO_LOG(trace) << L"Parsing proxy string: \"" << proxy_string << L"\"";
    const auto colon = proxy_string.find(L':');
    if (colon == std::wstring::npos || colon == 0 || proxy_string.find(L':', colon + 1) != std::wstring::npos ||
        colon + 1 == proxy_string.size()) {
        common::throw_application_error(app_error::invalid_proxy_string, L"proxy string: ", proxy_string);
    }
    std::wistringstream port_text(proxy_string.substr(colon + 1));
    std::uint16_t port = 0;
    port_text >> port;
    if (port_text.fail() || !port_text.eof()) {
        common::throw_application_error(app_error::invalid_proxy_string, L"proxy string: ", proxy_string);
    }
    return {proxy_string.substr(0, colon), port};
}

std::vector<proxy_parameters> get_variants_of_proxy_servers(const https_parameters& parameters,
                                                            const std::wstring& server_host) {
    ULVO_TRACE_SCOPE("get_variants_of_proxy_servers");
    if (parameters.proxy.proxy_mode != proxy_mode_type::system_proxy) return {parameters.proxy};
    std::vector<proxy_parameters> variants;
    for (const std::wstring& proxy_string : get_system_proxy_servers(server_host)) {
        try {
            proxy_parameters variant = parameters.proxy;
            if (proxy_string == direct) {
                variant.proxy_mode = proxy_mode_type::direct_connection;
            } else {
                const proxy_address_and_port parsed = parse_proxy_address_and_port(proxy_string);
                variant.proxy_mode = proxy_mode_type::custom_proxy;
                variant.proxy_address = parsed.address;
                variant.proxy_port = parsed.port;
            }
            variants.push_back(std::move(variant));
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Can't process proxy string. Error: " << string_conversion::utf8_to_wide_lenient(e.what());
        }
    }
    return variants;
}

void append_exception_chain(const Poco::Exception& exception, std::list<std::wstring>& errors) {
    std::vector<const Poco::Exception*> chain;
    for (const Poco::Exception* link = &exception; link != nullptr; link = link->nested()) chain.push_back(link);
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        errors.push_back(string_conversion::utf8_to_wide_lenient((*link)->displayText()));
    }
}

}  // namespace details

namespace {
const wchar_t* words(bool value) { return value ? L"true" : L"false"; }
const wchar_t* set_or_not(const std::wstring& value) { return value.empty() ? L"not set" : L"set"; }
}  // namespace

void log_downloader_parameters(const https_parameters& parameters) {
    ULVO_TRACE_SCOPE("updater::log_downloader_parameters");
    ULVO_LOG(trace) << L"Address: " << parameters.host_domain_name;
    ULVO_LOG(trace) << L"Service port: " << parameters.service_port;
    ULVO_LOG(trace) << L"ZIZA user name: " << parameters.ziza_user_name;
    ULVO_LOG(trace) << L"Block size: " << parameters.block_size;
    ULVO_LOG(trace) << L"File download timeout: " << parameters.file_download_timeout_sec;
    ULVO_LOG(trace) << L"Time between retries: " << parameters.time_between_retries_sec;
    ULVO_LOG(trace) << L"Max retry count: " << parameters.max_retry_count;
    ULVO_LOG(trace) << L"Proxy parameters: ";
    const proxy_parameters& proxy = parameters.proxy;
    ULVO_LOG(trace) << L"Proxy mode: " << proxy_mode_to_wstring(proxy.proxy_mode);
    if (proxy.proxy_mode == proxy_mode_type::direct_connection) return;
    ULVO_LOG(trace) << L"Proxy address: " << proxy.proxy_address;
    ULVO_LOG(trace) << L"Proxy port: " << proxy.proxy_port;
    ULVO_LOG(trace) << L"Authorization required: " << words(proxy.auth_required);
    if (!proxy.auth_required) return;
    ULVO_LOG(trace) << L"Proxy user name is " << set_or_not(proxy.proxy_user_name);
    ULVO_LOG(trace) << L"Proxy password is " << set_or_not(proxy.proxy_password);
}

bool is_proxy_server_reachable(const proxy_parameters& variant, details::socket_publisher& publisher) {
    ULVO_TRACE_SCOPE("updater::is_proxy_server_reachable");
    try {
        const Poco::Net::SocketAddress address(string_conversion::wide_to_utf8(variant.proxy_address),
                                               variant.proxy_port);
        Poco::Net::StreamSocket socket(address.family());
        // Published before the connect, which has no time-out of its own (the system's SYN
        // retries take minutes against a silent address): the watcher's abort ends it.
        const details::socket_publication publication(publisher, socket);
        if (!publication.published()) {
            ULVO_LOG(debug) << L"The proxy check was aborted";
            return false;
        }
        socket.connect(address);
        return true;
    } catch (const Poco::Exception& e) {
        ULVO_LOG(debug) << string_conversion::utf8_to_wide_lenient(e.displayText());
        return false;
    }
}

bool is_remote_server_reachable(const std::wstring& server_url, const https_parameters& parameters,
                                const proxy_parameters& variant, const Poco::Net::NameValueCollection& cookies,
                                std::list<std::wstring>& errors, details::socket_publisher& publisher,
                                probe_failure* why, details::proxy_answer* proxy_answer) {
    ULVO_TRACE_SCOPE("updater::is_remote_server_reachable");
    ULVO_LOG(trace) << L"Server URL: " << server_url;
    const auto failed = [why](probe_failure kind) {
        if (why != nullptr) *why = kind;
        return false;
    };
    try {
        const auto session = details::setup_https_session(server_url, parameters.block_size, variant, &publisher);
        const auto request = details::create_http_request(server_url, cookies, 0);
        session->sendRequest(*request);
        // The library knows the descriptor only once it has connected and shaken hands.
        const details::socket_publication publication(publisher, *session);
        details::status_checked_response response;
        session->receiveResponse(response);
        details::keep_tls_session(*session);
        details::check_http_response(response, server_url);
        return true;
    } catch (const details::proxy_refusal& e) {
        details::append_exception_chain(e, errors);
        ULVO_LOG(debug) << string_conversion::utf8_to_wide_lenient(e.displayText());
        if (proxy_answer != nullptr) *proxy_answer = {e.status(), e.answer()};
        return failed(probe_failure::proxy_refused);
    } catch (const Poco::Net::CertificateValidationException& e) {
        details::append_exception_chain(e, errors);
        ULVO_LOG(debug) << string_conversion::utf8_to_wide_lenient(e.displayText());
        return failed(probe_failure::certificate_refused);
    } catch (const Poco::Exception& e) {
        details::append_exception_chain(e, errors);
        ULVO_LOG(debug) << string_conversion::utf8_to_wide_lenient(e.displayText());
        return failed(probe_failure::unreachable);
    } catch (const common::application_exception& e) {
        errors.push_back(e.wide_message());
        ULVO_LOG(debug) << e.wide_message();
        // A status the server answered with (its text names the URL): it was reached.
        const bool answered = e.code() == app_error::unexpected_http_status || e.code() == app_error::file_not_on_server;
        return failed(answered ? probe_failure::server_refused : probe_failure::unreachable);
    } catch (const details::trusted_ca_file_error& e) {
        errors.push_back(string_conversion::utf8_to_wide_lenient(e.what()));
        ULVO_LOG(warn) << string_conversion::utf8_to_wide_lenient(e.what());
        return failed(probe_failure::trusted_ca_file);
    }
}

}  // namespace updater
