#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/security.h"
#include "common/setting_command.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "platform/local_socket.h"
#include "rpc_light/details/pipe_channel_details.h"
#include "rpc_light/details/pipe_channel_details_internal.h"

using common::app_error;

namespace pipe_channel {
namespace details {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::size_t reply_chunk = 0x100000;
constexpr std::size_t reply_reserve_limit = 0x4000000;
constexpr std::size_t first_read = 512;

std::uint32_t elapsed_ms(clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since).count();
    return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xFFFFFFFF));
}

// Sleeps `ms`, asking the predicate every slice.
void interruptible_sleep(std::uint32_t ms, const interruption_predicate& predicate, const client_settings& settings) {
    const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        check_interruption(predicate);
        const auto left = end - clock::now();
        if (left <= clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(settings.interruption_slice_ms)));
    }
}

// The request may carry a secret, so it goes only to a server end that root or the account the
// administrator named for the service (ServiceAccount) holds, read from the connected socket
// itself. Whoever owns the runtime directory or the socket file now proves nothing: an account
// that may write a directory above it can put its own there. The client's own account is trusted
// too: it would only talk to itself. The refusal is the wrong server's account (1396), not access
// denied by the service (5), which the client would take for a refused command.
void check_server_end(int fd, const std::string& path) {
    std::uint32_t server_uid = 0;
    if (!platform::socket_peer_uid(fd, server_uid)) {
        ULVO_THROW(win32::exception("CreateFile for NamedPipe"), L"Could not read the server end of ",
                   string_conversion::utf8_to_wide_lenient(path));
    }
    if (server_uid == 0) return;
    platform::credentials own;
    if (platform::current_credentials(own) && own.who.uid == server_uid) return;
    const std::string service_account =
        string_conversion::wide_to_utf8(security::get_identity_settings().service_account);
    platform::user_account service;
    const bool named = platform::find_user(service_account, service);
    // Whoever may write the registry file could name themselves there: ServiceAccount counts only
    // from a file that no account but root and this one may write.
    const bool names_server = named && service.who.uid == server_uid;
    const std::string distrust = names_server ? security::find_registry_file_writer() : std::string();
    if (names_server && distrust.empty()) return;
    std::string owner_name;
    const bool owner_named = platform::find_user_name(server_uid, owner_name);
    const std::string owner = owner_named ? security::quote_account_name(owner_name) + " (uid " +
                                                std::to_string(server_uid) + ")"
                                          : "uid " + std::to_string(server_uid);
    if (names_server) {
        ULVO_THROW(win32::refusal(
            win32::make_error_code(win32::error_wrong_target_name),
            "Refusing the socket " + path + ": it is served by " + owner +
                ", whom the setting ServiceAccount names, but that setting is not taken, because the registry file "
                "that holds it may be changed by another account (" + distrust +
                "), so only root's server end is trusted; nothing was sent to it"));
    }
    std::string setting = security::quote_account_name(service_account);
    if (!named) {
        const std::string hint = security::describe_missing_account(service_account);
        setting += ", which is no account" + (hint.empty() ? "" : "; " + hint);
    }
    // Whoever holds the socket may be the service, run as an account ServiceAccount does not name,
    // or another account in its place: the fix is offered for the first case alone.
    const std::string fix =
        owner_named ? "If the service runs as " + security::quote_account_name(owner_name) + ", name that account: " +
                          setting_command::set_server_text("ServiceAccount", owner_name)
                    : "If the service runs as uid " + std::to_string(server_uid) +
                          ", give that uid an account name and name it in the setting ServiceAccount";
    // The administrator reads this text: it names the socket and who holds it, not a system call.
    ULVO_THROW(win32::refusal(win32::make_error_code(win32::error_wrong_target_name),
                              "Refusing the socket " + path + ": it is served by " + owner +
                                  ", neither root nor the account that the setting ServiceAccount names (" + setting +
                                  "); nothing was sent to it. " + fix));
}

// One exchange over a connected socket under one deadline; the predicate is asked every slice.
class transaction {
public:
    transaction(int fd, const interruption_predicate& predicate, const client_settings& settings)
        : fd_(fd), predicate_(predicate), settings_(settings), deadline_(deadline_after(settings.transact_timeout_ms)) {}

