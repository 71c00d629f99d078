// How one value crosses between a row element and SQLite.
//
// Going in, an element becomes an sql_value that is bound to a "?" of its statement: integers,
// enumerations and bools as 64-bit integers (unsigned values zero-extended, so 4294967295 stays
// 4294967295), wide strings as exact UTF-8 text. Statements therefore never carry values, and
// what SQL a statement runs never depends on them. Coming out, a column value is read into the
// element's type: integers keep their low bits (70000 read into 16 bits is 4464), NULL reads as
// 0, false or "", text is decoded leniently (a bad byte becomes U+FFFD) so one odd row never makes
// a table unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3_value;

namespace persistence::details {

using sql_value = std::variant<std::int64_t, std::string>;
using sql_values = std::vector<sql_value>;

// Strict UTF-8: a NUL, a surrogate value or a value above U+10FFFF raises std::invalid_argument
// (through the throw site) before any statement runs.
sql_value to_sql_value(const std::wstring& text);
inline sql_value to_sql_value(std::int64_t value) { return value; }
inline sql_value to_sql_value(bool value) { return std::int64_t{value ? 1 : 0}; }
template <class T>
    requires(std::is_enum_v<T>)
sql_value to_sql_value(T value) {
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(value));
}
template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) <= 4 && !std::is_same_v<T, bool>)
sql_value to_sql_value(T value) {
    return static_cast<std::int64_t>(value);
}

// Appends the bound form of an element; a tuple column appends one value per element.
template <class T>
void append_sql_values(sql_values& out, const T& element) {
    if constexpr (requires { std::tuple_size<T>::value; }) {
        std::apply([&out](const auto&... elements) { (append_sql_values(out, elements), ...); }, element);
    } else {
        out.push_back(to_sql_value(element));
    }
}

// The SQL literal of a value: the integer in decimal, text in single quotes with each quote
// doubled. Statements never contain these; they render values in messages and tests.
std::string to_sql_literal(const sql_value& value);
template <class T>
std::string to_sql_literal(const T& value) {
    return to_sql_literal(to_sql_value(value));
}

// The readers behind convert_from_sqlite3_value. Each works on a private copy of the value
// (protected_value). A null pointer raises std::invalid_argument "Null pointer was passed into
// convert_from_sqlite3_value".
std::int64_t read_int64_value(sqlite3_value* value);
std::string read_text_value(sqlite3_value* value);    // UTF-8 up to its first NUL; NULL reads ""
std::wstring read_wide_value(sqlite3_value* value);  // the same, decoded leniently

template <class T>
inline constexpr bool is_integer_element_v = std::is_integral_v<T> || std::is_enum_v<T>;

// An integer, enumeration or bool element from the 64-bit integer of its column.
template <class T>
    requires is_integer_element_v<T>
T convert_from_int64(std::int64_t value) {
    if constexpr (std::is_same_v<T, bool>) {
        return static_cast<std::uint32_t>(value) != 0;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(static_cast<std::uint32_t>(value));
    } else {
        return static_cast<T>(value);
    }
}

template <class T>
T convert_from_sqlite3_value(sqlite3_value* value) {
    if constexpr (std::is_same_v<T, std::wstring>) {
        return read_wide_value(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_text_value(value);
    } else {
        static_assert(is_integer_element_v<T>, "unsupported row element type");
        return convert_from_int64<T>(read_int64_value(value));
    }
}

}  // namespace persistence::details
