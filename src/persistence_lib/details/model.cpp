/*
 * Builds the store's table model from declaration functions and answers lookups on it: tables by
 * name, older models by version, and a table's primary-key column. The helpers under details check
 * a table's shape before statements are built for it. They test whether an insert would carry no
 * column of its own and whether a tuple's element count matches the table's columns.
 */
#include "persistence_lib/model.h"

#include <stdexcept>

#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

namespace persistence {

column_type integer_column_type() { return {integer_type, "INTEGER"}; }
column_type text_column_type() { return {text_type, "TEXT"}; }
// An enum is stored as INTEGER and told apart only by its kind.
column_type enum_column_type() { return {enum_type, "INTEGER"}; }

bool is_complex_kind(column_kind kind) noexcept {
    return kind == link || kind == tuple || kind == array;
}

db_model_impl::db_model_impl(std::uint16_t version, const std::vector<table_declaration>& declarations)
    : version_(version) {
    ULVO_TRACE_SCOPE("persistence::db_model_impl::db_model_impl");
    // Each declaration function is called once, and the table it returns is filed under its own
    // name.
    for (const table_declaration declare : declarations) {
        table_definition table = declare();
        // The name is copied out before the move, because the table is moved from in the next
        // line.
        const std::string name = table.name;
        tables_.emplace(name, std::move(table));
    }
}

std::vector<std::string> db_model_impl::get_table_names() const {
    std::vector<std::string> names;
    names.reserve(tables_.size());
    for (const auto& entry : tables_) names.push_back(entry.first);
    return names;
}

table_definition db_model_impl::get_table(const std::string& name) const {
    const auto found = tables_.find(name);
    if (found == tables_.end()) {
        ULVO_THROW(std::invalid_argument("A table was not found in the model."), L"Could not found table: ", name);
    }
    return found->second;
}

// Only versions added through register_older_model are found. Any other version, including one
// never registered, throws std::invalid_argument.
const db_model& db_model_impl::get_model_for_version(std::uint16_t version) const {
    const auto found = older_models_.find(version);
    if (found == older_models_.end()) throw std::invalid_argument("Could not find db model for specified version.");
    return *found->second;
}

void db_model_impl::register_older_model(std::uint16_t version, std::unique_ptr<db_model> model) {
    older_models_.emplace(version, std::move(model));
}

// Returns the first primary-key column in column order. A table without one throws
// std::logic_error.
std::string get_primary_key_name(const table_definition& table) {
    for (const column_definition& column : table.columns) {
        if (column.kind == primary_key) return column.name;
    }
    ULVO_THROW(std::logic_error("A primary key was not found."), L"Table: ", table.name);
}

namespace details {

// True when every column is a primary key, link or array, so none becomes a column of the
// statement; a tuple column makes it false. An empty column list also gives true.
// make_insert_layout then writes "default values".
bool is_empty_insert_update_query(const table_definition& table) {
    ULVO_TRACE_SCOPE("persistence::details::is_empty_insert_update_query");
    for (const column_definition& column : table.columns) {
        if (column.kind != primary_key && column.kind != link && column.kind != array) return false;
    }
    return true;
}

// The counts must match exactly; otherwise std::logic_error is thrown with both numbers.
void check_tuple_size(const table_definition& table, std::size_t element_count) {
    if (table.columns.size() != element_count) {
        ULVO_THROW(std::logic_error("Tuple's size and number of columns in object's model differs."),
                   L"Table: ", table.name, L", columns: ", table.columns.size(), L", tuple elements: ",
                   element_count);
    }
}

}  // namespace details
}  // namespace persistence