    // False when the server closed before it took the whole request; its reply (if any) is still
    // read, so a refusal shows as the missing reply the server meant.
    bool send(const std::vector<std::uint8_t>& frame) {
        std::size_t done = 0;
        for (;;) {
            const platform::io_status status = platform::send_exact(fd_, frame.data(), frame.size(), slice_end(), done);
            if (status == platform::io_status::complete) return true;
            if (status == platform::io_status::reset) return false;
            if (status != platform::io_status::timed_out) ULVO_THROW(win32::exception("TransactNamedPipe"));
            on_slice_end();
        }
    }

    // Reads up to `size` more bytes into `buffer` from `done` on; the status says how it ended
    // (never timed_out: the deadline raises 5607).
    platform::io_status receive(std::uint8_t* buffer, std::size_t size, std::size_t& done) {
        for (;;) {
            const platform::io_status status = platform::receive_exact(fd_, buffer, size, slice_end(), done);
            if (status == platform::io_status::reset) return platform::io_status::end_of_stream;
            if (status == platform::io_status::failed) ULVO_THROW(win32::exception("TransactNamedPipe"));
            if (status != platform::io_status::timed_out) return status;
            on_slice_end();
        }
    }

    // Waits for the first bytes of the reply, then takes what has come, up to `size` bytes; `got`
    // is at least 1 unless the status says otherwise.
    platform::io_status receive_first(std::uint8_t* buffer, std::size_t size, std::size_t& got) {
        got = 0;
        for (;;) {
            // The server has to wake up before it can answer: waiting first saves a receive that
            // would find nothing.
            const platform::io_status waited = platform::wait_readable(fd_, slice_end());
            if (waited == platform::io_status::failed) ULVO_THROW(win32::exception("TransactNamedPipe"));
            if (waited == platform::io_status::timed_out) {
                on_slice_end();
                continue;
            }
            switch (platform::receive_available(fd_, buffer, size, got)) {
                case platform::receive_status::data: return platform::io_status::complete;
                case platform::receive_status::would_block: continue;
                case platform::receive_status::end_of_stream:
                case platform::receive_status::reset: return platform::io_status::end_of_stream;
                default: ULVO_THROW(win32::exception("TransactNamedPipe"));
            }
        }
    }

private:
    platform::socket_deadline slice_end() const {
        return std::min(deadline_, clock::now() + std::chrono::milliseconds(settings_.interruption_slice_ms));
    }
    void on_slice_end() {
        check_interruption(predicate_);
        if (clock::now() >= deadline_) common::throw_application_error(app_error::pipe_transact_timeout);
    }

    int fd_;
    const interruption_predicate& predicate_;
    const client_settings& settings_;
    platform::socket_deadline deadline_;
};

// Appends the payload of the reply frame, read to the end of the stream, to `payload`. The buffer
// grows only as bytes come, whatever the length field says.
void read_reply(transaction& exchange, std::vector<std::uint8_t>& payload, std::size_t& count) {
    // The header and, for most replies, the whole payload come in one receive.
    std::uint8_t head[first_read];
    std::size_t got = 0;
    if (exchange.receive_first(head, sizeof head, got) != platform::io_status::complete ||
        (got < 4 && exchange.receive(head, 4, got) != platform::io_status::complete)) {
        count = got;
        common::throw_application_error(app_error::invalid_pipe_response, L"Bytes read: ", got);
    }
    const std::uint32_t size = read_uint32_le(head);
    if (size > max_reply_payload_accepted)
        common::throw_application_error(app_error::passed_message_too_large, L"Announced reply size: ", size);
    if (got - 4 > size)
        common::throw_application_error(app_error::response_size_mismatch, L"More than the announced ", size,
                                        L" bytes");

    // The server end was checked to be the service: its length field sizes the buffer once, up to
    // a bound; a larger reply grows as its bytes come.
    const std::size_t base = payload.size();
    payload.reserve(base + std::min<std::size_t>(size, reply_reserve_limit));
    payload.insert(payload.end(), head + 4, head + got);
    while (payload.size() - base < size) {
        const std::size_t start = payload.size();
        payload.resize(start + std::min<std::size_t>(reply_chunk, size - (start - base)));
        std::size_t chunk_done = 0;
        const platform::io_status status = exchange.receive(payload.data() + start, payload.size() - start, chunk_done);
        payload.resize(start + chunk_done);
        if (status != platform::io_status::complete) {
            common::throw_application_error(app_error::response_size_mismatch, L"Announced ", size, L" bytes, read ",
                                            payload.size() - base);
        }
    }
    // The reply is the whole stream: anything after the announced bytes means the length lies.
    std::uint8_t extra = 0;
    std::size_t extra_done = 0;
    if (exchange.receive(&extra, 1, extra_done) == platform::io_status::complete) {
        common::throw_application_error(app_error::response_size_mismatch, L"More than the announced ", size,
                                        L" bytes");
    }
    count = 4 + size;
}

}  // namespace

