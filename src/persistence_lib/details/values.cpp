/*
 * Implements the out-of-line side of value conversion: strict wide-to-UTF-8 encoding for bound
 * text, quoting of SQL literals, and readers that take an integer or text out of an sqlite3_value.
 * Each reader checks the pointer, duplicates the value into a protected_value, and reads only from
 * that copy, which is freed when the reader returns.
 */
#include "persistence_lib/details/values.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"

namespace persistence::details {

namespace {

// An owned duplicate of a column value, so reading it can never change the statement's copy.
class protected_value {
public:
    explicit protected_value(const sqlite3_value* value) : value_(sqlite3_value_dup(value)) {
        if (value_ == nullptr) ULVO_THROW(std::runtime_error("Could not allocate protected value."));
    }
    ~protected_value() { sqlite3_value_free(value_); }
    protected_value(const protected_value&) = delete;
    protected_value& operator=(const protected_value&) = delete;
    sqlite3_value* get() const noexcept { return value_; }

private:
    sqlite3_value* value_;
};

void check_value_pointer(const sqlite3_value* value) {
    if (value == nullptr) ULVO_THROW(std::invalid_argument("Null pointer was passed into convert_from_sqlite3_value"));
}

}  // namespace

sql_value to_sql_value(const std::wstring& text) {
    try {
        return string_conversion::wide_to_utf8_strict(text);
    } catch (const std::invalid_argument& e) {
        // Only the message is kept; rethrowing through ULVO_THROW records this function as the
        // throw site.
        ULVO_THROW(std::invalid_argument(e.what()));
    }
}

std::string to_sql_literal(const sql_value& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    const std::string& text = std::get<std::string>(value);
    std::string literal;
    // Two bytes cover the quotes; each doubled quote can still grow the string past this.
    literal.reserve(text.size() + 2);
    literal += '\'';
    // Each quote is doubled, so it's becomes 'it''s'.
    for (const char c : text) {
        if (c == '\'') literal += '\'';
        literal += c;
    }
    literal += '\'';
    return literal;
}

std::int64_t read_int64_value(sqlite3_value* value) {
    check_value_pointer(value);
    const protected_value copy(value);
    return sqlite3_value_int64(copy.get());
}

std::string read_text_value(sqlite3_value* value) {
    check_value_pointer(value);
    const protected_value copy(value);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(copy.get()));
    // A NULL column yields a null text pointer, which reads as an empty string.
    if (text == nullptr) return {};
    // The byte count is taken after sqlite3_value_text, so it counts the UTF-8 form just produced.
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(copy.get()));
    // strnlen stops at the first NUL, so the four bytes "ab\0c" read as "ab".
    return std::string(text, ::strnlen(text, size));
}

std::wstring read_wide_value(sqlite3_value* value) {
    return string_conversion::utf8_to_wide_lenient(read_text_value(value));
}

}  // namespace persistence::details
