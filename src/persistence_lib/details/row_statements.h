// Row statements: the processors that walk a row against its table, and the builders of the
// insert, update and delete statements made from them.
//
// Each processor is applied to the row's elements first to last and handles the table's column at
// its running index. Values never enter the statement text: each column gets a "?" and its value
// goes into the statement's value list, in placeholder order. Child statements (array and link
// columns) would follow the main statement; no column type in use produces one.
#pragma once

#include <cstdint>
#include <forward_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/details/values.h"
#include "persistence_lib/model.h"
#include "persistence_lib/row_traits.h"

namespace persistence::details {

struct statement {
    std::string text;
    sql_values values;
};
using statement_list = std::vector<statement>;

// Renders the statement with each "?" replaced by its value's literal (for messages and tests;
// generated texts hold no quoted "?").
std::string render_statement(const statement& s);

// Collects the elements of one tuple column by element index.
class tuple_params_processor {
public:
    tuple_params_processor(const table_definition& table, std::size_t column_index, sql_value key_value)
        : table_(table), column_index_(column_index), key_value_(std::move(key_value)) {}

    template <class T>
    void operator()(const T& element) {
        add(to_sql_value(element));
    }

    const std::map<int, sql_value>& elements() const { return elements_; }
    const statement_list& child_queries() const { return child_queries_; }

private:
    void add(sql_value value);

    const table_definition& table_;
    std::size_t column_index_;
    sql_value key_value_;  // the owning row's key (empty text in an insert)
    int element_index_ = 0;
    std::map<int, sql_value> elements_;
    statement_list child_queries_;
};

class insert_params_processor {
public:
    explicit insert_params_processor(const table_definition& table) : table_(table) {}

    template <class T>
    void operator()(const T& element) {
        ULVO_TRACE_SCOPE("persistence::details::insert_params_processor::operator ()");
        check_index();
        if constexpr (is_tuple_v<T>) {
            tuple_params_processor tuple_processor = begin_tuple(std::tuple_size_v<T>);
            std::apply([&tuple_processor](const auto&... e) { (tuple_processor(e), ...); }, element);
            end_tuple(tuple_processor);
        } else {
            add_simple(to_sql_value(element));
        }
    }

    // One entry per value column; the name points into the table or into element_names_.
    struct column_value {
        std::string_view name;
        sql_value value;
    };
    // The entries in walk order.
    const std::vector<column_value>& column_values() const { return column_values_; }
    // The values moved out in the order given: element i is the entry at walk position order[i].
    sql_values take_values(const std::vector<std::size_t>& order);
    const statement_list& child_queries() const { return child_queries_; }

private:
    void check_index() const;
    void add_simple(sql_value value);
    // Refuses a name that an earlier entry already has, then appends the entry.
    void add_column(std::string_view name, sql_value value);
    tuple_params_processor begin_tuple(std::size_t element_count) const;
    void end_tuple(const tuple_params_processor& tuple_processor);

    const table_definition& table_;
    std::size_t column_index_ = 0;
    // A create walks a few columns: a vector in walk order, sorted once at the end, costs less
    // than a tree of owned names.
    std::vector<column_value> column_values_;
    std::forward_list<std::string> element_names_;  // "<column>_<i>" of tuple columns; stable addresses
    statement_list child_queries_;
};

// What the update and delete processors share: the walk over simple columns, which records the
// primary key's name and value on the way.
class key_recording_processor {
public:
    const std::string& primary_key_name() const { return primary_key_name_; }
    const sql_value& primary_key_value() const { return primary_key_value_; }

protected:
    explicit key_recording_processor(const table_definition& table) : table_(table) {}
    // The column at the running index, after its TRACE lines and checks (std::out_of_range past
    // the table, "Complex column is not expected as an input parameter.", "Only one primary key
    // is supported per table.").
    const column_definition& take_simple_column(const sql_value& value);
    void advance() {
        ++column_index_;
        ++value_count_;
    }

    const table_definition& table_;
    std::size_t column_index_ = 0;
    std::size_t value_count_ = 0;
    std::string primary_key_name_;
    sql_value primary_key_value_;
    std::size_t primary_key_position_ = 0;
};

class update_params_processor : public key_recording_processor {
public:
    explicit update_params_processor(const table_definition& table) : key_recording_processor(table) {}

    template <class T>
    void operator()(const T& element) {
        ULVO_TRACE_SCOPE("persistence::details::update_params_processor::operator ()");
        if constexpr (is_tuple_v<T>) {
            tuple_params_processor tuple_processor = begin_tuple();
            std::apply([&tuple_processor](const auto&... e) { (tuple_processor(e), ...); }, element);
            end_tuple(tuple_processor);
        } else {
            process_simple_column(to_sql_value(element));
        }
    }

    void process_simple_column(sql_value value);

    const std::string& set_text() const { return set_text_; }
    const sql_values& set_values() const { return set_values_; }
    const statement_list& child_queries() const { return child_queries_; }

private:
    tuple_params_processor begin_tuple() const;
    void end_tuple(const tuple_params_processor& tuple_processor);

    std::string set_text_;
    sql_values set_values_;
    statement_list child_queries_;
};

class delete_params_processor : public key_recording_processor {
public:
    explicit delete_params_processor(const table_definition& table) : key_recording_processor(table) {}

