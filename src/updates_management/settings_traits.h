// The two aliased settings lists of the update service: update sources and schedule items, with
// what settings_list_t needs to know of each row type.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>

#include "common/settings_list.h"
#include "common/updates_management_types.h"
#include "persistence_lib/update_tables.h"
#include "updates_management/settings_texts.h"

namespace management::updates::details {

// Specialization that tells settings_list_t how to reach the id, alias and predefined flag of an
// update source row and how to print one; each accessor only forwards to the field helpers.
template <>
struct settings_traits<update_source_parameters_t> {
    using row_type = update_source_parameters_t;
    static constexpr const wchar_t* kind_name = L"update source parameters";
    // Column index of the alias within the row type; the two kinds differ (4 here, 2 for schedule
    // items), so it is set per kind.
    static constexpr unsigned alias_column = 4;
    // The non-const overloads hand out references, so a caller can set a row's id or alias in
    // place.
    static std::int64_t& id(row_type& row) { return field::id(row); }
    static std::int64_t id(const row_type& row) { return field::id(row); }
    static std::wstring& alias(row_type& row) { return field::alias(row); }
    static const std::wstring& alias(const row_type& row) { return field::alias(row); }
    static bool predefined(const row_type& row) { return field::predefined(row); }
    // Qualified call to the settings_texts.h rendering, where a set proxy password is shown as
    // "******".
    static void write(std::wostream& stream, const row_type& row) { management::updates::operator<<(stream, row); }
};

template <>
struct settings_traits<schedule_item_t> {
    using row_type = schedule_item_t;
    static constexpr const wchar_t* kind_name = L"update schedule";
    static constexpr unsigned alias_column = 2;
    static std::int64_t& id(row_type& row) { return field::id(row); }
    static std::int64_t id(const row_type& row) { return field::id(row); }
    // Schedule items keep their alias in schedule_alias, not alias.
    static std::wstring& alias(row_type& row) { return field::schedule_alias(row); }
    static const std::wstring& alias(const row_type& row) { return field::schedule_alias(row); }
    static bool predefined(const row_type& row) { return field::predefined(row); }
    // A schedule row renders as nothing, so this writes no text.
    static void write(std::wostream& stream, const row_type& row) { management::updates::operator<<(stream, row); }
};

using update_sources_list = settings_list::settings_list_t<settings_traits<update_source_parameters_t>>;
using schedule_items_list = settings_list::settings_list_t<settings_traits<schedule_item_t>>;

}  // namespace management::updates::details
