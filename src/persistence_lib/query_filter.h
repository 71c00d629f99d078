// Conditions that select rows of one table, as the text of a WHERE clause.
//
// Each condition keeps the comparison and joiner that were current when it was added. Values are
// not written into the text: every value is a "?" and goes into values() in text order, so
// "id IN (?,?,?)" with 1, 2 and 3. A filter without conditions selects every row. A filter is a
// value owned by its caller and is not shared between threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "persistence_lib/details/values.h"
#include "persistence_lib/model.h"
#include "persistence_lib/row_traits.h"

namespace persistence {

enum cmp_op : unsigned {
    equal = 0,             // "="
    not_equal = 1,         // "!="
    greater_or_equal = 2,  // ">="
    greater = 3,           // ">"
    less_or_equal = 4,     // "<="
    less = 5,              // "<"
    in = 6,                // "IN"
    not_in = 7,            // "NOT IN"
};

class query_filter_base {
public:
    explicit query_filter_base(table_definition table) : table_(std::move(table)) {}

    // std::range_error "not supported value from 'cmp_op'" (thrown plainly) above 7; the filter is
    // then unchanged.
    void set_cmp_op(unsigned op);
    // std::invalid_argument "Column index is out of range." for an index beyond the table, and
    // "A comparison needs at least one value." for an empty list under a comparison (its empty
    // condition would select, or delete, every row); the filter is then unchanged.
    void add_condition(unsigned column_index, const std::vector<std::int64_t>& values);
    void add_condition(unsigned column_index, const std::vector<std::wstring>& values);
    void add_condition(unsigned column_index, std::initializer_list<std::int64_t> values) {
        add_condition(column_index, std::vector<std::int64_t>(values));
    }
    void open_bracket() { bracket_pending_ = 1; }
    void close_bracket();
    void set_joiner(const std::string& joiner) { joiner_ = joiner; }

    std::string to_string() const;
    const details::sql_values& values() const { return values_; }
    const table_definition& table() const { return table_; }

private:
    void add(unsigned column_index, details::sql_values values);

    std::vector<std::pair<std::string, std::string>> conditions_;  // prefix, condition
    std::string comparison_ = "=";
    std::string joiner_ = " AND ";
    int bracket_pending_ = 0;
    bool has_conditions_ = false;
    bool list_format_ = false;
    table_definition table_;
    details::sql_values values_;
};

// A filter on the table of Row.
template <class Row>
class query_filter : public query_filter_base {
public:
    query_filter() : query_filter_base(table_of<Row>()) {}

    query_filter& set_cmp_op(unsigned op) {
        query_filter_base::set_cmp_op(op);
        return *this;
    }
    query_filter& add_condition(unsigned column_index, const std::vector<std::int64_t>& values) {
        query_filter_base::add_condition(column_index, values);
        return *this;
    }
    query_filter& add_condition(unsigned column_index, const std::vector<std::wstring>& values) {
        query_filter_base::add_condition(column_index, values);
        return *this;
    }
    query_filter& add_condition(unsigned column_index, std::initializer_list<std::int64_t> values) {
        query_filter_base::add_condition(column_index, values);
        return *this;
    }
};

}  // namespace persistence