void check_client_channel_impl(const client_channel_impl* impl) {
    if (impl == nullptr) common::throw_application_error(app_error::null_client_channel_impl);
}

void check_interruption(const interruption_predicate& predicate) {
    if (predicate && predicate()) common::throw_application_error(app_error::pipe_operation_interrupted);
}

client_channel_impl::client_channel_impl(std::wstring pipe_name, interruption_predicate predicate,
                                         const client_settings& settings)
    : pipe_name_(std::move(pipe_name)), predicate_(std::move(predicate)), settings_(settings) {
    ULVO_TRACE_SCOPE("pipe_channel::details::client_channel_impl::client_channel_impl");
}

void client_channel_impl::send(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& response) {
    ULVO_TRACE_SCOPE("pipe_channel::details::client_channel_impl::send");
    if (end < begin) common::throw_application_error(app_error::invalid_iterators);
    // A failed call leaves the response as it was, without the part of a reply that came.
    const std::size_t kept = response.size();
    try {
        call_named_pipe(pipe_name_, begin, static_cast<std::size_t>(end - begin), predicate_, settings_, response);
    } catch (...) {
        response.resize(kept);
        throw;
    }
}

handle_holder open_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate,
                              const client_settings& settings) {
    ULVO_TRACE_SCOPE("pipe_channel::details::open_named_pipe");
    const std::string path = get_socket_path(pipe_name);
    std::uint32_t elapsed = 0;
    int last_error = 0;
    while (elapsed <= settings.open_retry_limit_ms) {
        const clock::time_point start = clock::now();
        check_interruption(predicate);
        platform::unique_fd connection;
        platform::connect_status status = platform::connect_local_socket(path, 0, connection);
        if (status == platform::connect_status::busy) {
            // The backlog is full: wait for room in slices (each a connect that waits), so that
            // the predicate is still asked.
            const clock::time_point busy_since = clock::now();
            while (status == platform::connect_status::busy) {
                check_interruption(predicate);
                if (elapsed_ms(busy_since) >= settings.busy_wait_limit_ms) {
                    ULVO_THROW(win32_error("WaitNamedPipeW", win32::error_sem_timeout), L"All instances stayed busy: ",
                               pipe_name);
                }
                status = platform::connect_local_socket(path, settings.interruption_slice_ms, connection);
            }
        }
        switch (status) {
            case platform::connect_status::connected: {
                check_server_end(connection.get(), path);
                return handle_holder(static_cast<handle_t>(connection.release()));
            }
            case platform::connect_status::not_found:
            case platform::connect_status::refused:
                // A socket nobody listens on is a server that has not started yet, as a missing one.
                last_error = win32::error_file_not_found;
                interruptible_sleep(settings.open_retry_sleep_ms, predicate, settings);
                elapsed += elapsed_ms(start);
                break;
            case platform::connect_status::denied:
                common::throw_application_error(app_error::pipe_access_denied, L"Socket: ", pipe_name);
            default: ULVO_THROW(win32::exception("CreateFile for NamedPipe"), L"Could not call named pipe ", pipe_name);
        }
    }
    ULVO_THROW(win32_error("CreateFile for NamedPipe", last_error), L"Could not call named pipe ", pipe_name);
}

std::vector<std::uint8_t> call_named_pipe(const std::wstring& pipe_name, const std::uint8_t* data, std::size_t size,
                                          const interruption_predicate& predicate, const client_settings& settings) {
    std::vector<std::uint8_t> payload;
    call_named_pipe(pipe_name, data, size, predicate, settings, payload);
    return payload;
}

