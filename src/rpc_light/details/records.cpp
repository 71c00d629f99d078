/*
 * Writes and reads the update service's records as std::tuple values, one element after another
 * through binary_stream's typed writers and readers. write_elements and read_elements walk a tuple
 * with a comma fold, and they recurse into nested tuples so that parameter groups stay inline. The
 * template argument `first` sets the index where the walk starts. with_id starts at element 0;
 * without_id skips element 0, and a reader then leaves that element value-initialized. The public
 * functions only choose the record type and the starting index. The lists rely on the stream's own
 * vector support, except the package list, which writes a tag, a count and then each record.
 */
#include "rpc_light/records.h"

#include <tuple>
#include <type_traits>
#include <utility>

namespace serialization {
namespace {

// Only std::tuple is recursed into. A std::pair or any other type is handed to stream.write or
// stream.read as a single value.
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};

// Each element with the writer of its type, nested tuples (the source's parameter groups) in
// place; `first` skips the id of records that travel without it.
template <std::size_t first = 0, class Tuple>
void write_elements(binary_stream& stream, const Tuple& record) {
    // A comma fold evaluates left to right, so elements go out in tuple order. For example, a
    // 4-element record with first = 1 gives indices 0..2, which writes get<1>, get<2> and get<3>.
    // The recursive call uses first = 0, so a nested group is written whole.
    [&]<std::size_t... i>(std::index_sequence<i...>) {
        (
            [&](const auto& element) {
                if constexpr (is_tuple<std::decay_t<decltype(element)>>::value) {
                    write_elements(stream, element);
                } else {
                    stream.write(element);
                }
            }(std::get<first + i>(record)),
            ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple> - first>{});
}

template <std::size_t first = 0, class Tuple>
void read_elements(binary_stream& stream, Tuple& record) {
    // This mirrors write_elements index for index. A reader and a writer agree only when both use
    // the same `first` for the same record type.
    [&]<std::size_t... i>(std::index_sequence<i...>) {
        (
            [&](auto& element) {
                if constexpr (is_tuple<std::decay_t<decltype(element)>>::value) {
                    read_elements(stream, element);
                } else {
                    stream.read(element);
                }
            }(std::get<first + i>(record)),
            ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple> - first>{});
}

template <std::size_t first, class Tuple>
Tuple read_record(binary_stream& stream) {
    // The record is value-initialized, so an element skipped by `first` stays at its zero or empty
    // value.
    Tuple record{};
    read_elements<first>(stream, record);
    return record;
}

constexpr std::size_t with_id = 0;
constexpr std::size_t without_id = 1;

}  // namespace

void serialize_update_package_info(binary_stream& stream, const management::updates::update_package_info_t& package) {
    write_elements<with_id>(stream, package);
}

void serialize_update_package_list(binary_stream& stream,
                                   const std::vector<management::updates::update_package_info_t>& packages) {
    // The list is one item_list tag byte and a 64-bit little-endian count, followed by the records
    // back to back with no separator. A reader has to take exactly `count` records in order.
    stream.push_back(static_cast<std::uint8_t>(value_tag::item_list));
    details::write_uint64_le(stream, packages.size());
    for (const auto& package : packages) serialize_update_package_info(stream, package);
}

void serialize_task_info(binary_stream& stream, const management::updates::task_info_t& task) {
    write_elements<with_id>(stream, task);
}

void serialize_update_settings(binary_stream& stream, const management::updates::update_settings_t& settings) {
    write_elements<without_id>(stream, settings);
}

void serialize_source_parameters(binary_stream& stream,
                                 const management::updates::update_source_parameters_t& source) {
    write_elements<without_id>(stream, source);
}

void serialize_schedule_item(binary_stream& stream, const management::updates::schedule_item_t& item) {
    write_elements<without_id>(stream, item);
}

// The whole vector goes to the stream's vector writer; element framing is the stream's.
void serialize_alias_list(binary_stream& stream, const std::vector<std::wstring>& aliases) { stream.write(aliases); }

management::updates::update_package_info_t deserialize_update_package_info(binary_stream& stream) {
    return read_record<with_id, management::updates::update_package_info_t>(stream);
}

management::updates::task_info_t deserialize_task_info(binary_stream& stream) {
    return read_record<with_id, management::updates::task_info_t>(stream);
}

management::updates::update_settings_t deserialize_update_settings(binary_stream& stream) {
    return read_record<without_id, management::updates::update_settings_t>(stream);
}

management::updates::update_source_parameters_t deserialize_source_parameters(binary_stream& stream) {
    return read_record<without_id, management::updates::update_source_parameters_t>(stream);
}

management::updates::schedule_item_t deserialize_schedule_item(binary_stream& stream) {
    return read_record<without_id, management::updates::schedule_item_t>(stream);
}

std::vector<std::wstring> deserialize_alias_list(binary_stream& stream) {
    std::vector<std::wstring> aliases;
    // A list whose tags or element types do not match makes the stream's read fail, and this
    // function adds no check of its own.
    stream.read(aliases);
    return aliases;
}

// Reads the vector of 64-bit ids through the stream's vector reader.
std::vector<std::int64_t> deserialize_id_list(binary_stream& stream) {
    std::vector<std::int64_t> ids;
    stream.read(ids);
    return ids;
}

}  // namespace serialization
