/*
 * Downloads one file from the update server over HTTPS into a destination directory, trying each
 * proxy variant in turn. download_file gets the routes from a variants source and calls
 * download_file_helper for each one. The helper makes up to max_retry_count attempts. Each attempt
 * first probes the proxy and the server, then resumes at the saved offset when the server accepted
 * ranges, or starts the file over otherwise. A watcher thread shuts down the published socket on
 * cancellation or at the deadline. The errors of every route gather in one stack, which
 * format_error_stack shows newest first when the download fails.
 */
#include "updater_lib/worker/https_downloader.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/URI.h>

#include <algorithm>
#include <chrono>
#include <istream>
#include <memory>

#include "common/fs_utils.h"
#include "diag_core/on_exit.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader_exception.h"
#include "updater_lib/worker/https_downloader_proxy.h"
#include "updater_lib/worker/https_downloader_request.h"
#include "updater_lib/worker/https_response_status.h"
#include "updater_lib/worker/https_downloader_session.h"
#include "updater_lib/worker/https_downloader_socket_publisher.h"
#include "updater_lib/update_server_url.h"
#include "updater_lib/updater_common.h"

using common::app_error;

namespace updater {
namespace {

using details::internal_downloader_exception;

std::wstring wide(const std::string& utf8) { return string_conversion::utf8_to_wide_lenient(utf8); }

// Only custom_proxy counts as going through a proxy here. A system_proxy or direct variant gets
// the direct-access code and text, and its proxy is not probed.
bool uses_proxy(const proxy_parameters& variant) { return variant.proxy_mode == proxy_mode_type::custom_proxy; }

// The probe found no server answering as it must. A refused certificate, an unusable
// TrustedCaFile, a proxy's or the server's refusal keep the code of an unreachable server (5653
// directly, 5654 through a proxy) but not its words: the server or the proxy answered, or the
// server was never asked, and the administrator looks elsewhere.
[[noreturn]] void throw_probe_failure(probe_failure why, const std::wstring& host, const std::wstring& port,
                                      const proxy_parameters& variant, const details::proxy_answer& answer) {
    const bool proxy = uses_proxy(variant);
    const app_error code = proxy ? app_error::server_unreachable_through_proxy : app_error::server_unreachable_directly;
    // An unreachable server keeps the error's own words, filled with host and port, plus the
    // proxy's address and port when a proxy is used.
    if (why == probe_failure::unreachable) {
        if (proxy) {
            ULVO_THROW(internal_downloader_exception(code, false,
                                                     {host, port, variant.proxy_address, std::to_wstring(variant.proxy_port)}));
        }
        ULVO_THROW(internal_downloader_exception(code, false, {host, port}));
    }
    const std::wstring server_at = L"(address: " + host + L", port: " + port + L")";
    const std::wstring proxy_at =
        L"(address: " + variant.proxy_address + L", port: " + std::to_wstring(variant.proxy_port) + L")";
    std::wstring text;
    if (why == probe_failure::proxy_refused) {
        text = L"Proxy server " + proxy_at + L" refused the connection to update server " + server_at + L": it answered " +
               wide(answer.text);
        // 407 asks for credentials; some proxies (tinyproxy) ask with 401.
        if (answer.status == 407 || answer.status == 401) {
            // The hint depends on auth_required: either the configured credentials were refused,
            // or no credentials were configured.
            text += variant.auth_required
                        ? L", so it does not take the proxy user name and password of the settings"
                        : L", so it asks for a user name and password, which the settings do not give "
                          L"(-proxy_authentication, -proxy_user_name, -proxy_password)";
        }
    } else {
        text = L"Update server " + server_at;
        text += why == probe_failure::certificate_refused ? L" answered, but its certificate was refused"
                : why == probe_failure::server_refused
                    ? L" answered, but refused the request"
                    : L" was not asked: the worker cannot use the CA file of the setting TrustedCaFile";
        // Every text except the unreachable one ends by naming the route, so the administrator
        // knows which proxy, if any, was involved.
        text += proxy ? L". Through proxy server " + proxy_at : std::wstring(L". Direct access without proxy");
    }
    ULVO_THROW(internal_downloader_exception(code, false, string_conversion::wide_to_utf8(text)));
}

}  // namespace

namespace details {

// Takes the list by value, so reversing it leaves the caller's stack unchanged. One entry gives ".
// entry". With more, the newest comes first, each on its own line one dot deeper: [a, b, c] gives
// the lines "\-> c", ".\-> b", "..\-> a".
std::wstring format_error_stack(std::list<std::wstring> error_stack) {
    if (error_stack.empty()) return {};
    if (error_stack.size() == 1) return L". " + error_stack.front();
    error_stack.reverse();
    std::wstring text;
    std::size_t depth = 0;
    for (const std::wstring& entry : error_stack) {
        text += L"\n" + std::wstring(depth++, L'.') + L"\\-> " + entry;
    }
    return text;
}

}  // namespace details

std::wstring download_file_helper(const std::wstring& server_url, const std::wstring& directory_url,
                                  const std::wstring& remote_file_name, const std::wstring& local_file_name,
                                  const https_parameters& parameters, const std::wstring& destination_directory,
                                  const cancellation_token& token, std::int64_t timeout_seconds,
                                  const proxy_parameters& variant, std::list<std::wstring>& error_stack,
                                  std::optional<std::uint64_t> max_file_size) {
    ULVO_TRACE_SCOPE("updater::download_file_helper");
    const Poco::Net::NameValueCollection cookies = details::get_cookies_for_request(parameters);
    const std::wstring local_path = path_helpers::concatenate_paths(destination_directory, local_file_name);
    const std::wstring file_url = concatenate_url_paths(directory_url, encode_url_path_segment(remote_file_name));
    const std::uint32_t block_size = parameters.block_size;
    // A negative timeout is clamped to zero seconds.
    const details::download_deadline deadline(std::chrono::seconds(std::max<std::int64_t>(timeout_seconds, 0)));

    // Guard A: a variant that does not succeed leaves no file behind.
    common::on_exit delete_partial_file([&] {
        try {
            // file is declared after this guard, so its handle is closed before the guard runs
            // during unwinding. Any deletion error joins the caller's stack after the spliced
            // attempt errors, because guard B, declared later, runs first.
            if (fs_utils::file_exists(local_path)) fs_utils::delete_file(local_path);
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Can't delete file: " << local_path << L". Error: " << wide(e.what());
            error_stack.push_back(wide(e.what()));
        }
    });

    bool done = false;
    bool ranges_accepted = false;
    std::string last_modified;
    // Starts true so the first attempt creates the file and the session. Later attempts resume on
    // that session and file at offset unless restart was set again.
    bool restart = true;
    handle_holder file;
    std::uint64_t offset = 0;
    std::unique_ptr<Poco::Net::HTTPSClientSession> session;
    std::uint16_t attempt = 0;

    // The watcher ends the step under way when the task is canceled or the time is up, by shutting
    // down the socket the download thread published; it stays fired for every later step.
    details::socket_publisher publisher;
    details::cancellation_watcher_thread watcher([&publisher, &token, &deadline](const handle_holder& stop_event) {
        try {
            if (!token.wait(stop_event, deadline)) ULVO_LOG(debug) << L"The time for the download is over";
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Waiting was finished. Error: " << wide(e.what());
        }
        // abort tells whether a published socket was there to shut down.
        if (publisher.abort()) {
            ULVO_LOG(trace) << L"Aborting HTTPS session...";
        } else {
            ULVO_LOG(trace) << L"No session was found";
        }
    });

    // Guard B: the errors of the attempt in progress reach the caller on every exit.
    std::list<std::wstring> attempt_errors;
    common::on_exit hand_over_attempt_errors([&] { error_stack.splice(error_stack.end(), attempt_errors); });

    // Host and port are used only in the probe failures' texts. Poco's URI gives the scheme's
    // default port when the URL names none.
    const Poco::URI server_address(string_conversion::wide_to_utf8(server_url));
    const std::wstring server_host = wide(server_address.getHost());
    const std::wstring server_port = std::to_wstring(server_address.getPort());

    for (;;) {
        if (done) break;
        // With max_retry_count 0, the first pass already throws retries_used_up with attempts 0.
        // Cancellation takes precedence over the count.
        if (attempt >= parameters.max_retry_count || token.canceled()) {
            common::throw_application_error(
                token.canceled() ? app_error::operation_canceled : app_error::retries_used_up, L"attempts: ", attempt);
        }
        ULVO_LOG(trace) << L"Downloading file from " << file_url << L" to " << local_path;
        // Only the errors of the last attempt reach the caller; those of earlier attempts are
        // dropped here.
        attempt_errors.clear();
        try {
            ++attempt;
            ULVO_LOG(trace) << L"Download attempt # " << attempt;
            // Proxy and probe failures are internal_downloader_exceptions, which the catch below
            // rethrows. They end this route at once, without using up further attempts.
            if (uses_proxy(variant) && !is_proxy_server_reachable(variant, publisher)) {
                ULVO_THROW(internal_downloader_exception(app_error::proxy_unreachable, false,
                                                         {variant.proxy_address, std::to_wstring(variant.proxy_port)}));
            }
            probe_failure why = probe_failure::unreachable;
            details::proxy_answer answer;
            if (!is_remote_server_reachable(server_url, parameters, variant, cookies, attempt_errors, publisher, &why,
                                            &answer)) {
                throw_probe_failure(why, server_host, server_port, variant, answer);
            }
            if (restart) {
                ULVO_LOG(trace) << L"Starting download...";
                if (fs_utils::file_exists(local_path)) {
                    file.reset();
                    ULVO_LOG(trace) << L"Removing file " << local_path;
                    fs_utils::delete_file(local_path);
                }
                offset = 0;
                // A file started over has no older part to match: the date kept from before would
                // fail every later attempt once the file changed on the server.
                last_modified.clear();
                file = details::create_file_handle(local_path);
                // A new session is made only on restart; a resumed attempt sends its range request
                // on the session kept from before.
                session = details::setup_https_session(file_url, block_size, variant, &publisher);
            }
            // offset asks for the bytes not yet saved; it is 0 on a fresh start.
            const auto request = details::create_http_request(file_url, cookies, offset);
            session->sendRequest(*request);
            // The socket stays published for the watcher until the try block ends, which covers
            // both the response and the body.
            const details::socket_publication publication(publisher, *session);
            details::status_checked_response response;
            std::istream& body = session->receiveResponse(response);
            details::keep_tls_session(*session);
            details::check_https_session(*session);
            details::check_http_response(response, file_url);
            details::align_offset_with_response(response, file, offset);
            const std::uint64_t length = details::update_session_properties(response, ranges_accepted, last_modified);
            // The next attempt resumes only if the server accepted ranges and gave a nonzero
            // length. A server without range support, or an unknown length, makes it start over at
            // byte 0.
            restart = !(ranges_accepted && length != 0);
            // The result decides whether the loop ends; false leads to another attempt.
            done = details::save_stream_to_file(body, file, token, deadline, block_size, length, offset, max_file_size);
        } catch (const Poco::Exception& e) {
            ULVO_LOG(debug) << L"Failed to download file. Error: " << wide(e.displayText());
            details::append_exception_chain(e, attempt_errors);
        } catch (const internal_downloader_exception&) {
            // Route failures leave the helper at once; download_file decides whether another
            // variant is tried.
            throw;
        } catch (const common::application_exception& e) {
            // No attempt or route gives a full file system room: the download ends at once,
            // naming the directory.
            if (is_file_system_full(e.code())) throw_directory_full(e.code(), local_path);
            ULVO_LOG(debug) << L"Failed to download file. Error: " << e.wide_message();
            attempt_errors.push_back(e.wide_message());
            // A changed file or an unexpected status makes the saved part useless, so the next
            // attempt starts over at byte 0 with a new session.
            if (e.code() == app_error::modification_date_changed || e.code() == app_error::unexpected_http_status) {
                ULVO_LOG(trace) << L"Restarting download from the beginning";
                restart = true;
            }
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Failed to download file. Error: " << wide(e.what());
            attempt_errors.push_back(wide(e.what()));
        }
        // The deadline is checked after every attempt, so a timeout ends the loop even when
        // attempts remain.
        if (deadline.expired()) common::throw_application_error(app_error::download_timeout, L"attempts: ", attempt);
        // Only a failed attempt waits. A cancellation seen after the wait throws
        // operation_canceled at the top of the loop.
        if (!done) token.wait(std::chrono::seconds(parameters.time_between_retries_sec));
    }

    watcher.stop();
    // Dismissing is the only way the file survives; every throw above leaves the guard armed.
    delete_partial_file.dismiss();
    ULVO_LOG(trace) << L"File " << remote_file_name << L" was successfully downloaded";
    ULVO_LOG(trace) << L"Downloaded file path: " << local_path;
    return local_path;
}

namespace details {

// The variants source is a parameter so the route list can be supplied by the caller; the public
// overload passes get_variants_of_proxy_servers.
std::wstring download_file(const std::wstring& server_url, const std::wstring& directory_url,
                           const std::wstring& remote_file_name, const std::wstring& local_file_name,
                           const https_parameters& parameters, const std::wstring& destination_directory,
                           const cancellation_token& token, std::int64_t timeout_seconds,
                           std::optional<std::uint64_t> max_file_size, const proxy_variants_source& variants_of) {
    ULVO_TRACE_SCOPE("updater::download_file");
    log_downloader_parameters(parameters);
    std::list<std::wstring> error_stack;
    const std::wstring server_host = wide(Poco::URI(string_conversion::wide_to_utf8(server_url)).getHost());
    // The variants are chosen for the host taken from the server URL.
    const std::vector<proxy_parameters> variants = variants_of(parameters, server_host);
    // No route at all ends the download before any attempt.
    if (variants.empty()) common::throw_application_error(app_error::system_proxy_undetectable);

    // One error_stack is shared by all routes. Each failed route adds its attempt errors (spliced
    // in by the helper's guard) and then its own message.
    for (std::size_t k = 0; k < variants.size(); ++k) {
        if (k > 0) ULVO_LOG(debug) << L"Trying next proxy... ";
        try {
            return download_file_helper(server_url, directory_url, remote_file_name, local_file_name, parameters,
                                        destination_directory, token, timeout_seconds, variants[k], error_stack,
                                        max_file_size);
        } catch (internal_downloader_exception& e) {
            // A failure that forbids other routes, or a failure of the last route, leaves with the
            // whole formatted stack appended to its message.
            if (e.skip_other_proxies() || k + 1 == variants.size()) {
                e.append_message(string_conversion::wide_to_utf8(format_error_stack(error_stack)));
                throw;
            }
            error_stack.push_back(e.wide_message());
            ULVO_LOG(debug) << L"Can't download file. Error: " << e.wide_message();
        } catch (const win32::exception& e) {
            // A full file system ends the download on any route, naming the directory.
            if (is_file_system_full(e.code())) throw;
            error_stack.push_back(wide(e.what()));
            ULVO_LOG(debug) << L"Can't download file. Error: " << wide(e.what());
        } catch (const std::exception& e) {
            error_stack.push_back(wide(e.what()));
            ULVO_LOG(debug) << L"Can't download file. Error: " << wide(e.what());
        }
    }
    // Reached only when the last route failed with an exception other than
    // internal_downloader_exception.
    ULVO_THROW(common::application_error(app_error::file_download_failed, {format_error_stack(error_stack)}));
}

}  // namespace details

std::wstring download_file(const std::wstring& server_url, const std::wstring& directory_url,
                           const std::wstring& remote_file_name, const std::wstring& local_file_name,
                           const https_parameters& parameters, const std::wstring& destination_directory,
                           const cancellation_token& token, std::int64_t timeout_seconds,
                           std::optional<std::uint64_t> max_file_size) {
    // Uses the routes that get_variants_of_proxy_servers finds for the parameters and the server's
    // host.
    return details::download_file(server_url, directory_url, remote_file_name, local_file_name, parameters,
                                  destination_directory, token, timeout_seconds, max_file_size,
                                  details::get_variants_of_proxy_servers);
}

}  // namespace updater
