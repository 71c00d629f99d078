/*
 * Builds the condition text and its bound values for a query on one table. set_cmp_op picks the
 * comparison used by the add_condition calls that follow. Each condition is kept as a pair of
 * prefix and text, where the prefix carries the joiner and any pending opening bracket, and
 * to_string joins the pairs in order. Values are appended to values_ in the same order as their
 * placeholders.
 */
#include "persistence_lib/query_filter.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "error_lib/exception_thrower.h"

namespace persistence {

namespace {
// set_cmp_op indexes this table by op, so its order follows the enumerators up to not_in.
const char* const comparison_texts[] = {"=", "!=", ">=", ">", "<=", "<", "IN", "NOT IN"};
}  // namespace

void query_filter_base::set_cmp_op(unsigned op) {
    if (op > not_in) throw std::range_error("not supported value from 'cmp_op'");
    // IN and NOT IN take the list form "col IN (?,?)". Every other comparison repeats "col<op>?"
    // once per value.
    list_format_ = op == in || op == not_in;
    comparison_ = comparison_texts[op];
}

void query_filter_base::add_condition(unsigned column_index, const std::vector<std::int64_t>& values) {
    details::sql_values bound;
    bound.reserve(values.size());
    for (const std::int64_t value : values) bound.emplace_back(std::in_place_type<std::int64_t>, value);
    add(column_index, std::move(bound));
}

void query_filter_base::add_condition(unsigned column_index, const std::vector<std::wstring>& values) {
    details::sql_values bound;
    for (const std::wstring& value : values) bound.push_back(details::to_sql_value(value));
    add(column_index, std::move(bound));
}

void query_filter_base::close_bracket() {
    conditions_.emplace_back(")", std::string());
    // Clears a pending bracket, so the next condition does not open one.
    bracket_pending_ = 0;
}

std::string query_filter_base::to_string() const {
    std::string text;
    for (const auto& [prefix, condition] : conditions_) text += prefix + condition;
    return text;
}

void query_filter_base::add(unsigned column_index, details::sql_values values) {
    if (column_index >= table_.columns.size()) {
        ULVO_THROW(std::invalid_argument("Column index is out of range."), L"Table: ", table_.name, L", index: ",
                   column_index);
    }
    // The list form accepts an empty value list and yields "col IN ()". Any other comparison needs
    // at least one value.
    if (values.empty() && !list_format_) {
        ULVO_THROW(std::invalid_argument("A comparison needs at least one value."), L"Comparison: ", comparison_,
                   L", table: ", table_.name);
    }
    const std::string& column = table_.columns[column_index].name;
    std::string condition;
    if (list_format_) {
        condition = column + " " + comparison_ + " (";
        for (std::size_t i = 0; i < values.size(); ++i) condition += i == 0 ? "?" : ",?";
        condition += ")";
    } else {
        // Several values repeat the comparison with joiner_ between them. For example, column "id"
        // with "=" and two values gives "id=?", joiner_, "id=?".
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) condition += joiner_;
            condition += column + comparison_ + "?";
        }
    }
    // The first condition has no prefix; every later one starts with joiner_.
    std::string prefix = has_conditions_ ? joiner_ : std::string();
    has_conditions_ = true;
    // Only a pending value of exactly 1 opens a bracket, placed after the joiner.
    if (bracket_pending_ == 1) {
        bracket_pending_ = 0;
        prefix += "(";
    }
    conditions_.emplace_back(std::move(prefix), std::move(condition));
    values_.insert(values_.end(), values.begin(), values.end());
}

}  // namespace persistence
