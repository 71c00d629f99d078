// How a row type maps to its table and to its elements.
//
// The row type alone selects its table: every row type of a store has one table_traits
// specialization whose declare() returns the table. Element i of a row is column i of the table.
// std::tuple rows are their own elements; a struct row specializes row_fields to list its members.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "persistence_lib/model.h"

namespace persistence {

template <class Row>
struct table_traits;  // static table_definition declare();

template <class Row>
struct row_fields {
    static auto tie(Row& row) {
        return std::apply([](auto&... elements) { return std::tie(elements...); }, row);
    }
    static auto tie(const Row& row) {
        return std::apply([](const auto&... elements) { return std::tie(elements...); }, row);
    }
};

template <class T>
inline constexpr bool is_tuple_v = false;
template <class... T>
inline constexpr bool is_tuple_v<std::tuple<T...>> = true;

// The number of columns a row type fills at the top level (a tuple column counts once).
template <class Row>
inline constexpr std::size_t row_size_v =
    std::tuple_size_v<decltype(row_fields<Row>::tie(std::declval<Row&>()))>;

// Calls f(element) for every element of the row, first to last.
template <class Row, class F>
void for_each_element(Row& row, F&& f) {
    std::apply([&](auto&... elements) { (f(elements), ...); }, row_fields<std::remove_const_t<Row>>::tie(row));
}

// The row type's table: a fresh copy from its declaration, checked against the row's size.
template <class Row>
table_definition table_of() {
    table_definition table = table_traits<Row>::declare();
    details::check_tuple_size(table, row_size_v<Row>);
    return table;
}

// The same table, declared and checked once per row type: declarations are constant, and the
// write path would otherwise copy every column definition on each call.
template <class Row>
const table_definition& shared_table_of() {
    static const table_definition table = table_of<Row>();
    return table;
}

}  // namespace persistence
