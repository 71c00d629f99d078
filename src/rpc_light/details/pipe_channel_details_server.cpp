#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/on_exit.h"
#include "common/product_registry_settings.h"
#include "common/string_conversion.h"
#include "common/sync_helpers.h"
#include "common/thread_pool.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "rpc_light/details/pipe_channel_details.h"
#include "rpc_light/details/pipe_channel_details_internal.h"

namespace pipe_channel {
namespace details {
namespace {

constexpr int error_already_exists = 183;
constexpr const wchar_t* local_system_sid = L"S-1-5-18";

std::wstring hex(handle_t value) {
    wchar_t text[24];
    std::swprintf(text, sizeof text / sizeof text[0], L"%llX", static_cast<unsigned long long>(value));
    return text;
}

// The error of the last failed platform call, for DEBUG lines.
std::wstring last_error_text() { return std::to_wstring(win32::get_last_error()); }

// Whether the peer of a connection may use the channel: the same entries that gave the socket file
// its mode. Without entries, this process's own user and root.
bool admits(const peer_policy& policy, const handle_holder& token) {
    if (policy) return security::is_allowed(*policy, token, security::generic_read | security::generic_write);
    const std::wstring peer = security::get_token_user_sid_string(token);
    return peer == local_system_sid || peer == security::get_current_process_sid();
}

// The leftover of an ended server is removed; a live server or another kind of file is not.
void clear_socket_path(const std::string& path, const std::wstring& full_name) {
    switch (platform::probe_socket_file(path)) {
        case platform::socket_file_state::absent: return;
        case platform::socket_file_state::stale:
            ULVO_LOG(debug) << L"Removing the stale socket " << full_name;
            if (!platform::remove_socket_file(path) && win32::get_last_error() != 2) {
                ULVO_THROW(win32::exception("CreateNamedPipe"), L"Could not remove the stale socket ", full_name);
            }
            return;
        case platform::socket_file_state::live:
            ULVO_THROW(win32_error("CreateNamedPipe", error_already_exists), L"Another server listens on ", full_name);
        case platform::socket_file_state::not_socket:
            ULVO_THROW(win32_error("CreateNamedPipe", error_already_exists), L"Something else than a socket is at ",
                       full_name);
        case platform::socket_file_state::failed:
            ULVO_THROW(win32::exception("CreateNamedPipe"), L"Could not inspect ", full_name);
    }
}

}  // namespace

server_channel_impl::server_channel_impl(std::wstring pipe_name, std::uint32_t max_threads,
                                         const server_settings& settings)
    : pipe_name_(std::move(pipe_name)),
      stop_event_(sync_helpers::create_basic_manual_reset_event()),
      stopped_event_(sync_helpers::create_basic_manual_reset_event()),
      settings_(settings) {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::server_channel_impl");
    if (pipe_name_.empty()) ULVO_THROW(application_error(5146));
    connection_pool_ = std::make_unique<thread_pool::thread_pool>(max_threads, settings_.keep_alive_seconds);
    platform::ignore_broken_pipe_signal();
}

server_channel_impl::~server_channel_impl() {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::~server_channel_impl");
    stop_server_loop();
}

std::unique_ptr<platform::socket_listener> server_channel_impl::create_listener(
    const std::wstring& full_name, const security::access_list_attributes* attributes) {
    ULVO_LOG(trace) << L"Creating named pipe: " << full_name;
    security::create_runtime_directory(product_registry_settings::get_runtime_dir());
    const std::string path = get_socket_path(pipe_name_);
    clear_socket_path(path, full_name);
    std::unique_ptr<platform::socket_listener> listener = platform::socket_listener::bind(path);
    if (!listener) ULVO_THROW(win32::exception("CreateNamedPipe"), L"Could not bind ", full_name);
    // Nobody can connect before listen, so the file is never reachable with the mode bind gave it;
    // and it gets its public name only once it serves with its final rights.
    if (attributes != nullptr) {
        attributes->apply_to_path(string_conversion::utf8_to_wide(listener->file()));
    } else if (!platform::change_mode(listener->file(), 0600)) {
        ULVO_THROW(win32::exception("CreateNamedPipe"), L"Could not set the mode of ", full_name);
    }
    if (!listener->listen(settings_.backlog) || !listener->publish()) {
        ULVO_THROW(win32::exception("CreateNamedPipe"), L"Could not listen on ", full_name);
    }
    return listener;
}

void server_channel_impl::run_server_loop(const security::access_list_attributes* attributes,
                                          const message_handler& handler) {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::run_server_loop");
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) ULVO_THROW(application_error(5147));
    common::on_exit stopped([this] { set_stopped(); });
    {
        // A stop that ended an earlier loop left the event set; this loop's stop must wait for it.
        const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
        sync_helpers::reset_event(stopped_event_);
    }

