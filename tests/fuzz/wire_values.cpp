// Bytes from a peer through every reader of the wire values: the first byte picks the reader, the
// rest is the stream. A reader must yield a value or one of the deserialization errors (or, for
// error codes and exceptions, rpc_light::exception 9); a value must survive writing and reading
// again unchanged. Anything else escapes and counts as a find.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_lib/application_exception.h"
#include "error_lib/rpc_light_error.h"
#include "error_lib/win32_error.h"
#include "diag_core/exception_transfer.h"
#include "rpc_light/records.h"

namespace {

using serialization::binary_stream;
namespace mu = management::updates;

// Maps a category name and value to an error code: "application" and "win32" are handled, so
// ("win32", 5) yields win32::make_error_code(5); any other name returns false and leaves code
// untouched.
bool resolve_application_and_win32(int value, const std::string& name, std::error_code& code) {
    if (name == "application") {
        code = common::make_application_error_code(value);
    } else if (name == "win32") {
        code = win32::make_error_code(value);
    } else {
        return false;
    }
    return true;
}

// Reads one value, writes it to a fresh stream, and reads that back; an error from the first read
// propagates to the catches in LLVMFuzzerTestOneInput.
template <class T, class Read, class Write>
void round_trip(binary_stream& in, Read read, Write write) {
    const T value = read(in);
    binary_stream out;
    write(out, value);
    const T again = read(out);
    // The second read must equal the first and use up every written byte, so the writer never
    // emits more than the reader takes.
    if (!(again == value) || out.remaining() != 0) std::abort();
}

// For types the stream reads and writes itself; the value starts value-initialized before the read
// fills it.
template <class T>
void kind(binary_stream& in) {
    round_trip<T>(
        in,
        [](binary_stream& s) {
            T value{};
            s.read(value);
            return value;
        },
        [](binary_stream& s, const T& value) { s.write(value); });
}

// T is deduced from both function pointers, so the reader and writer passed must name the same
// record type.
template <class T>
void record(binary_stream& in, T (*read)(binary_stream&), void (*write)(binary_stream&, const T&)) {
    round_trip<T>(in, read, write);
}

template <class E>
void exception_payload(binary_stream& in) {
    const E received = E::deserialize(in, &resolve_application_and_win32);
    binary_stream out;
    // serialize puts a name string ahead of the payload, and the read below takes that string off
    // before the payload is parsed again.
    received.serialize(out, "x");
    std::string name;
    out.read(name);
    const E again = E::deserialize(out, &resolve_application_and_win32);
    // The rebuilt exception must match in both its code and its message text.
    if (again.code() != received.code() || std::strcmp(again.what(), received.what()) != 0) std::abort();
}

// With a fixed underlying type and no enumerators, every 32-bit value is a valid value of this
// enum.
enum class some_enum : std::uint32_t {};

// Adapters giving both list writers the (stream, const value&) shape that record's pointer
// parameter requires.
void write_alias_list(binary_stream& s, const std::vector<std::wstring>& v) { serialization::serialize_alias_list(s, v); }
void write_id_list(binary_stream& s, const std::vector<std::int64_t>& v) { s.write(v); }

using reader = void (*)(binary_stream&);
// Twenty readers, picked by the first byte modulo the count: 0 and 20 pick std::uint8_t, 17 the
// error code, 255 the source parameters.
const reader readers[] = {
    &kind<std::uint8_t>,
    &kind<std::uint16_t>,
    &kind<std::uint32_t>,
    &kind<std::uint64_t>,
    &kind<bool>,
    &kind<std::int32_t>,
    &kind<std::int64_t>,
    &kind<std::string>,
    &kind<std::wstring>,
    &kind<some_enum>,
    [](binary_stream& in) { record(in, &serialization::deserialize_id_list, &write_id_list); },
    [](binary_stream& in) { record(in, &serialization::deserialize_alias_list, &write_alias_list); },
    [](binary_stream& in) {
        record(in, &serialization::deserialize_update_package_info, &serialization::serialize_update_package_info);
    },
    [](binary_stream& in) { record(in, &serialization::deserialize_task_info, &serialization::serialize_task_info); },
    [](binary_stream& in) {
        record(in, &serialization::deserialize_update_settings, &serialization::serialize_update_settings);
    },
    [](binary_stream& in) {
        record(in, &serialization::deserialize_source_parameters, &serialization::serialize_source_parameters);
    },
    [](binary_stream& in) {
        record(in, &serialization::deserialize_schedule_item, &serialization::serialize_schedule_item);
    },
    [](binary_stream& in) {
        // The error code is written with its category and read back through the same resolver, and
        // must compare equal.
        const std::error_code code = rpc_light::details::deserialize_error_code(in, &resolve_application_and_win32);
        binary_stream out;
        serialization::write_error_code(out, code);
        if (rpc_light::details::deserialize_error_code(out, &resolve_application_and_win32) != code) std::abort();
    },
    &exception_payload<common::application_exception>,
    &exception_payload<win32::exception>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, so there is nothing to run.
    if (size == 0) return 0;
    binary_stream stream;
    stream.append(data + 1, size - 1);
    try {
        readers[data[0] % std::size(readers)](stream);
    } catch (const serialization::deserialization_partial_buffer_error&) {
    } catch (const serialization::deserialization_type_error&) {
    } catch (const rpc_light::exception& e) {
        // Any other rpc_light code is rethrown and escapes as a find.
        if (e.code() != rpc_light::make_error_code(9)) throw;
    }
    return 0;
}
