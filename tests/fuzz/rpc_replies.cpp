// A reply's bytes through the client's side of a call: the status check with the client's
// callbacks, then the result reader the first input byte picks. Every reply must end in a result
// or an exception; a crash, an escaped non-standard object or an allocation the bytes do not
// hold is a find.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"

namespace {

namespace mu = management::updates;
using serialization::binary_stream;

template <class T>
void read_result(binary_stream& reply) {
    rpc_light::details::check_response_status(reply, &rpc_light::application_exceptions_thrower,
                                              &rpc_light::application_category_resolver);
    T value{};
    rpc_light::details::read_value(reply, value);
}

using reader = void (*)(binary_stream&);
const reader readers[] = {
    [](binary_stream& reply) {
        rpc_light::details::check_response_status(reply, &rpc_light::application_exceptions_thrower,
                                                  &rpc_light::application_category_resolver);
    },
    &read_result<std::int64_t>,
    &read_result<std::uint64_t>,
    &read_result<mu::task_state_t>,
    &read_result<std::wstring>,
    &read_result<std::vector<std::int64_t>>,
    &read_result<std::vector<std::wstring>>,
    &read_result<mu::update_package_info_t>,
    &read_result<mu::task_info_t>,
    &read_result<mu::update_settings_t>,
    &read_result<mu::update_source_parameters_t>,
    &read_result<mu::schedule_item_t>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    binary_stream reply;
    reply.append(data + 1, size - 1);
    try {
        readers[data[0] % std::size(readers)](reply);
    } catch (const std::exception&) {
        // Every rebuilt exception, and every error of the call, is a std::exception.
    }
    return 0;
}