    try {
        const std::wstring full_name = get_full_pipe_name(pipe_name_);
        ULVO_LOG(trace) << L"Run processing loop for the pipe: " << full_name;
        peer_policy policy;
        if (attributes != nullptr && attributes->descriptor() != nullptr) {
            policy = std::make_shared<const security::security_descriptor>(*attributes->descriptor());
        }
        std::unique_ptr<platform::socket_listener> listener;
        while (!stop_requested_.load()) {
            {
                const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
                if (stop_requested_.load()) {
                    ULVO_LOG(trace) << L"Stop flag is set. Leave.";
                    break;
                }
                if (!listener) listener = create_listener(full_name, attributes);
            }
            if (!accept_connection(*listener, policy, handler)) {
                ULVO_LOG(trace) << L"Stop event is set. Leave.";
                break;
            }
        }
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Exception was caught inside pipe processing loop: "
                        << string_conversion::utf8_to_wide_lenient(e.what());
    } catch (...) {
        ULVO_LOG(error) << L"Unknown exception was caught inside pipe processing loop.";
    }
}

void server_channel_impl::set_stopped() {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::set_stopped");
    const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
    stop_requested_.store(false);
    try {
        sync_helpers::reset_event(stop_event_);
        running_.store(false);
        ULVO_LOG(trace) << L"Setting stopped event.";
        sync_helpers::set_event(stopped_event_);
    } catch (...) {
        // A waiting stop would otherwise wait for ever.
        running_.store(false);
        cpplogger::log_current_exception(cpplogger::log_level::error, L"Could not signal the end of the pipe loop");
    }
}

bool server_channel_impl::is_stop_requested() {
    const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
    return stop_requested_.load() || sync_helpers::is_event_set(stop_event_);
}

bool server_channel_impl::accept_connection(platform::socket_listener& listener, const peer_policy& policy,
                                            const message_handler& handler) {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::accept_connection");
    if (is_stop_requested()) {
        ULVO_LOG(trace) << L"Stop was requested for pipe's cycle.";
        return false;
    }
    ULVO_LOG(trace) << L"Connecting to the pipe.";
    const handle_t handles[] = {stop_event_.get(), static_cast<handle_t>(listener.descriptor())};
    const auto [signalled, index] = sync_helpers::wait_any(handles, 2, sync_helpers::infinite);
    if (!signalled) throw std::logic_error("Unexpected result was returned from sync_helpers::wait_any for a pipe connection.");
    if (index == 0) return false;

    platform::unique_fd accepted;
    switch (listener.accept(accepted)) {
        case platform::accept_status::accepted: break;
        case platform::accept_status::none_pending: return true;
        case platform::accept_status::transient:
            // Out of descriptors or memory is a moment, not the end of the service.
            ULVO_LOG(warn) << L"Could not accept a connection on " << pipe_name_ << L", error "
                           << win32::get_last_error() << L"; retrying in " << settings_.accept_retry_pause_ms << L" ms";
            return !sync_helpers::wait(stop_event_.get(), settings_.accept_retry_pause_ms);
        case platform::accept_status::failed: ULVO_THROW(win32::exception("ConnectNamedPipe"));
    }

    pipe_connection connection;
    connection.pipe = std::make_shared<handle_holder>(static_cast<handle_t>(accepted.release()));
    connection.server = this;
    connection.policy = policy;
    connection.handler = handler;
    try {
        connection_pool_->queue_work_item([connection] { process_pipe_connection(connection); });
    } catch (const common::application_exception& e) {
        if (e.code() != common::make_application_error_code(5191)) throw;
        // Accepted while the pool was being shut down: the connection is closed unserved.
        ULVO_LOG(debug) << L"The connection pool is stopped; closing a connection on " << pipe_name_;
    }
    return true;
}

bool server_channel_impl::add_active_pipe(const shared_pipe& pipe) {
    const std::lock_guard<std::recursive_mutex> lock(active_mutex_);
    // A stop swaps the set out after it sets the flag, so a connection that comes in later sees
    // the flag here and is not left running outside the stop's reach.
    if (stop_requested_.load()) return false;
    if (!active_.insert(pipe).second) throw std::logic_error("A Duplicated pipe handle was found in the collection.");
    return true;
}

void server_channel_impl::remove_active_pipe(const shared_pipe& pipe) {
    const std::lock_guard<std::recursive_mutex> lock(active_mutex_);
    active_.erase(pipe);
}

void server_channel_impl::stop_server_loop() {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::stop_server_loop");
    std::unique_lock<std::recursive_mutex> lock(server_mutex_);
    stop_requested_.exchange(true);
    sync_helpers::set_event(stop_event_);

    std::set<shared_pipe> taken;
    {
        const std::lock_guard<std::recursive_mutex> active_lock(active_mutex_);
        taken.swap(active_);
    }
    for (const shared_pipe& pipe : taken) {
        if (!platform::shutdown_socket(pipe->fd(), platform::shutdown_direction::both)) {
            ULVO_LOG(debug) << L"CancelIo failed on pipe with handle " << hex(pipe->get()) << L", error: "
                            << last_error_text();
        }
    }
    connection_pool_->shutdown();

    if (running_.load()) {
        ULVO_LOG(trace) << L"Waiting for stopped event...";
        while (running_.load()) {
            lock.unlock();
            sync_helpers::wait(stopped_event_.get(), sync_helpers::infinite);
            lock.lock();
        }
    }
}

void check_server_channel_impl(const server_channel_impl* impl) {
    if (impl == nullptr) ULVO_THROW(application_error(5149));
}

pipe_connection_holder::pipe_connection_holder(const handle_holder& pipe) : pipe_(pipe) {
    if (!pipe.is_valid()) ULVO_THROW(application_error(5137));
}

pipe_connection_holder::~pipe_connection_holder() {
    ULVO_TRACE_SCOPE("pipe_channel::details::pipe_connection_holder::~pipe_connection_holder");
    ULVO_LOG(trace) << L"Disconnecting pipe with handle: " << hex(pipe_.get());
    ULVO_LOG(trace) << L"Flushing pipe's buffers.";
    // The end of the stream is the end of the reply for the client.
    if (!platform::shutdown_socket(pipe_.fd(), platform::shutdown_direction::send)) {
        ULVO_LOG(debug) << L"FlushFileBuffers failed: " << last_error_text();
    }
    ULVO_LOG(trace) << L"Disconnecting pipe.";
    if (!platform::shutdown_socket(pipe_.fd(), platform::shutdown_direction::both)) {
        ULVO_LOG(debug) << L"DisconnectNamedPipe failed: " << last_error_text();
    }
}

void process_pipe_connection(const pipe_connection& connection) {
    try {
        ULVO_TRACE_SCOPE("pipe_channel::details::process_pipe_connection");
        const pipe_connection_holder holder(*connection.pipe);
        if (!connection.server->add_active_pipe(connection.pipe)) {
            ULVO_LOG(trace) << L"Stop was requested for pipe's cycle.";
            return;
        }
        const common::on_exit remove([&connection] { connection.server->remove_active_pipe(connection.pipe); });

        const handle_holder peer = security::get_socket_peer_token(connection.pipe->fd());
        if (!admits(connection.policy, peer)) {
            platform::credentials credentials;
            platform::socket_peer_credentials(connection.pipe->fd(), credentials);
            ULVO_LOG(warn) << L"Refused a connection to the pipe " << connection.server->pipe_name() << L" from "
                           << security::get_token_user_sid_string(peer) << L" (uid " << credentials.who.uid
                           << L", pid " << credentials.pid << L")";
            return;
        }
        process_message(*connection.pipe, connection.handler, connection.server->settings());
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::error, L"An exception was caught inside pipe server's");
    }
}