    template <class T>
    void operator()(const T& element) {
        ULVO_TRACE_SCOPE("persistence::details::delete_params_processor::operator ()");
        if constexpr (is_tuple_v<T>) {
            process_complex_column();
        } else {
            process_simple_column(to_sql_value(element));
        }
    }

    void process_simple_column(sql_value value);
    void process_complex_column();
};

class primary_key_extractor {
public:
    explicit primary_key_extractor(const table_definition& table) : table_(table) {}

    template <class T>
    void operator()(const T& element) {
        ULVO_TRACE_SCOPE("persistence::details::primary_key_extractor::operator ()");
        if constexpr (!is_tuple_v<T>) {
            if (is_primary_key_column()) record(to_sql_value(element));
        }
        ++column_index_;
    }

    const std::string& primary_key_name() const { return primary_key_name_; }
    const sql_value& primary_key_value() const { return primary_key_value_; }

private:
    bool is_primary_key_column() const;
    void record(sql_value value);

    const table_definition& table_;
    std::size_t column_index_ = 0;
    std::string primary_key_name_;
    sql_value primary_key_value_;
};

// Walks a read row against its table: simple elements must sit on simple columns and tuple
// elements on tuple columns. Child tables would be loaded here; no column in use has one.
class row_column_checker {
public:
    row_column_checker(std::int64_t id, const table_definition& table) : id_(id), table_(table) {}

    template <class T>
    void operator()(const T&) {
        check(is_tuple_v<T>);
    }

private:
    void check(bool tuple_element);

    std::int64_t id_;
    const table_definition& table_;
    std::size_t column_index_ = 0;
};
using complex_columns_loader = row_column_checker;

// The text of an insert into the table and, for each of its "?" in order, the walk position of
// the value bound to it. Columns are named in ascending byte order of their names. Both follow
// from the table alone, given the entries of any walk of one of its rows.
struct insert_layout {
    std::string text;
    std::vector<std::size_t> value_order;
};
insert_layout make_insert_layout(const std::string& verb, const table_definition& table,
                                 const std::vector<insert_params_processor::column_value>& walked);

template <class Row>
statement_list build_insert_queries(const std::string& verb, const Row& row) {
    const table_definition& table = shared_table_of<Row>();
    insert_params_processor processor(table);
    for_each_element(row, processor);
    const insert_layout layout = make_insert_layout(verb, table, processor.column_values());
    statement_list list;
    list.reserve(1 + processor.child_queries().size());
    list.push_back({layout.text, processor.take_values(layout.value_order)});
    list.insert(list.end(), processor.child_queries().begin(), processor.child_queries().end());
    return list;
}

// Hands the statements of build_insert_queries("insert", row) to run(text, values) in order,
// without the list: the row type's text is made on its first insert and kept.
template <class Row, class Run>
void run_insert_queries(const Row& row, Run&& run) {
    static const std::string verb = "insert";
    const table_definition& table = shared_table_of<Row>();
    insert_params_processor processor(table);
    for_each_element(row, processor);
    static const insert_layout layout = make_insert_layout(verb, table, processor.column_values());
    run(layout.text, processor.take_values(layout.value_order));
    for (const statement& child : processor.child_queries()) run(child.text, child.values);
}

template <class Row>
statement_list build_update_queries(const Row& row) {
    const table_definition& table = shared_table_of<Row>();
    update_params_processor processor(table);
    for_each_element(row, processor);
    statement result{"update " + table.name + " set " + processor.set_text() + " where " +
                         processor.primary_key_name() + "=?;",
                     processor.set_values()};
    result.values.push_back(processor.primary_key_value());
    statement_list list{std::move(result)};
    list.insert(list.end(), processor.child_queries().begin(), processor.child_queries().end());
    return list;
}

template <class Row>
statement_list build_delete_queries(const Row& row) {
    const table_definition& table = shared_table_of<Row>();
    delete_params_processor processor(table);
    for_each_element(row, processor);
    return {{"delete from " + table.name + " where " + processor.primary_key_name() + "=?;",
             {processor.primary_key_value()}}};
}

template <class Row>
statement_list build_delete_by_id_query(std::int64_t id) {
    const table_definition& table = shared_table_of<Row>();
    return {{"delete from " + table.name + " where " + get_primary_key_name(table) + "=?;", {id}}};
}

// The same builders under their other names.
template <class Row>
statement_list make_insert_queries(const std::string& verb, const Row& row) {
    return build_insert_queries(verb, row);
}
template <class Row>
statement_list make_update_queries(const Row& row) {
    return build_update_queries(row);
}
template <class Row>
statement_list make_delete_queries(const Row& row) {
    return build_delete_queries(row);
}
template <class Row>
statement_list make_delete_by_id_queries(std::int64_t id) {
    return build_delete_by_id_query<Row>(id);
}

// "delete from T where <filter>;", or "delete from T;" for an empty filter.
template <class Filter>
statement build_delete_by_filter_query(const Filter& filter) {
    const table_definition& table = filter.table();
    const std::string where = filter.to_string();
    return {"delete from " + table.name + (where.empty() ? ";" : " where " + where + ";"), filter.values()};
}
template <class Filter>
statement make_delete_by_filter_query(const Filter& filter) {
    return build_delete_by_filter_query(filter);
}

// "select seq from sqlite_sequence where name = ?", the table name bound.
statement make_sequence_query(const std::string& table_name);

}  // namespace persistence::details
