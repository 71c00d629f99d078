/*
 * Builds the parts of insert, update and delete statements from a row. Each processor walks the
 * table's columns with column_index_ as its cursor. Simple values are recorded as named columns or
 * as SET pieces. A tuple column is handed to a tuple_params_processor, whose elements are then
 * spread into columns named after the tuple column and the element index, and whose child queries
 * are collected. make_insert_layout sorts the recorded columns by name into the INSERT text and
 * the value order that take_values follows.
 */
#include "persistence_lib/details/row_statements.h"

#include <algorithm>
#include <numeric>

namespace persistence::details {

// Each '?' takes the next value in order, written as a literal by to_sql_literal. Once the values
// run out, any remaining '?' stays as it is. A '?' inside quoted text counts as well.
std::string render_statement(const statement& s) {
    std::string result;
    std::size_t next = 0;
    for (const char c : s.text) {
        if (c == '?' && next < s.values.size()) {
            result += to_sql_literal(s.values[next++]);
        } else {
            result += c;
        }
    }
    return result;
}

statement make_sequence_query(const std::string& table_name) {
    // The table name is bound as a value rather than written into the text.
    return {"select seq from sqlite_sequence where name = ?", {table_name}};
}

void tuple_params_processor::add(sql_value value) {
    // emplace fails when the element index already has a value, which throws std::logic_error. The
    // index advances only after a successful add.
    if (!elements_.emplace(element_index_, std::move(value)).second) {
        ULVO_THROW(std::logic_error("Same tuple element's index was used twice."), L"Table: ", table_.name,
                   L", column index: ", column_index_, L", element: ", element_index_);
    }
    ++element_index_;
}

void insert_params_processor::check_index() const {
    if (column_index_ >= table_.columns.size()) {
        ULVO_THROW(std::logic_error("Column index is out of range."), L"Table: ", table_.name, L", index: ",
                   column_index_);
    }
}

// The cursor advances for every column, including a skipped key or complex column, so it stays
// aligned with the table's column list.
void insert_params_processor::add_simple(sql_value value) {
    const column_definition& column = table_.columns[column_index_];
    // The key is left to AUTOINCREMENT; link, tuple and array columns are no column of their own.
    if (column.kind != primary_key && !is_complex_kind(column.kind)) add_column(column.name, std::move(value));
    ++column_index_;
}

void insert_params_processor::add_column(std::string_view name, sql_value value) {
    for (const column_value& earlier : column_values_) {
        // The linear scan throws std::logic_error on a repeated name. make_insert_layout's sort
        // relies on this uniqueness.
        if (earlier.name == name) ULVO_THROW(std::logic_error("Column's name was used twice."), L"Column: ", name);
    }
    // Reserves once, on the first column, room for the table's column count. Tuple elements can
    // push the count past that.
    if (column_values_.empty()) column_values_.reserve(table_.columns.size());
    column_values_.push_back({name, std::move(value)});
}

// order holds positions in column_values_; at() throws std::out_of_range for a bad one. The values
// are moved out, so each can be taken only once.
sql_values insert_params_processor::take_values(const std::vector<std::size_t>& order) {
    sql_values values;
    values.reserve(order.size());
    for (const std::size_t position : order) values.push_back(std::move(column_values_.at(position).value));
    return values;
}

insert_layout make_insert_layout(const std::string& verb, const table_definition& table,
                                 const std::vector<insert_params_processor::column_value>& walked) {
    insert_layout layout;
    // A table with no column of its own gives "<verb> into <table> default values;" with an empty
    // value_order.
    if (is_empty_insert_update_query(table)) {
        layout.text.append(verb).append(" into ").append(table.name).append(" default values;");
        return layout;
    }
    // Names are unique (add_column), so the order is total.
    std::vector<std::size_t>& order = layout.value_order;
    order.resize(walked.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // For example, walked names b, a, c give order 1, 0, 2, the text "(a,b,c) values (?,?,?);",
    // and values from take_values(order) in that same order.
    std::sort(order.begin(), order.end(),
              [&walked](std::size_t a, std::size_t b) { return walked[a].name < walked[b].name; });
    layout.text.append(verb).append(" into ").append(table.name).append(" (");
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i != 0) layout.text += ',';
        layout.text.append(walked[order[i]].name);
    }
    layout.text.append(") values (");
    for (std::size_t i = 0; i < order.size(); ++i) layout.text.append(i == 0 ? "?" : ",?");
    layout.text.append(");");
    return layout;
}

// Checks the column's kind and element count first. The tuple processor gets an empty string as
// its third argument, where the update path passes the primary key value.
tuple_params_processor insert_params_processor::begin_tuple(std::size_t element_count) const {
    const column_definition& column = table_.columns[column_index_];
    if (column.kind != tuple) {
        ULVO_THROW(std::logic_error("Tuple type column is not marked as a tuple."), L"Column: ", column.name);
    }
    if (column.element_types.size() != element_count) {
        ULVO_THROW(std::logic_error("Size of the passed tuple differs from tuple's model."), L"Column: ", column.name);
    }
    return tuple_params_processor(table_, column_index_, std::string());
}