void call_named_pipe(const std::wstring& pipe_name, const std::uint8_t* data, std::size_t size,
                     const interruption_predicate& predicate, const client_settings& settings,
                     std::vector<std::uint8_t>& payload) {
    ULVO_TRACE_SCOPE("pipe_channel::call_named_pipe");
    if (pipe_name.empty()) common::throw_application_error(app_error::empty_pipe_name);
    if (size == 0) return;
    if (data == nullptr) common::throw_application_error(app_error::null_buffer);
    if (size > max_request_payload_sent)
        common::throw_application_error(app_error::passed_message_too_large, L"Request size: ", size);
    platform::ignore_broken_pipe_signal();

    const handle_holder pipe = open_named_pipe(pipe_name, predicate, settings);
    check_interruption(predicate);
    const std::vector<std::uint8_t> frame = get_message_buffer(data, size);
    ULVO_LOG(trace) << L"Calling named pipe: '" << pipe_name << L"', data size:" << frame.size();

    transaction exchange(pipe.fd(), predicate, settings);
    exchange.send(frame);
    std::size_t count = 0;
    read_reply(exchange, payload, count);
    ULVO_LOG(trace) << L"Read response from the named pipe: '" << pipe_name << L"', bytes read:" << count;
}

void wait_for_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate,
                         const client_settings& settings) {
    ULVO_TRACE_SCOPE("pipe_channel::wait_for_named_pipe");
    const std::string path = get_socket_path(pipe_name);
    ULVO_LOG(trace) << L"Waiting for the named pipe: " << pipe_name;
    std::uint32_t elapsed = 0;
    while (elapsed <= settings.open_retry_limit_ms) {
        const clock::time_point start = clock::now();
        check_interruption(predicate);
        // A file of another kind at the path counts as no socket yet, like a missing one.
        win32::set_last_error(0);
        if (platform::is_socket_file(path)) return;
        const std::uint32_t error = win32::get_last_error();
        if (error != 0 && error != win32::error_file_not_found && error != win32::error_path_not_found) {
            ULVO_THROW(win32::exception("WaitNamedPipe"), L"Pipe: ", pipe_name);
        }
        interruptible_sleep(settings.open_retry_sleep_ms, predicate, settings);
        elapsed += elapsed_ms(start);
    }
    ULVO_THROW(win32_error("WaitNamedPipe", win32::error_file_not_found), L"Pipe: ", pipe_name);
}

}  // namespace details

client_channel::client_channel(const std::wstring& pipe_name, interruption_predicate predicate)
    : client_channel(pipe_name, std::move(predicate), details::client_settings{}) {}

client_channel::client_channel(const std::wstring& pipe_name, interruption_predicate predicate,
                               const details::client_settings& settings)
    : impl_(std::make_unique<details::client_channel_impl>(pipe_name, std::move(predicate), settings)) {}

// A moved-from channel has nothing to release; throwing from a destructor would end the process.
client_channel::~client_channel() = default;
client_channel::client_channel(client_channel&&) noexcept = default;
client_channel& client_channel::operator=(client_channel&&) noexcept = default;

void client_channel::send(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& response) {
    if (!impl_) throw std::runtime_error("bad instance used");
    impl_->send(begin, end, response);
}

void client_channel::send(serialization::binary_stream::const_iterator begin,
                          serialization::binary_stream::const_iterator end, serialization::binary_stream& response) {
    if (!impl_) throw std::runtime_error("bad instance used");
    if (end < begin) common::throw_application_error(app_error::invalid_iterators);
    // An empty range has no element to take the address of.
    if (begin == end) return;
    // The reply is read straight into the stream's own memory (an empty stream may bring the
    // capacity of a spare buffer); read position and bytes already there stay as they were.
    const std::size_t position = response.read_position();
    std::vector<std::uint8_t> bytes = response.release();
    const auto restore = [&] {
        response = serialization::binary_stream(std::move(bytes));
        if (position != 0) response.take(position);
    };
    try {
        impl_->send(std::to_address(begin), std::to_address(begin) + (end - begin), bytes);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

std::vector<std::uint8_t> call_named_pipe(const std::wstring& pipe_name, const std::uint8_t* data, std::size_t size,
                                          const interruption_predicate& predicate) {
    return details::call_named_pipe(pipe_name, data, size, predicate, details::client_settings{});
}

void wait_for_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate) {
    details::wait_for_named_pipe(pipe_name, predicate, details::client_settings{});
}

void wait_for_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate,
                         const details::client_settings& settings) {
    details::wait_for_named_pipe(pipe_name, predicate, settings);
}

}  // namespace pipe_channel
