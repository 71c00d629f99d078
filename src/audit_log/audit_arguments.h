// Audit message arguments and levels: where a caller's arguments go among a message's insertion
// strings, how long one insertion string may be, the event type of a message id and which event
// types the administrator's audit level lets through.
//
// Pure functions over constant data, except for the registry read and the localized truncation
// marker; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/product_registry_values.h"

namespace audit_log::details {

// Event types, as the event log numbers them.
inline constexpr std::uint16_t event_type_error = 1;
inline constexpr std::uint16_t event_type_warning = 2;
inline constexpr std::uint16_t event_type_information = 4;
inline constexpr std::uint16_t event_type_audit_success = 8;
inline constexpr std::uint16_t event_type_audit_failure = 16;

// Bits of the audit level.
inline constexpr std::uint32_t audit_level_errors = 1;       // errors and audit failures
inline constexpr std::uint32_t audit_level_warnings = 2;     // warnings and audit successes
inline constexpr std::uint32_t audit_level_information = 4;  // information (and severity-0 type 0)
inline constexpr std::uint32_t audit_level_everything = product_registry_values::audit_level_all;

// The longest insertion string, in UTF-16 code units.
inline constexpr std::size_t max_insertion_string_length = 1999;
// The localized text that ends an insertion string cut to that length.
inline constexpr std::uint32_t truncation_marker_message_id = 0x42010BBC;

// One row of the insertion table: argument i of the caller becomes insertion string positions[i].
struct insertion_traits {
    std::uint32_t message_id;
    std::uint32_t arguments_count;
    std::array<std::uint32_t, 16> positions;
};

// The table, one row per message id.
std::span<const insertion_traits> insertion_traits_table() noexcept;

// The arguments placed where the message's text expects them; the gaps are empty strings. An
// empty list comes back unchanged for any id. Application error 5119 when the id has no row, 5120
// when the count differs from the row's; an argument longer than 1999 UTF-16 units is cut to 1999
// ending in the truncation marker (so the localized marker must exist).
std::vector<std::wstring> reposition_arguments(std::vector<std::wstring> arguments, std::uint32_t message_id);

// The event type of a message id by its severity (the top two bits); `audit_flag` turns an error
// into an audit failure.
std::uint16_t get_event_type(std::uint32_t message_id, bool audit_flag) noexcept;

// True when an event of `event_type` is written at `audit_level`. An unknown type always passes.
bool filter_message_by_audit_level(std::uint32_t audit_level, std::uint16_t event_type);

// The registry's AuditLevel, or 7 (everything) when it cannot be read.
std::uint32_t get_audit_level_from_registry();

}  // namespace audit_log::details
