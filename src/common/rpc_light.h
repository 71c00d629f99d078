// Built into rpc_light (layer 5); it stays among the shared RPC templates of src/common.
// The function-call layer of the RPC: how a call and its reply are framed in a binary_stream, how
// the service runs the registered function, and how the caller reads the answer.
//
// Request: the function name (0xC1), the argument count (0x04), the argument. Reply: a status
// (0x01 and one response_type byte), then the result (0) or a serialized exception (3).
//
// Server: process_request reads the envelope, lets the dispatcher run the handler and turns every
// failure into status 1, 2 or 3, so any request gets a reply with a valid status. A dispatcher is
// filled on one thread before its server starts and is then only read, concurrently.
//
// Client: invoke_remote writes the request, sends it through any channel with
// send(begin, end, response), checks the status and reads the result; a failure carried in the
// reply is rebuilt and thrown as if the function had run in the caller's process.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/updates_management_types.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/rpc_light_error.h"
#include "logger/cpplogger.h"
#include "diag_core/binary_stream.h"
#include "diag_core/category_resolver.h"
#include "diag_core/exception_transfer.h"
#include "rpc_light/records.h"

namespace rpc_light {

enum class response_type : std::uint8_t {
    success = 0,
    deserialization_error = 1,  // the service could not read the request
    unknown_exception = 2,      // the function threw something that is not a std::exception
    exception = 3,              // a serialized exception follows
};

// Handles one call: (argument count, request stream, reply stream).
using function_handler = std::function<void(std::uint32_t, serialization::binary_stream&, serialization::binary_stream&)>;
// Writes the wire name and the payload of one exception type.
using exception_serializer =
    std::function<void(serialization::binary_stream&, const std::string&, const std::exception&)>;
// The caller's rebuilder: returns false for a wire name it does not know; for a name it knows it
// reads the payload and throws the rebuilt exception.
using exception_deserializer = bool (*)(const std::string& wire_name, serialization::binary_stream& in,
                                        category_resolver resolver);

class function_call_dispatcher {
public:
    // Registers the 16 standard exception types.
    function_call_dispatcher();
    function_call_dispatcher(function_call_dispatcher&&) noexcept = default;
    function_call_dispatcher& operator=(function_call_dispatcher&&) noexcept = default;
    function_call_dispatcher(const function_call_dispatcher&) = delete;
    function_call_dispatcher& operator=(const function_call_dispatcher&) = delete;

    // An empty name raises rpc_light::exception 5; a name already registered raises 6 and keeps
    // the first handler.
    void register_function(const std::string& name, function_handler handler);

    // Runs the handler of exactly this name. An unknown name raises rpc_light::exception 7 before
    // anything is logged, so a peer's arbitrary name never reaches the log; argument values are
    // never logged.
    void dispatch(const std::string& name, std::uint32_t argument_count, serialization::binary_stream& in,
                  serialization::binary_stream& out) const;

    // The names a peer can call, in name order.
    std::vector<std::string> function_names() const;

    // Registers E (by its exact run-time type) under the wire name, serialized by E::serialize.
    // A type already registered keeps its first entry.
    template <class E>
    void register_exception(const std::string& wire_name) {
        add_exception(typeid(E), wire_name,
                      [](serialization::binary_stream& out, const std::string& name, const std::exception& e) {
                          static_cast<const E&>(e).serialize(out, name);
                      });
    }

    // Writes the wire form of e, chosen by its exact run-time type; a type that is not registered
    // travels as "std::exception" with its what().
    void serialize_exception(serialization::binary_stream& out, const std::exception& e) const;

private:
    void add_exception(std::type_index type, const std::string& wire_name, exception_serializer serializer);

