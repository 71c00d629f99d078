// Named settings rows over one table of the service's database (update sources, schedule items).
//
// A list forwards to the object store, logs each change at TRACE, refuses to write a row whose
// predefined flag is set, and gives a row created without a name (alias) a generated one. Which
// table, which column holds the alias and how a row is logged come from the traits of the row
// type (management::updates::details::settings_traits, specialised beside each row type).
//
// The list has no lock of its own: every store operation is one transaction of the store, and two
// callers generating a copy alias at the same moment can compute the same candidate (the table's
// unique alias column then refuses the second). The store is borrowed; its owner keeps it alive
// for as long as the list is used. Everything the store throws reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"

namespace management::updates::details {

// For a row type Row, a specialisation provides:
//   using row_type = Row;
//   static constexpr const wchar_t* kind_name;         // in log texts
//   static constexpr unsigned alias_column;            // the alias column's index
//   static std::int64_t& id(row_type&); static std::int64_t id(const row_type&);
//   static std::wstring& alias(row_type&); static const std::wstring& alias(const row_type&);
//   static bool predefined(const row_type&);
//   static void write(std::wostream&, const row_type&); // the row's log rendering
template <class Row>
struct settings_traits;

}  // namespace management::updates::details

namespace settings_list {

// The alias without a trailing " <number>": "X 2" gives "X", "X 2 3" gives "X 2", " 5" gives "".
// An alias without a blank, ending in a blank, or whose last word does not start with a number
// comes back unchanged; digits followed by letters count as a number ("X 2b" gives "X").
inline std::wstring get_alias_base_name(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("settings_list::get_alias_base_name");
    const std::size_t blank = alias.rfind(L' ');
    if (blank == std::wstring::npos || blank + 1 == alias.size()) return alias;
    std::wistringstream tail(alias.substr(blank + 1));
    std::uint64_t number = 0;
    if (!(tail >> number)) return alias;
    return alias.substr(0, blank);
}

template <class Traits>
class settings_list_t {
public:
    using row_type = typename Traits::row_type;
    // Makes a new alias from a given one (the empty alias included).
    using copy_alias_function = std::function<std::wstring(const std::wstring&)>;

    settings_list_t(persistence::sqlite_storage* storage, copy_alias_function get_copy_alias)
        : storage_(storage), get_copy_alias_(std::move(get_copy_alias)) {}

    // Stores the row and puts its new id into it; an empty alias is replaced first by the copy
    // alias of the empty alias (" 2", " 3", ...). A given alias is not checked here: the table's
    // unique column refuses a duplicate. A failed create leaves the id as it was.
    std::int64_t create_item(row_type& row) {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::create_item");
        if (Traits::alias(row).empty()) Traits::alias(row) = get_copy_alias_(std::wstring());
        const std::int64_t id = storage_->create(row);
        Traits::id(row) = id;
        ULVO_LOG(trace) << L"Item " << Traits::kind_name << L" id = " << id << L" was created";
        return id;
    }

    // Removes the stored row with the row's id; predefined rows may be removed.
    void delete_item(const row_type& row) {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::delete_item");
        storage_->remove(row);
        ULVO_LOG(trace) << L"Item " << Traits::kind_name << L" id = " << Traits::id(row) << L" was deleted";
    }

    // Writes the row over the stored row with its id. A row whose own predefined flag is set is
    // refused with std::invalid_argument "Failed to update predefined item <id>" and nothing is
    // written; the stored row's flag is not consulted.
    void update_item(const row_type& row) {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::update_item");
        const std::int64_t id = Traits::id(row);
        ULVO_LOG(trace) << L"Updating " << Traits::kind_name << L" id = " << id;
        if (Traits::predefined(row)) {
            ULVO_LOG(error) << L"Failed to update predefined item '" << Traits::kind_name << L"' id = " << id;
            ULVO_THROW(std::invalid_argument("Failed to update predefined item " + std::to_string(id)));
        }
        std::wostringstream rendering;
        Traits::write(rendering, row);
        if (!rendering.str().empty()) ULVO_LOG(trace) << rendering.str();
        storage_->update(row);
    }

    std::uint32_t size() const {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::size");
        return storage_->template count_rows<row_type>();
    }

    std::vector<std::int64_t> retrieve_ids() const {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::retrieve_ids");
        ULVO_LOG(trace) << L"List all '" << Traits::kind_name << L"' items";
        return storage_->template retrieve_ids<row_type>();
    }

    // Every row, in the order the table returns them.
    void for_each(const std::function<void(const row_type&)>& functor) const {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::for_each");
        storage_->template for_each_item<row_type>(functor);
    }

    // The rows the filter selects; an empty filter selects all.
    std::vector<row_type> filter_objects(const persistence::query_filter<row_type>& filter) const {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::filter_objects");
        return storage_->filter_objects(filter);
    }

    template <class Value>
    std::vector<row_type> filter_objects_by_field(unsigned column_index, const Value& value) const {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::filter_objects_by_field");
        return storage_->template filter_objects_by_field<row_type>(column_index, value);
    }

    // True when no row holds `value` as its alias.
    bool is_unique_property(const std::wstring& value) const {
        ULVO_TRACE_SCOPE("settings_list::settings_list_t::is_unique_property");
        return filter_objects_by_field(Traits::alias_column, value).empty();
    }

private:
    persistence::sqlite_storage* storage_;
    copy_alias_function get_copy_alias_;
};

// The first of "<base> 2", "<base> 3", ... that no row of the list holds, where base is the
// alias's base name. Reads the table once per candidate.
template <class Traits>
std::wstring get_copy_alias(const settings_list_t<Traits>& list, const std::wstring& alias) {
    ULVO_TRACE_SCOPE("settings_list::get_copy_alias");
    const std::wstring base = get_alias_base_name(alias);
    for (std::uint64_t n = 2;; ++n) {
        std::wstring candidate = base + L" " + std::to_wstring(n);
        if (list.is_unique_property(candidate)) return candidate;
    }
}

}  // namespace settings_list
