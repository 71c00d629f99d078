// The update service's records on the wire, for the service's call adapters and the client.
//
// A record is its elements' tagged values in row order (src/common/updates_management_types.h),
// nested groups written in place; there is no record tag, length or version. Package and task
// records travel with their id (they are only results); settings, update sources and schedule
// items travel without it, and their readers leave the id 0 for the receiver to supply. Readers
// start from a zeroed record and fail with the deserialization errors at the first element whose
// tag differs or whose bytes are missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/updates_management_types.h"
#include "diag_core/binary_stream.h"

namespace serialization {

void serialize_update_package_info(binary_stream& stream, const management::updates::update_package_info_t& package);
// 0x90, the count, then each package record.
void serialize_update_package_list(binary_stream& stream,
                                   const std::vector<management::updates::update_package_info_t>& packages);
void serialize_task_info(binary_stream& stream, const management::updates::task_info_t& task);
void serialize_update_settings(binary_stream& stream, const management::updates::update_settings_t& settings);
void serialize_source_parameters(binary_stream& stream,
                                 const management::updates::update_source_parameters_t& source);
void serialize_schedule_item(binary_stream& stream, const management::updates::schedule_item_t& item);
// 0x90, the count, then each alias as a complete wide string.
void serialize_alias_list(binary_stream& stream, const std::vector<std::wstring>& aliases);

management::updates::update_package_info_t deserialize_update_package_info(binary_stream& stream);
management::updates::task_info_t deserialize_task_info(binary_stream& stream);
management::updates::update_settings_t deserialize_update_settings(binary_stream& stream);
management::updates::update_source_parameters_t deserialize_source_parameters(binary_stream& stream);
management::updates::schedule_item_t deserialize_schedule_item(binary_stream& stream);
std::vector<std::wstring> deserialize_alias_list(binary_stream& stream);
// 0xC8: task ids or package ids.
std::vector<std::int64_t> deserialize_id_list(binary_stream& stream);

}  // namespace serialization