void insert_params_processor::end_tuple(const tuple_params_processor& tuple_processor) {
    const std::string& name = table_.columns[column_index_].name;
    for (const auto& [index, value] : tuple_processor.elements()) {
        // Names take the form "<column>_<index>", such as "pos_0" and "pos_1". Each name is stored
        // in element_names_ first, and add_column is given that stored string.
        element_names_.push_front(name + "_" + std::to_string(index));
        // The value is copied, since the tuple processor is taken as const.
        add_column(element_names_.front(), value);
    }
    child_queries_.insert(child_queries_.end(), tuple_processor.child_queries().begin(),
                          tuple_processor.child_queries().end());
    ++column_index_;
}

// Shared by the update and delete paths. Complex kinds are rejected, and the primary key's name,
// value and position (value_count_) are recorded. A second key throws std::logic_error, and at()
// throws past the last column.
const column_definition& key_recording_processor::take_simple_column(const sql_value& value) {
    const column_definition& column = table_.columns.at(column_index_);
    ULVO_LOG(trace) << L"Table's name: " << table_.name;
    ULVO_LOG(trace) << L"Column's name: " << column.name;
    if (is_complex_kind(column.kind)) {
        ULVO_THROW(std::logic_error("Complex column is not expected as an input parameter."), L"Column: ", column.name);
    }
    if (column.kind == primary_key) {
        if (!primary_key_name_.empty()) {
            ULVO_THROW(std::logic_error("Only one primary key is supported per table."), L"Column: ", column.name);
        }
        primary_key_name_ = column.name;
        primary_key_value_ = value;
        primary_key_position_ = value_count_;
    }
    return column;
}

void update_params_processor::process_simple_column(sql_value value) {
    ULVO_TRACE_SCOPE("persistence::details::update_params_processor::process_simple_column");
    const column_definition& column = take_simple_column(value);
    // For example, columns id and name give "id=?,name=?". The key column appears in the SET text
    // as well.
    if (column_index_ > 0) set_text_ += ",";
    set_text_ += column.name + "=?";
    set_values_.push_back(std::move(value));
    advance();
}

// The primary key must be recorded before any tuple column, because its value is passed to the
// tuple processor for the child queries.
tuple_params_processor update_params_processor::begin_tuple() const {
    const column_definition& column = table_.columns.at(column_index_);
    ULVO_LOG(trace) << L"Table's name: " << table_.name;
    ULVO_LOG(trace) << L"Column's name: " << column.name;
    if (column.kind != tuple) {
        ULVO_THROW(std::logic_error("Tuple is expected as an input parameter."), L"Column: ", column.name);
    }
    if (column.element_types.empty()) {
        ULVO_THROW(std::logic_error("Tuple's model has no columns."), L"Column: ", column.name);
    }
    if (primary_key_name_.empty()) {
        ULVO_THROW(std::logic_error("A primary key must be defined before."), L"Column: ", column.name);
    }
    return tuple_params_processor(table_, column_index_, primary_key_value_);
}

void update_params_processor::end_tuple(const tuple_params_processor& tuple_processor) {
    const std::string& name = table_.columns[column_index_].name;
    for (const auto& [index, value] : tuple_processor.elements()) {
        if (column_index_ > 0) set_text_ += ",";
        // Each element becomes "<column>_<index>=?", bound to that element's value.
        set_text_ += name + "_" + std::to_string(index) + "=?";
        set_values_.push_back(value);
    }
    child_queries_.insert(child_queries_.end(), tuple_processor.child_queries().begin(),
                          tuple_processor.child_queries().end());
    ++column_index_;
}

// The delete path only records the key value and adds no text.
void delete_params_processor::process_simple_column(sql_value value) {
    ULVO_TRACE_SCOPE("persistence::details::delete_params_processor::process_simple_column");
    take_simple_column(value);
    advance();
}

// Complex columns take no value in a delete. The column is only checked and the cursor advanced.
void delete_params_processor::process_complex_column() {
    const column_definition& column = table_.columns.at(column_index_);
    if (!is_complex_kind(column.kind)) {
        ULVO_THROW(std::logic_error("Complex column is expected."), L"Column: ", column.name);
    }
    ++column_index_;
}

// Returns false past the last column instead of throwing.
bool primary_key_extractor::is_primary_key_column() const {
    return column_index_ < table_.columns.size() && table_.columns[column_index_].kind == primary_key;
}

// The name comes from the column at the cursor, the same one is_primary_key_column tests. A second
// key throws std::logic_error.
void primary_key_extractor::record(sql_value value) {
    if (!primary_key_name_.empty()) {
        ULVO_THROW(std::logic_error("A primary key was defined twice."), L"Table: ", table_.name);
    }
    primary_key_name_ = table_.columns[column_index_].name;
    primary_key_value_ = std::move(value);
}

// A tuple element must sit on a tuple column, and any other value must not sit on a complex
// column. Each call advances one column, and a cursor past the end throws std::out_of_range.
void row_column_checker::check(bool tuple_element) {
    if (column_index_ >= table_.columns.size()) throw std::out_of_range("invalid vector<T> subscript");
    const column_definition& column = table_.columns[column_index_];
    if (!tuple_element && is_complex_kind(column.kind)) {
        ULVO_THROW(std::logic_error("A simple type column is marked as a complex column."), L"Table: ", table_.name,
                   L", column: ", column.name, L", row: ", id_);
    }
    if (tuple_element && column.kind != tuple) {
        ULVO_THROW(std::logic_error("A tuple column is not properly marked."), L"Table: ", table_.name, L", column: ",
                   column.name, L", row: ", id_);
    }
    ++column_index_;
}

}  // namespace persistence::details