void process_message(const handle_holder& pipe, const message_handler& handler, const server_settings& settings) {
    ULVO_TRACE_SCOPE("pipe_channel::details::process_message");
    std::vector<std::uint8_t> header;
    try {
        read_file(pipe, header, 4, settings.io_timeout_ms);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::warn, L"Reading size the request of Named Pipe is failed");
        return;
    }
    const std::uint32_t size = read_uint32_le(header.data());
    // Refused before a byte of payload is read or any room is made for it.
    if (size > settings.max_request_size) ULVO_THROW(application_error(5143), L"Announced size: ", size);
    if (size == 0) {
        ULVO_LOG(trace) << L"Empty message.";
        write_empty_response(pipe);
        return;
    }
    std::vector<std::uint8_t> request;
    try {
        read_file(pipe, request, size, settings.io_timeout_ms);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::warn, L"Reading data the request of Named Pipe is failed");
        return;
    }

    platform::credentials client;
    if (!platform::socket_peer_credentials(pipe.fd(), client)) ULVO_THROW(win32::exception("GetNamedPipeClientProcessId"));

    std::vector<std::uint8_t> reply;
    {
        common::on_exit revert([] { security::revert_to_self(); });
        try {
            security::impersonate_socket_peer(pipe.fd());
        } catch (...) {
            revert.dismiss();
            throw;
        }
        reply = handler(request.data(), request.data() + request.size(), client.pid);
    }
    if (reply.size() > settings.max_reply_size) ULVO_THROW(application_error(5145), L"Reply size: ", reply.size());

    try {
        const std::vector<std::uint8_t> frame = get_message_buffer(reply.data(), reply.size());
        write_file(pipe, frame.data(), frame.size(), settings.io_timeout_ms);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::warn, L"Writing data the response in Named Pipe is failed");
    }
}

}  // namespace details

server_channel::server_channel(const std::wstring& pipe_name, std::uint32_t max_threads)
    : server_channel(pipe_name, max_threads, details::server_settings{}) {}

server_channel::server_channel(const std::wstring& pipe_name, std::uint32_t max_threads,
                               const details::server_settings& settings)
    : impl_(std::make_unique<details::server_channel_impl>(pipe_name, max_threads, settings)) {}

server_channel::~server_channel() = default;
server_channel::server_channel(server_channel&&) noexcept = default;
server_channel& server_channel::operator=(server_channel&&) noexcept = default;

void server_channel::run_server_loop(const security::access_list_attributes* attributes, const message_handler& handler) {
    details::check_server_channel_impl(impl_.get());
    impl_->run_server_loop(attributes, handler);
}

void server_channel::stop_server_loop() {
    details::check_server_channel_impl(impl_.get());
    impl_->stop_server_loop();
}

}  // namespace pipe_channel
