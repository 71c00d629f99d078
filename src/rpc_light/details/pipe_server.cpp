/*
 * Runs one RPC pipe server. pipe_server_impl owns the channel, the dispatcher, the optional
 * context callbacks and the optional security provider. Its constructor starts a thread that runs
 * run(), and run() blocks in the channel's accept loop until stop_server_loop ends it. Each
 * request reaches handle_request on a pool thread. handle_request registers the thread's context,
 * turns the request bytes into reply bytes through process_request with the dispatcher, and then
 * deletes the context. pipe_server only checks that it has an implementation and forwards each
 * call to it.
 */
#include <exception>
#include <string>
#include <utility>

#include "diag_core/on_exit.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "logger/message.h"
#include "rpc_light/details/pipe_server_impl.h"
#include "rpc_light/pipe_server.h"

using common::app_error;

namespace rpc_light {
namespace details {

// Members are built in their declaration order, so channel_ comes first; if its constructor
// throws, nothing else exists yet and no thread is running.
pipe_server_impl::pipe_server_impl(const std::wstring& pipe_name, pipe_channel::socket_directory directory,
                                   function_call_dispatcher&& dispatcher,
                                   pipe_channel::security_attributes_provider provider,
                                   set_context_callback set_context, delete_context_callback delete_context,
                                   std::uint32_t max_threads, const pipe_channel::details::server_settings& settings)
    : channel_(pipe_name, max_threads, std::move(directory), settings),
      dispatcher_(std::move(dispatcher)),
      set_context_(std::move(set_context)),
      delete_context_(std::move(delete_context)),
      provider_(std::move(provider)) {
    ULVO_TRACE_SCOPE("rpc_light::details::pipe_server_impl::pipe_server_impl");
    // handle_request tests each callback on its own. With only set_context_ given, every request
    // would register a context that nothing ever deletes.
    if (static_cast<bool>(set_context_) != static_cast<bool>(delete_context_))
        common::throw_application_error(app_error::context_functions_invalid);
    // Started last: the thread serves requests that use every other member.
    server_thread_ = std::thread([this] { run(); });
}

// The body joins the thread before any member is destroyed. This matters because requests still in
// flight use dispatcher_ and the callbacks through `this`.
pipe_server_impl::~pipe_server_impl() {
    ULVO_TRACE_SCOPE("rpc_light::details::pipe_server_impl::~pipe_server_impl");
    if (server_thread_.joinable()) {
        // The loop must be stopped first, because run() stays blocked in run_server_loop until
        // then and join() would never return. Stopping again after request_server_stop is allowed.
        channel_.stop_server_loop();
        server_thread_.join();
    }
}

void pipe_server_impl::check_impl(const pipe_server_impl* impl) {
    if (impl == nullptr) common::throw_application_error(app_error::null_pipe_server_impl);
}

// The thread is not joined here; it stays joinable until the destructor, which stops the loop
// again and joins.
void pipe_server_impl::request_server_stop() {
    ULVO_TRACE_SCOPE("rpc_light::details::pipe_server_impl::request_server_stop");
    channel_.stop_server_loop();
}

void pipe_server_impl::run() {
    ULVO_TRACE_SCOPE("rpc_light::details::pipe_server_impl::run");
    // The handler captures `this`, which stays valid because the destructor joins this thread
    // before the members go.
    const pipe_channel::message_handler handler = [this](const std::uint8_t* begin, const std::uint8_t* end,
                                                         std::uint32_t client_pid) {
        return handle_request(begin, end, client_pid);
    };
    // Nothing on this thread catches what is rethrown: a pipe that can never be served ends the
    // process, where the crash handler reports it.
    try {
        // When a provider is given, the loop runs inside its callback, so the attributes stay
        // alive while the loop starts. Null attributes mean the channel's default access.
        if (provider_) {
            provider_([&](const security::access_list_attributes& attributes) {
                channel_.run_server_loop(&attributes, handler);
            });
        } else {
            channel_.run_server_loop(nullptr, handler);
        }
    } catch (const std::exception& e) {
        // The message text comes from any thrown type, so it is converted leniently; the log line
        // then cannot fail on bad UTF-8.
        ULVO_LOG(error) << L"An exception was caught inside pipe server loop: "
                        << string_conversion::utf8_to_wide_lenient(e.what());
        throw;
    } catch (...) {
        ULVO_LOG(error) << L"An unknown exception was caught inside pipe server loop.";
        throw;
    }
}

std::vector<std::uint8_t> pipe_server_impl::handle_request(const std::uint8_t* begin, const std::uint8_t* end,
                                                           std::uint32_t client_pid) {
    // The same thread id is the key for both the registration and the deletion, so both must
    // happen on this pool thread.
    const std::uint32_t thread_id = cpplogger::details::current_thread_id();
    if (set_context_) set_context_(thread_id, client_pid);
    // If process_management_message throws, destroying this guard still deletes the context.
    common::on_exit delete_context([this, thread_id] {
        if (delete_context_) delete_context_(thread_id);
    });
    std::vector<std::uint8_t> reply = process_management_message(begin, end);
    // Running the guard explicitly deletes the context before the reply goes back to the channel,
    // on the path without an exception.
    delete_context.run();
    return reply;
}

std::vector<std::uint8_t> pipe_server_impl::process_management_message(const std::uint8_t* begin,
                                                                       const std::uint8_t* end) {
    ULVO_TRACE_SCOPE("rpc_light::details::pipe_server_impl::process_management_message");
    // An empty request with begin == end and both non-null passes this check and is processed as
    // zero bytes.
    if (begin == nullptr || end == nullptr) common::throw_application_error(app_error::invalid_message_pointers);
    serialization::binary_stream request;
    request.append(begin, end);
    serialization::binary_stream response(serialization::take_spare_bytes());
    // The lambda forwards every named call to dispatcher_.dispatch. The dispatcher itself is
    // passed alongside it.
    process_request(request, dispatcher_, response,
                    [this](std::string name, std::uint32_t argument_count, serialization::binary_stream& in,
                           serialization::binary_stream& out) {
                        dispatcher_.dispatch(name, argument_count, in, out);
                    });
    // The reply payload leaves by release(), and the channel then frames it.
    return response.release();
}

}  // namespace details

pipe_server::pipe_server(const std::wstring& pipe_name, pipe_channel::socket_directory directory,
                         function_call_dispatcher&& dispatcher, int max_threads,
                         pipe_channel::security_attributes_provider provider, set_context_callback set_context,
                         delete_context_callback delete_context, const pipe_channel::details::server_settings& settings)
    // A negative count is no pool at all, refused by the pool like 0.
    : impl_(std::make_unique<details::pipe_server_impl>(
          pipe_name, std::move(directory), std::move(dispatcher), std::move(provider), std::move(set_context),
          std::move(delete_context), max_threads > 0 ? static_cast<std::uint32_t>(max_threads) : 0u, settings)) {}

pipe_server::~pipe_server() = default;

void pipe_server::request_server_stop() {
    // Without an implementation, this throws an application error instead of dereferencing null;
    // the same guard opens the two methods below.
    details::pipe_server_impl::check_impl(impl_.get());
    impl_->request_server_stop();
}

bool pipe_server::wait_until_serving(std::uint32_t timeout_ms) {
    details::pipe_server_impl::check_impl(impl_.get());
    return impl_->wait_until_serving(timeout_ms);
}

std::string pipe_server::loop_failure() {
    details::pipe_server_impl::check_impl(impl_.get());
    return impl_->loop_failure();
}

}  // namespace rpc_light
