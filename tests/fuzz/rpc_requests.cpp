// A peer's request bytes through the service's request processing, against a dispatcher holding
// every adapter shape. Whatever the bytes, the reply must be a valid status (0 to 3), and a
// status-3 reply must parse back into the exception it carries. Anything else is a find.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "error_lib/application_exception.h"
#include "error_lib/win32_error.h"

using common::app_error;

namespace {

namespace mu = management::updates;
using rpc_light::details::call_adapter;
using serialization::binary_stream;

// Functions that take an id fail for a negative one, so replies carry exceptions too.
std::int64_t checked(std::int64_t id) {
    // A negative id throws a registered application exception and zero throws a registered win32
    // exception, so only positive ids reach the return: -1 and 0 fail, 7 returns 7.
    if (id < 0) throw common::application_exception(common::make_error_code(app_error::update_service_not_initialized), std::string("abc"));
    if (id == 0) throw win32::exception(win32::make_error_code(2), std::string("open"));
    return id;
}

// Builds the one dispatcher the target serves from: two exception types registered under names,
// then one adapter per name under the shared prefix, each with a fixed body so every reply kind
// (value, void, vector, record, thrown error) can be produced.
rpc_light::function_call_dispatcher make_dispatcher() {
    rpc_light::function_call_dispatcher d;
    // Registering both types lets calls that end in checked's throws be sent back as exceptions
    // the reply side can rebuild by name.
    d.register_exception<common::application_exception>("common::application_exception");
    d.register_exception<win32::exception>("win32::exception");
    const std::string p = "management::updates::";
    // These are captured by copy through [=], so the adapters keep their own records after
    // make_dispatcher returns.
    const mu::update_package_info_t package{1, L"v", L"/p", 2, mu::package_status_t::accepted, L"w"};
    const mu::schedule_item_t item{0, L"0 3 * * *", L"s", L"a", true};
    d.register_function(p + "get_update_packages_list", call_adapter<std::vector<mu::update_package_info_t>()>([=] {
                            return std::vector<mu::update_package_info_t>{package};
                        }));
    d.register_function(p + "get_task_state", call_adapter<mu::task_state_t(std::int64_t)>([](std::int64_t id) {
                            checked(id);
                            return mu::task_state_t::running;
                        }));
    d.register_function(p + "start_update_task", call_adapter<std::int64_t()>([] { return std::int64_t{5}; }));
    // checked is the adapter's function itself, so its returned id is the reply value and its
    // throws are the call's errors.
    d.register_function(p + "start_update_version_change_task", call_adapter<std::int64_t(std::int64_t)>(&checked));
    d.register_function(p + "cancel_task", call_adapter<void(std::int64_t)>([](std::int64_t id) { checked(id); }));
    d.register_function(p + "list_tasks", call_adapter<std::vector<std::int64_t>()>([] {
                            return std::vector<std::int64_t>{1, 2};
                        }));
    d.register_function(p + "get_task_info", call_adapter<mu::task_info_t(std::int64_t)>([](std::int64_t id) {
                            // checked runs while the record is being built, so a non-positive id
                            // throws before any record exists.
                            return mu::task_info_t{checked(id), mu::task_state_t::queued, 1, 0, mu::task_type_t::update};
                        }));
    d.register_function(p + "get_update_package_info", call_adapter<mu::update_package_info_t(std::int64_t)>(
                                                           [=](std::int64_t id) {
                                                               checked(id);
                                                               return package;
                                                           }));
    d.register_function(p + "get_current_update_info", call_adapter<mu::update_package_info_t()>([=] { return package; }));
    d.register_function(p + "get_common_update_settings", call_adapter<mu::update_settings_t()>([] {
                            return mu::update_settings_t{0, 3, 30, mu::auto_update_state_t::off};
                        }));
    d.register_function(p + "set_common_update_settings",
                        call_adapter<void(mu::update_settings_t)>([](const mu::update_settings_t& s) {
                            // std::out_of_range is a std::exception outside the registered types,
                            // which gives a thrown error that has no registered name.
                            if (mu::field::number_of_updates_to_keep(s) == 0) throw std::out_of_range("0");
                        }));
    d.register_function(p + "create_source_parameters", call_adapter<void(mu::update_source_parameters_t)>(
                                                            [](const mu::update_source_parameters_t&) {}));
    d.register_function(p + "delete_source_parameters", call_adapter<void(std::wstring)>([](const std::wstring& alias) {
                            // An empty alias throws std::invalid_argument; any other alias returns
                            // normally.
                            if (alias.empty()) throw std::invalid_argument("empty alias");
                        }));
    d.register_function(p + "get_update_source_parameters",
                        call_adapter<mu::update_source_parameters_t(std::wstring)>([](const std::wstring& alias) {
                            // The requested alias is echoed into an otherwise value-initialized
                            // record, so bytes from the request come back in the reply.
                            mu::update_source_parameters_t source{};
                            mu::field::alias(source) = alias;
                            return source;
                        }));
    d.register_function(p + "list_update_source_parameters", call_adapter<std::vector<std::wstring>()>([] {
                            return std::vector<std::wstring>{L"a"};
                        }));
    d.register_function(p + "get_update_destination_directory", call_adapter<std::wstring()>([] {
                            return std::wstring(L"/d");
                        }));
    // Every call of this name throws, whatever record it carries.
    d.register_function(p + "create_schedule_item", call_adapter<void(mu::schedule_item_t)>([](const mu::schedule_item_t&) {
                            throw 1;  // not a std::exception: status 2
                        }));
    d.register_function(p + "get_schedule_item", call_adapter<mu::schedule_item_t(std::wstring)>(
                                                     [=](const std::wstring&) { return item; }));
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A function-local static, built on the first input and reused by all later ones, so
    // registration cost is paid once per process.
    static const rpc_light::function_call_dispatcher dispatcher = make_dispatcher();
    binary_stream request;
    request.append(data, size);
    binary_stream reply;
    // The request bytes are read and the reply's status byte and payload are written into reply;
    // the lambda is how process_request reaches the dispatcher.
    rpc_light::details::process_request(
        request, dispatcher, reply,
        [](std::string name, std::uint32_t count, binary_stream& in, binary_stream& out) {
            // dispatcher has static storage duration, so the capture-less lambda may use it
            // directly.
            dispatcher.dispatch(name, count, in, out);
        });

    // Starts above the valid range, so if read leaves it unchanged the check below aborts.
    std::uint8_t status = 0xFF;
    reply.read(status);
    // Only statuses 0 to 3 are accepted.
    if (status > 3) std::abort();
    if (status == 1 || status == 2) {
        // Statuses 1 and 2 must consist of the status byte alone; any trailing byte aborts.
        if (reply.remaining() != 0) std::abort();
    } else if (status == 3) {
        try {
            // A status-3 payload must rebuild into an exception; the catches below sort how the
            // rebuild ends.
            rpc_light::details::deserialize_exception(reply, &rpc_light::application_exceptions_thrower,
                                                      &rpc_light::application_category_resolver);
        } catch (const serialization::deserialization_partial_buffer_error&) {
            // A truncated payload means the service wrote an exception it cannot read back.
            std::abort();
        } catch (const serialization::deserialization_type_error&) {
            // A payload holding the wrong type at some position fails the same way.
            std::abort();
        } catch (const rpc_light::exception& e) {
            // rpc_light::exception with code 3 or 9 aborts; any other code of that type passes.
            if (e.code().value() == 3 || e.code().value() == 9) std::abort();
        } catch (const std::exception&) {
        }
        // Whatever the rebuild ended in, it must have consumed the whole payload.
        if (reply.remaining() != 0) std::abort();
    }
    return 0;
}
