// Tables declared as data, and the versioned models that group them.
//
// Users of the store never write SQL for their tables: each table is a table_definition with one
// column_definition per column, and the store derives every statement from it. A db_model is the
// set of tables of one schema version; the current model also holds the older models so that a
// database written by an older version can be upgraded.
//
// Models are immutable once the older models are registered (at start-up, before a store opens),
// so any thread may read them without locking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace persistence {

enum type_kind : std::int32_t {
    integer_type = 0,
    enum_type = 2,
    text_type = 4,
    array_type = 5,
};

struct column_type {
    type_kind kind = integer_type;
    std::string sql_type;  // written into CREATE and ALTER statements
};

column_type integer_column_type();  // {integer_type, "INTEGER"}
column_type text_column_type();     // {text_type, "TEXT"}
column_type enum_column_type();     // {enum_type, "INTEGER"}

enum column_kind : std::int32_t {
    plain = 0,
    not_null_with_default = 1,  // the only kind an upgrade may add to an existing table
    primary_key = 2,            // the table's one INTEGER key, autoincrement
    reference = 3,              // not null foreign key
    link = 4,                   // many-to-many, kept in a link table
    unique = 5,
    tuple = 6,                  // spread over the columns <name>_0, <name>_1, ...
    array = 7,                  // kept in a child table
    cascade_reference = 8,      // reference, deleted with its parent, checked at commit
};

// link, tuple and array are complex: they are not one column of the table.
bool is_complex_kind(column_kind kind) noexcept;

struct column_definition {
    std::string name;
    column_type type;  // empty sql_type for a reference that takes the referenced column's type
    column_kind kind = plain;
    std::string referenced_table;
    std::string referenced_column;
    std::vector<column_type> element_types;  // tuple columns only, in element order
    std::string default_value;               // not_null_with_default only
};

// Column i is element i of the table's row type.
struct table_definition {
    std::string name;
    std::vector<column_definition> columns;
};

using table_declaration = table_definition (*)();

class db_model {
public:
    virtual ~db_model() = default;
    // All table names in ascending byte order.
    virtual std::vector<std::string> get_table_names() const = 0;
    // A copy of the named table; std::invalid_argument "A table was not found in the model."
    // (through the throw site) when the model has none.
    virtual table_definition get_table(const std::string& name) const = 0;
    virtual std::uint16_t get_version() const = 0;
    // The older model registered under `version`, owned by this model. std::invalid_argument
    // "Could not find db model for specified version." (thrown plainly, nothing logged) otherwise.
    virtual const db_model& get_model_for_version(std::uint16_t version) const = 0;
};

// A model built from a list of table declarations. A second declaration of a name already present
// is dropped silently: the first one holds. Nothing is validated here; a bad declaration fails
// when its SQL is generated.
class db_model_impl final : public db_model {
public:
    db_model_impl(std::uint16_t version, const std::vector<table_declaration>& declarations);
    db_model_impl(const db_model_impl&) = delete;
    db_model_impl& operator=(const db_model_impl&) = delete;

    std::vector<std::string> get_table_names() const override;
    table_definition get_table(const std::string& name) const override;
    std::uint16_t get_version() const override { return version_; }
    const db_model& get_model_for_version(std::uint16_t version) const override;

    // Keeps the first model registered under a version; a later one is destroyed. Call only
    // before the model is shared with other threads.
    void register_older_model(std::uint16_t version, std::unique_ptr<db_model> model);

private:
    std::uint16_t version_;
    std::map<std::string, table_definition> tables_;
    std::map<std::uint16_t, std::unique_ptr<db_model>> older_models_;
};

// The name of the first primary_key column; std::logic_error "A primary key was not found."
std::string get_primary_key_name(const table_definition& table);

namespace details {
// True when no column holds a value of its own (only primary_key, link and array columns): such
// an insert is written with "default values".
bool is_empty_insert_update_query(const table_definition& table);

// std::logic_error "Tuple's size and number of columns in object's model differs."
void check_tuple_size(const table_definition& table, std::size_t element_count);
}  // namespace details

using details::check_tuple_size;

// The column types of a tuple column's element types, in element order: wide strings are TEXT,
// enumerations enum INTEGER, every integer and bool INTEGER.
template <class Element>
column_type element_column_type() {
    if constexpr (std::is_same_v<Element, std::wstring>) return text_column_type();
    else if constexpr (std::is_enum_v<Element>) return enum_column_type();
    else {
        static_assert(std::is_integral_v<Element>, "unsupported tuple element type");
        return integer_column_type();
    }
}

template <class Tuple>
std::vector<column_type> make_tuple_element_types() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<column_type>{element_column_type<std::tuple_element_t<I, Tuple>>()...};
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace persistence
