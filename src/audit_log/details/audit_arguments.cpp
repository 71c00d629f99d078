/*
 * Places a caller's arguments where a message's insertion strings expect them, guided by the
 * insertion table, and cuts any over-long argument so that it ends in the localized truncation
 * marker. Classifies a message id by its top two bits into an event type and decides from the
 * audit level's bits whether that type is written. The audit level itself is read from the
 * registry, and a failed read falls back to the level that lets everything through.
 */
#include "audit_log/audit_arguments.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "localization/message.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace audit_log::details {
namespace {

// Pads to eight digits, so 0x1A becomes "0x0000001A", keeping ids in error texts the same width.
std::wstring hex_id(std::uint32_t message_id) {
    std::wostringstream text;
    text << L"0x" << std::uppercase << std::hex << std::setw(8) << std::setfill(L'0') << message_id;
    return text.str();
}

// A linear scan in which the first row with the id wins; an id without a row yields nullptr, which
// reposition_arguments turns into error 5119.
const insertion_traits* find_traits(std::uint32_t message_id) noexcept {
    for (const insertion_traits& row : insertion_traits_table()) {
        if (row.message_id == message_id) return &row;
    }
    return nullptr;
}

// The longest prefix of `text` that takes at most `units` UTF-16 code units; a character beyond
// U+FFFF is never split.
std::wstring utf16_prefix(const std::wstring& text, std::size_t units) {
    std::size_t taken = 0;
    std::size_t count = 0;
    for (const wchar_t c : text) {
        // A code point above U+FFFF takes a surrogate pair in UTF-16, so it counts as two units.
        const std::size_t width = static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
        // Stops at the first character that does not fit: with units 3 and "ab" followed by an
        // emoji, a and b take 2 units, the emoji would need 4, and "ab" is returned.
        if (taken + width > units) break;
        taken += width;
        ++count;
    }
    return text.substr(0, count);
}

std::wstring truncate_insertion_string(const std::wstring& argument, std::size_t length) {
    ULVO_TRACE_SCOPE("audit_log::details::truncate_insertion_string");
    ULVO_LOG(debug) << L"Insertion string is greater then max TVR insertion string size. Actual: " << length
                    << L". Max allowable: " << max_insertion_string_length;
    const std::wstring marker = localization::get_message(truncation_marker_message_id);
    // Capping the marker at 1999 keeps the subtraction below from wrapping; a 3-unit marker leaves
    // a 1996-unit prefix, for 1999 units in all.
    const std::size_t marker_length = std::min(string_conversion::utf16_length(marker), max_insertion_string_length);
    return utf16_prefix(argument, max_insertion_string_length - marker_length) + marker;
}

}  // namespace

std::vector<std::wstring> reposition_arguments(std::vector<std::wstring> arguments, std::uint32_t message_id) {
    ULVO_TRACE_SCOPE("audit_log::details::reposition_arguments");
    // Returning before the lookup is why an empty list passes for any id, even one with no row.
    if (arguments.empty()) return arguments;

    const insertion_traits* traits = find_traits(message_id);
    if (traits == nullptr) {
        common::throw_application_error(app_error::insertion_traits_not_found,
                                        L"Can't find insertions traits for message id: ", hex_id(message_id));
    }
    if (arguments.size() != traits->arguments_count) {
        common::throw_application_error(app_error::argument_count_mismatch, L"message id: ", hex_id(message_id), L". ",
                                        traits->arguments_count, L" arguments are required, but ", arguments.size(),
                                        L" arguments are passed.");
    }

    // The vector is sized by the largest of all 16 positions, not only the first arguments_count,
    // and positions no argument fills stay empty strings.
    const std::uint32_t largest = *std::max_element(traits->positions.begin(), traits->positions.end());
    std::vector<std::wstring> result(static_cast<std::size_t>(largest) + 1);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::wstring& target = result[traits->positions[i]];
        const std::size_t length = string_conversion::utf16_length(arguments[i]);
        // An argument that fits is moved; only an over-long one is copied, as a prefix plus the
        // marker.
        target = length <= max_insertion_string_length ? std::move(arguments[i])
                                                       : truncate_insertion_string(arguments[i], length);
    }
    return result;
}

std::uint16_t get_event_type(std::uint32_t message_id, bool audit_flag) noexcept {
    // For example, 0xC1000093 >> 30 is 3, an error or audit failure, while 0x42010BBC >> 30 is 1,
    // information.
    switch (message_id >> 30) {
        case 0:
            return event_type_audit_success;
        case 1:
            return event_type_information;
        case 2:
            return event_type_warning;
        default:
            return audit_flag ? event_type_audit_failure : event_type_error;
    }
}

bool filter_message_by_audit_level(std::uint32_t audit_level, std::uint16_t event_type) {
    switch (event_type) {
        // Type 0 is treated as information, so it needs the information bit.
        case 0:
        case event_type_information:
            return (audit_level & audit_level_information) != 0;
        case event_type_error:
        case event_type_audit_failure:
            return (audit_level & audit_level_errors) != 0;
        case event_type_warning:
        case event_type_audit_success:
            return (audit_level & audit_level_warnings) != 0;
        default:
            ULVO_LOG(debug) << L"Event type does not detected, event_type == " << event_type;
            return true;
    }
}

std::uint32_t get_audit_level_from_registry() {
    ULVO_TRACE_SCOPE("audit_log::details::get_audit_level_from_registry");
    try {
        return product_registry_settings::get_audit_level();
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Get audit level value from registry failed. Error details : " << e.what();
        return audit_level_everything;
    }
}

}  // namespace audit_log::details