    std::map<std::string, function_handler> functions_;
    std::unordered_map<std::type_index, std::pair<std::string, exception_serializer>> exceptions_;
};

// A rebuilt "std::exception": libstdc++'s std::exception cannot carry a text.
class received_exception : public std::exception {
public:
    explicit received_exception(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

namespace details {

// Values as arguments and results, by type: the stream's own kinds, and the records.
template <class T>
    requires requires(serialization::binary_stream& s, const T& v) { s.write(v); }
void write_value(serialization::binary_stream& out, const T& value) {
    out.write(value);
}
inline void write_value(serialization::binary_stream& out, const management::updates::update_package_info_t& v) {
    serialization::serialize_update_package_info(out, v);
}
inline void write_value(serialization::binary_stream& out,
                        const std::vector<management::updates::update_package_info_t>& v) {
    serialization::serialize_update_package_list(out, v);
}
inline void write_value(serialization::binary_stream& out, const management::updates::task_info_t& v) {
    serialization::serialize_task_info(out, v);
}
inline void write_value(serialization::binary_stream& out, const management::updates::update_settings_t& v) {
    serialization::serialize_update_settings(out, v);
}
inline void write_value(serialization::binary_stream& out,
                        const management::updates::update_source_parameters_t& v) {
    serialization::serialize_source_parameters(out, v);
}
inline void write_value(serialization::binary_stream& out, const management::updates::schedule_item_t& v) {
    serialization::serialize_schedule_item(out, v);
}

template <class T>
    requires requires(serialization::binary_stream& s, T& v) { s.read(v); }
void read_value(serialization::binary_stream& in, T& value) {
    in.read(value);
}
inline void read_value(serialization::binary_stream& in, management::updates::update_package_info_t& v) {
    v = serialization::deserialize_update_package_info(in);
}
inline void read_value(serialization::binary_stream& in, management::updates::task_info_t& v) {
    v = serialization::deserialize_task_info(in);
}
inline void read_value(serialization::binary_stream& in, management::updates::update_settings_t& v) {
    v = serialization::deserialize_update_settings(in);
}
inline void read_value(serialization::binary_stream& in, management::updates::update_source_parameters_t& v) {
    v = serialization::deserialize_source_parameters(in);
}
inline void read_value(serialization::binary_stream& in, management::updates::schedule_item_t& v) {
    v = serialization::deserialize_schedule_item(in);
}

void write_status(serialization::binary_stream& out, response_type status);

// The handler of one function of 0 or 1 arguments: checks the count (rpc_light::exception 3 when it
// differs), reads the argument, calls the function, then writes status 0 and the result. Nothing
// is written before the function has returned.
template <class Signature>
class call_adapter;

template <class Result, class... Args>
    requires(sizeof...(Args) <= 1)
class call_adapter<Result(Args...)> {
public:
    explicit call_adapter(std::function<Result(Args...)> function) : function_(std::move(function)) {}

    void operator()(std::uint32_t argument_count, serialization::binary_stream& in,
                    serialization::binary_stream& out) const {
        if (argument_count != sizeof...(Args)) ULVO_THROW(exception(3));
        std::tuple<std::decay_t<Args>...> arguments{};
        std::apply([&](auto&... argument) { (read_value(in, argument), ...); }, arguments);
        finish(out, [&] { return std::apply(function_, arguments); });
    }

private:
    template <class Call>
    static void finish(serialization::binary_stream& out, Call&& call) {
        if constexpr (std::is_void_v<Result>) {
            call();
            write_status(out, response_type::success);
        } else {
            const Result result = call();
            write_status(out, response_type::success);
            write_value(out, result);
        }
    }

    std::function<Result(Args...)> function_;
};

// The service's handling of one request; `dispatch` is called with (name, count, in, out). Every
// failure becomes a status: rpc_light::exception 3 status 1, any other std::exception status 3
// with the exception, anything else status 2. A failure discards what a handler had written, so
// the reply is the status alone. Only a failure while serializing an exception leaves.
template <class Dispatch>
void process_request(serialization::binary_stream& in, const function_call_dispatcher& dispatcher,
                     serialization::binary_stream& out, Dispatch&& dispatch) {
    try {
        std::string name;
        in.read(name);
        if (name.empty()) ULVO_THROW(exception(3));
        std::uint32_t argument_count = 0;
        in.read(argument_count);
        dispatch(std::move(name), argument_count, in, out);
        return;
    } catch (const exception& e) {
        out = serialization::binary_stream();
        if (e.code() == make_error_code(3)) {
            write_status(out, response_type::deserialization_error);
            return;
        }
        write_status(out, response_type::exception);
        dispatcher.serialize_exception(out, e);
    } catch (const std::exception& e) {
        out = serialization::binary_stream();
        write_status(out, response_type::exception);
        dispatcher.serialize_exception(out, e);
    } catch (...) {
        out = serialization::binary_stream();
        write_status(out, response_type::unknown_exception);
    }
}

// Client side. An empty name raises rpc_light::exception 5 before anything is written.
void write_call_header(serialization::binary_stream& out, const std::string& function_name);
template <class Argument>
void write_call_header(serialization::binary_stream& out, const std::string& function_name, const Argument& argument) {
    if (function_name.empty()) ULVO_THROW(exception(5));
    out.write(function_name);
    out.write(std::uint32_t{1});
    write_value(out, argument);
}

// Reads the wire name and throws the rebuilt exception: the caller's deserializer first, then the
// 16 standard types by exact name; an unknown name raises rpc_light::exception 3. Never returns.
[[noreturn]] void deserialize_exception(serialization::binary_stream& in, exception_deserializer deserializer,
                                        category_resolver resolver);

// Reads the status: 0 returns with the read position on the result; 1 raises rpc_light::exception
// 3, 2 raises 4, 3 throws the carried exception, any other value raises 8.
void check_response_status(serialization::binary_stream& in, exception_deserializer deserializer,
                           category_resolver resolver);

template <class Result, class Channel>
Result finish_remote_call(Channel& channel, const std::string& function_name, const serialization::binary_stream& request,
                          exception_deserializer deserializer, category_resolver resolver) {
    ULVO_LOG(trace) << L"Invoking remote " << function_name;
    serialization::binary_stream response(serialization::take_spare_bytes());
    channel.send(request.begin(), request.end(), response);
    ULVO_LOG(trace) << L"Getting response from " << function_name;
    check_response_status(response, deserializer, resolver);
    if constexpr (std::is_void_v<Result>) {
        serialization::keep_spare_bytes(response.release());
    } else {
        Result result{};
        read_value(response, result);
        serialization::keep_spare_bytes(response.release());
        return result;
    }
}

// One remote call without argument; bytes after the result are ignored.
template <class Result, class Channel>
Result invoke_remote(Channel& channel, const std::string& function_name, exception_deserializer deserializer,
                     category_resolver resolver) {
    ULVO_TRACE_SCOPE("rpc_light::details::invoke_remote");
    serialization::binary_stream request;
    write_call_header(request, function_name);
    return finish_remote_call<Result>(channel, function_name, request, deserializer, resolver);
}

// One remote call with one argument.
template <class Result, class Channel, class Argument>
Result invoke_remote(Channel& channel, const std::string& function_name, const Argument& argument,
                     exception_deserializer deserializer, category_resolver resolver) {
    ULVO_TRACE_SCOPE("rpc_light::details::invoke_remote");
    serialization::binary_stream request;
    write_call_header(request, function_name, argument);
    return finish_remote_call<Result>(channel, function_name, request, deserializer, resolver);
}

}  // namespace details
}  // namespace rpc_light
