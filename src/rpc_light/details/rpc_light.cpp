/*
 * Maps RPC calls and exceptions to bytes and back. function_call_dispatcher keeps its functions by
 * name and its exception types by exact type_index, each type with a wire name and a serializer.
 * On the server, dispatch runs a handler, and serialize_exception writes a thrown object under its
 * registered wire name. On the client, check_response_status reads the status byte. For an
 * exception status, deserialize_exception reads the wire name and offers it first to the caller's
 * deserializer, then to the standard_throwers table, and rethrows the matching exception.
 */
#include "common/rpc_light.h"

#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "diag_core/string_conversion.h"

namespace rpc_light {
namespace {

using serialization::binary_stream;

// The bad_* types carry nothing but their wire name, which matches throw_without_text reading
// nothing more on the receiving side.
void serialize_without_payload(binary_stream& out, const std::string& wire_name, const std::exception&) {
    out.write(wire_name);
}

void serialize_system_error(binary_stream& out, const std::string& wire_name, const std::exception& e) {
    // The downcast depends on the exact-typeid lookup in serialize_exception. This serializer is
    // registered only for typeid(std::system_error), and the fallback uses the std::exception
    // entry instead.
    details::serialize_system_error(out, wire_name, static_cast<const std::system_error&>(e));
}

std::string read_text(binary_stream& in) {
    std::string text;
    in.read(text);
    return text;
}

// The standard types a reply may carry, matched by their exact wire names. The standard ones are
// thrown through the throw site (so each is logged where it is rebuilt); rpc_light::exception is
// thrown directly.
struct standard_thrower {
    // This must equal a wire name written by the dispatcher's constructor, byte for byte.
    std::string_view wire_name;
    // Reads the rest of the payload and throws; none of these functions returns.
    void (*rebuild_and_throw)(binary_stream& in, category_resolver resolver);
};

template <class E>
[[noreturn]] void throw_without_text(binary_stream&, category_resolver) {
    ULVO_THROW(E());
}

template <class E>
[[noreturn]] void throw_with_text(binary_stream& in, category_resolver) {
    // std::exception has no constructor that takes a string, so its row in the table uses
    // received_exception here.
    ULVO_THROW(E(read_text(in)));
}

[[noreturn]] void throw_system_error(binary_stream& in, category_resolver resolver) {
    // The error code is read before the text, so this order has to match
    // details::serialize_system_error.
    const std::error_code code = details::deserialize_error_code(in, resolver);
    ULVO_THROW(std::system_error(code, read_text(in)));
}

[[noreturn]] void throw_rpc_exception(binary_stream& in, category_resolver resolver) {
    throw exception::deserialize(in, resolver);
}

// The table is searched linearly and the first equal name wins. Each payload reader pairs with the
// serializer registered under the same name; "std::runtime_error" (398), for example, pairs with
// throw_with_text.
const standard_thrower standard_throwers[] = {
    {"std::bad_alloc", &throw_without_text<std::bad_alloc>},
    {"std::bad_cast", &throw_without_text<std::bad_cast>},
    {"std::bad_exception", &throw_without_text<std::bad_exception>},
    {"std::bad_function_call", &throw_without_text<std::bad_function_call>},
    {"std::bad_typeid", &throw_without_text<std::bad_typeid>},
    {"std::runtime_error", &throw_with_text<std::runtime_error>},
    {"std::invalid_argument", &throw_with_text<std::invalid_argument>},
    {"std::logic_error", &throw_with_text<std::logic_error>},
    {"std::length_error", &throw_with_text<std::length_error>},
    {"std::out_of_range", &throw_with_text<std::out_of_range>},
    {"std::overflow_error", &throw_with_text<std::overflow_error>},
    {"std::range_error", &throw_with_text<std::range_error>},
    {"std::underflow_error", &throw_with_text<std::underflow_error>},
    {"std::exception", &throw_with_text<received_exception>},
    {"std::system_error", &throw_system_error},
    {"rpc_light::exception", &throw_rpc_exception},
};

}  // namespace

function_call_dispatcher::function_call_dispatcher() {
    ULVO_TRACE_SCOPE("rpc_light::function_call_dispatcher::function_call_dispatcher");
    // std::exception must be present because serialize_exception falls back to it. Because
    // try_emplace is used, a later registration of an already listed type keeps this one.
    add_exception(typeid(std::exception), "std::exception", &details::serialize_std_exception);
    add_exception(typeid(std::bad_alloc), "std::bad_alloc", &serialize_without_payload);
    add_exception(typeid(std::bad_cast), "std::bad_cast", &serialize_without_payload);
    add_exception(typeid(std::bad_exception), "std::bad_exception", &serialize_without_payload);
    add_exception(typeid(std::bad_function_call), "std::bad_function_call", &serialize_without_payload);
    add_exception(typeid(std::bad_typeid), "std::bad_typeid", &serialize_without_payload);
    add_exception(typeid(std::runtime_error), "std::runtime_error", &details::serialize_std_exception);
    add_exception(typeid(std::invalid_argument), "std::invalid_argument", &details::serialize_std_exception);
    add_exception(typeid(std::logic_error), "std::logic_error", &details::serialize_std_exception);
    add_exception(typeid(std::length_error), "std::length_error", &details::serialize_std_exception);
    add_exception(typeid(std::out_of_range), "std::out_of_range", &details::serialize_std_exception);
    add_exception(typeid(std::overflow_error), "std::overflow_error", &details::serialize_std_exception);
    add_exception(typeid(std::range_error), "std::range_error", &details::serialize_std_exception);
    add_exception(typeid(std::underflow_error), "std::underflow_error", &details::serialize_std_exception);
    add_exception(typeid(std::system_error), "std::system_error", &serialize_system_error);
    register_exception<exception>("rpc_light::exception");
    ULVO_LOG(trace) << exceptions_.size() << L" exceptions was registered";
}

void function_call_dispatcher::add_exception(std::type_index type, const std::string& wire_name,
                                             exception_serializer serializer) {
    // try_emplace never overwrites an entry, so repeating a type leaves its first wire name and
    // serializer in place.
    exceptions_.try_emplace(type, wire_name, std::move(serializer));
}

void function_call_dispatcher::register_function(const std::string& name, function_handler handler) {
    if (name.empty()) ULVO_THROW(exception(5));
    // try_emplace reports a name that already exists through .second == false, and the first
    // handler stays.
    if (!functions_.try_emplace(name, std::move(handler)).second) ULVO_THROW(exception(6));
}

void function_call_dispatcher::dispatch(const std::string& name, std::uint32_t argument_count, binary_stream& in,
                                        binary_stream& out) const {
    const auto found = functions_.find(name);
    // Unknown names are refused before the trace line, so only registered names are logged.
    if (found == functions_.end()) ULVO_THROW(exception(7));
    ULVO_LOG(trace) << L"Received RPC call for " << name;
    // A name registered with an empty handler fails with std::bad_function_call, which the
    // constructor registered, so it reaches the client as that type.
    if (!found->second) ULVO_THROW(std::bad_function_call());
    found->second(argument_count, in, out);
}

std::vector<std::string> function_call_dispatcher::function_names() const {
    std::vector<std::string> names;
    names.reserve(functions_.size());
    for (const auto& entry : functions_) names.push_back(entry.first);
    return names;
}

void function_call_dispatcher::serialize_exception(binary_stream& out, const std::exception& e) const {
    // The lookup is by exact dynamic type, not by the nearest base. A std::domain_error, which is
    // not registered, falls back to the std::exception entry and reaches the client as
    // "std::exception", where it is rebuilt as received_exception.
    const std::string type_name = common::details::demangled_type_name(typeid(e));
    ULVO_LOG(trace) << L"Serializing exception " << type_name;
    auto found = exceptions_.find(typeid(e));
    if (found == exceptions_.end()) {
        ULVO_LOG(debug) << L"Exception " << type_name << L" was not found in exceptions list";
        found = exceptions_.find(typeid(std::exception));
        if (found == exceptions_.end()) ULVO_THROW(std::logic_error("std::exception was not registered"));
    }
    // In the entry, first is the wire name and second is the serializer, so the fallback writes
    // "std::exception" and not the thrown type's name.
    found->second.second(out, found->second.first, e);
}

namespace details {

void write_status(binary_stream& out, response_type status) { out.write(static_cast<std::uint8_t>(status)); }

void write_call_header(binary_stream& out, const std::string& function_name) {
    if (function_name.empty()) ULVO_THROW(exception(5));
    out.write(function_name);
    out.write(std::uint32_t{0});
}

void deserialize_exception(binary_stream& in, exception_deserializer deserializer, category_resolver resolver) {
    const std::string wire_name = read_text(in);
    // The name is the peer's bytes: logged leniently, so no text can make the log line fail.
    ULVO_LOG(trace) << L"Deserializing exception: " << string_conversion::utf8_to_wide_lenient(wire_name);
    // A deserializer throws for the names it knows and returns for the others, so control falls
    // through to the standard table (see application_exceptions_thrower).
    if (deserializer != nullptr) deserializer(wire_name, in, resolver);
    for (const auto& thrower : standard_throwers) {
        if (thrower.wire_name == wire_name) thrower.rebuild_and_throw(in, resolver);
    }
    // A name that nobody knows gets the same error as a deserialization_error status.
    ULVO_THROW(exception(3));
}

void check_response_status(binary_stream& in, exception_deserializer deserializer, category_resolver resolver) {
    std::uint8_t status = 0;
    in.read(status);
    // The byte is cast without a range check. A value that no case names skips the switch and
    // reaches the error at 483, and the exception case always throws inside deserialize_exception.
    switch (static_cast<response_type>(status)) {
        case response_type::success:
            return;
        case response_type::deserialization_error:
            ULVO_THROW(exception(3));
        case response_type::unknown_exception:
            ULVO_THROW(exception(4));
        case response_type::exception:
            deserialize_exception(in, deserializer, resolver);
    }
    ULVO_THROW(exception(8));
}

}  // namespace details
}  // namespace rpc_light
