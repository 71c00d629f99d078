/*
 * Makes a SQLite file match a versioned model: prepare_db turns on foreign keys, checks and
 * migrates the schema inside one transaction, then tries to switch the file to a write-ahead log.
 * verify_db_schema compares the names in sqlite_master and the stored user_version with the model,
 * finds the older model for that version, and hands a create/update/drop split of table names to
 * update_db_schema. create_db_table turns column definitions into create text and queues child and
 * link tables in a list shared with update_db_schema, which runs that list only after every new
 * main table exists. alter_db_table can only append columns that carry a not null default.
 */
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <stdexcept>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/details/storage_internals.h"
#include "persistence_lib/storage_exception.h"

namespace persistence::details {

namespace {

// Both inputs must already be sorted, as std::set_difference requires; the result holds the names
// of a that b lacks, in order. For example, {"a","b","c"} minus {"b"} gives {"a","c"}.
std::vector<std::string> sorted_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> result;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
    return result;
}

// Same precondition of sorted inputs; the result is the names present in both, in order.
std::vector<std::string> sorted_intersection(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> result;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
    return result;
}

// Upper-cases only the characters of text, so word must be given in upper case: "current_time"
// matches L"CURRENT_TIME".
bool equals_ignoring_case(const std::wstring& text, const wchar_t* word) {
    std::size_t i = 0;
    for (; i < text.size() && word[i] != L'\0'; ++i) {
        if (std::towupper(text[i]) != static_cast<std::wint_t>(word[i])) return false;
    }
    // A prefix is no match: "CURRENT_TIMESTAMP" against L"CURRENT_TIME" ends with text unread and
    // returns false, and the reverse ends with word unfinished.
    return i == text.size() && word[i] == L'\0';
}

// Logs each column as it is handled and refuses an empty name, for both create and alter.
void check_column_name(const column_definition& column) {
    ULVO_LOG(trace) << L"Processing column: " << column.name;
    if (column.name.empty()) ULVO_THROW(std::invalid_argument("Name of the table's column is not defined."));
}

// Child rows go with their parent, and the foreign key is checked when the transaction commits.
constexpr const char* cascade_clause = " on delete cascade deferrable initially deferred";

}  // namespace

void storage_internals::prepare_db(const db_model& model) {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::prepare_db");
    // Inside a transaction this pragma does nothing.
    execute_statement("pragma foreign_keys = on;");
    // verify_db_schema runs inside run_in_transaction; an exception from it leaves prepare_db
    // before the journal mode is touched.
    run_in_transaction([this, &model] { verify_db_schema(model); });
    // Only a file the model accepts is switched: one that is refused stays as it was found.
    use_write_ahead_log();
}

void storage_internals::use_write_ahead_log() {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::use_write_ahead_log");
    // A commit syncs the log once, where the rollback journal costs four syncs and an unlink;
    // with synchronous full a committed transaction still survives a crash or a power loss. The
    // mode is kept in the file, so every later connection (and the sqlite3 tool) uses it too.
    execute_statement("pragma synchronous = full;");
    std::string mode;
    try {
        sql_execute_query<std::tuple<std::string>>(
            "pragma journal_mode = wal;", [&mode](const std::tuple<std::string>& row) { mode = std::get<0>(row); });
    } catch (const storage_exception& e) {
        // The switch writes the file alone: another connection reading it, or a full disk, is no
        // reason to stop the service, and the next start tries again.
        const int primary = e.code() & 0xFF;
        // The low eight bits of an extended SQLite result code are its primary code, so extended
        // busy or locked codes count too. Only busy, locked and codes for which is_resource_code
        // holds become a warning; any other failure propagates to prepare_db's caller.
        if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED && !is_resource_code(e.code())) throw;
        ULVO_LOG(warn) << L"The database keeps its rollback journal for now: " << e.what();
        return;
    }
    // A refused switch comes back as the mode that was kept, not as an error, so this text is the
    // only sign; for example "delete" means the rollback journal is still in use.
    if (mode != "wal") {
        ULVO_LOG(warn) << L"The database keeps its rollback journal (journal mode '"
                       << string_conversion::utf8_to_wide_lenient(mode)
                       << L"'): its file system cannot share the memory a write-ahead log needs.";
    }
}

// Picks one of three paths. An empty file gets every model table and the model's version. A file
// already at the model's version only has its tables checked. An older file is migrated from the
// model registered for its version. Both paths that change the file end by writing the version, so
// the next start takes the equal-version path.
void storage_internals::verify_db_schema(const db_model& model) {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::verify_db_schema");
    const std::vector<std::string> names = model.get_table_names();
    std::set<std::string> database_names;
    // sqlite_master lists every schema object by name; a repeated name aborts the check.
    sql_execute_query<std::tuple<std::string>>(
        "select name from sqlite_master;", [&database_names](const std::tuple<std::string>& row) {
            if (!database_names.insert(std::get<0>(row)).second) {
                ULVO_THROW(std::logic_error("Duplicated table names were found."), L"Name: ", std::get<0>(row));
            }
        });
    // Built up front because the fresh and the migrating paths both end with it; the equal-version
    // path never writes it.
    const std::string set_version = "pragma user_version = " + std::to_string(model.get_version()) + ";";

    // No objects at all means a new file: the model serves as its own old model, and every table
    // is to be created, none updated or dropped.
    if (database_names.empty()) {
        update_db_schema(model, model, {names, {}, {}});
        execute_statement(set_version);
        return;
    }

    // Read whole: a version such as 65538 must not pass for 2.
    std::int64_t version = 0;
    sql_execute_query<std::tuple<std::int64_t>>(
        "pragma user_version;", [&version](const std::tuple<std::int64_t>& row) { version = std::get<0>(row); });
    ULVO_LOG(trace) << L"DB schema version: " << version;

    // A file written for a newer model is never downgraded; the error leaves it untouched.
    if (version > model.get_version()) {
        ULVO_THROW(std::runtime_error("Could not update db schema for newly version."), L"Version: ", version);
    }
    if (version < 0) {
        ULVO_THROW(std::runtime_error("Could not update db schema."), L"Could not find a db model for version '",
                   version, L"'.");
    }
    // Tables in the file that the model lacks are tolerated here; only a model table missing from
    // the file is refused, with storage_exception code 0.
    if (version == model.get_version()) {
        ULVO_LOG(trace) << L"DB schema not required update.";
        for (const std::string& name : names) {
            if (database_names.count(name) == 0) {
                ULVO_THROW(storage_exception(0, "Different database schema was detected."),
                           L"Could not find a table '", name, L"' in the database.");
            }
        }
        return;
    }

    const db_model* older = nullptr;
    try {
        // By now version lies between 0 and the model's version. A lookup that throws
        // invalid_argument (no model for that version) becomes the same runtime_error as a
        // negative version.
        older = &model.get_model_for_version(static_cast<std::uint16_t>(version));
    } catch (const std::invalid_argument&) {
        ULVO_THROW(std::runtime_error("Could not update db schema."), L"Could not find a db model for version '",
                   version, L"'.");
    }
    // The file must hold every table of the older model before migrating; extra tables in the file
    // are not looked at.
    std::vector<std::string> old_names = older->get_table_names();
    for (const std::string& name : old_names) {
        if (database_names.count(name) == 0) {
            ULVO_THROW(storage_exception(0, "Unknown database schema was detected."), L"Could not find a table '",
                       name, L"' in the database.");
        }
    }
    // Sorted copies feed the set algorithms: old {a,b} and new {b,c} give create {c}, update {b}
    // and drop {a}.
    std::vector<std::string> new_names = names;
    std::sort(new_names.begin(), new_names.end());
    std::sort(old_names.begin(), old_names.end());
    update_db_schema(model, *older,
                     {sorted_difference(new_names, old_names), sorted_intersection(new_names, old_names),
                      sorted_difference(old_names, new_names)});
    execute_statement(set_version);
}

// Runs in a fixed order: new main tables, then the child and link tables they queued, then column
// additions to kept tables, then drops.
void storage_internals::update_db_schema(const db_model& new_model, const db_model& old_model,
                                         const schema_difference& difference) {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::update_db_schema");
    std::set<std::string> processed;
    std::vector<std::string> deferred_statements;
    // A name listed twice would issue a second create table; it is refused before that happens.
    for (const std::string& name : difference.tables_to_create) {
        ULVO_LOG(trace) << L"Processing table: " << name;
        if (!processed.insert(name).second) {
            ULVO_THROW(std::logic_error("Duplicated table name was found in the model."), L"Name: ", name);
        }
        create_db_table(new_model, name, deferred_statements);
    }
    // Child and link tables come after every main table, so a key may name a table created later.
    for (const std::string& statement : deferred_statements) execute_statement(statement);
    for (const std::string& name : difference.tables_to_update) {
        ULVO_LOG(trace) << L"Updating table: " << name;
        alter_db_table(new_model, old_model, name);
    }
    for (const std::string& name : difference.tables_to_drop) {
        ULVO_LOG(trace) << L"Deleting table: " << name;
        execute_statement("drop table " + name + ";");
    }
}

// Child tables of array columns and array tuple elements, and link tables of link columns, are
// appended to deferred_statements rather than run. Only the main table's create statement is
// executed here.
void storage_internals::create_db_table(const db_model& model, const std::string& table_name,
                                        std::vector<std::string>& deferred_statements) {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::create_db_table");
    std::string text = "create table " + table_name + "(";
    const table_definition table = model.get_table(table_name);
    std::string pk_name;
    std::string pk_type;
    bool have_pk = false;
    int written = 0;
    // Reads pk_name and pk_type when called, not when built, so a child table refers to whatever
    // key has been seen by then. Table orders with key id INTEGER gives "orders_ref INTEGER not
    // null references orders(id)" followed by the cascade clause.
    const auto child_reference = [&] {
        return table_name + "_ref " + pk_type + " not null references " + table_name + "(" + pk_name + ")" +
               cascade_clause;
    };

    for (const column_definition& c : table.columns) {
        check_column_name(c);
        // Writes the "name type" part of each scalar column kind. Tuple, array and link columns
        // write nothing here and get their text, if any, from the second switch.
        switch (c.kind) {
            case plain:
            case not_null_with_default:
            case primary_key:
            case reference:
            case unique:
            case cascade_reference:
                if (written > 0) text += ",";
                // Reference kinds may leave their type empty; the referenced column's type is then
                // filled in below.
                if (c.kind != reference && c.kind != cascade_reference && c.type.sql_type.empty()) {
                    ULVO_THROW(std::invalid_argument("Element type name is not defined for the table's column."),
                               L"Column: ", c.name);
                }
                text += c.name + " " + c.type.sql_type;
                ++written;
                break;
            default:
                break;
        }
        // Appends constraint text straight after the column just written, so this pass must follow
        // the first one for the same column.
        switch (c.kind) {
            case primary_key:
                if (have_pk) ULVO_THROW(std::logic_error("Only one primary key per table is supported."), L"Column: ", c.name);
                // Only a column of integer_type whose SQL type is exactly "INTEGER" may be the
                // key, which SQLite's autoincrement requires.
                if (c.type.kind != integer_type || c.type.sql_type != "INTEGER") {
                    ULVO_THROW(std::logic_error("Only integer primary keys are supported."), L"Column: ", c.name);
                }
                have_pk = true;
                pk_name = c.name;
                pk_type = c.type.sql_type;
                text += " primary key autoincrement";
                break;
            case unique:
                text += " unique";
                break;
            case tuple:
                if (c.element_types.empty()) ULVO_THROW(std::logic_error("Tuple's model has no columns."), L"Column: ", c.name);
                // Element i becomes column "<column>_<i>"; the tuple column's own name gets no
                // column. In table orders, tuple size with elements INTEGER and array of TEXT
                // gives column size_0 INTEGER and a queued table orders_size_1(value
                // TEXT,orders_ref ...).
                for (std::size_t i = 0; i < c.element_types.size(); ++i) {
                    const column_type& e = c.element_types[i];
                    if (e.sql_type.empty()) ULVO_THROW(std::logic_error("Column's type is not defined."), L"Column: ", c.name);
                    const std::string element_name = c.name + "_" + std::to_string(i);
                    if (e.kind == array_type) {
                        deferred_statements.push_back("create table " + table_name + "_" + element_name + "(value " +
                                                      e.sql_type + "," + child_reference() + "); ");
                    } else {
                        if (written > 0) text += ",";
                        text += element_name + " " + e.sql_type;
                        ++written;
                    }
                }
                break;
            // An array column lives wholly in its child table "<table>_<column>", one row per
            // value, tied to its parent row through the cascade clause.
            case array:
                if (c.type.sql_type.empty()) {
                    ULVO_THROW(std::logic_error("Column's type is not defined for array."), L"Column: ", c.name);
                }
                deferred_statements.push_back("create table " + table_name + "_" + c.name + "(value " +
                                              c.type.sql_type + "," + child_reference() + "); ");
                break;
            case reference:
            case cascade_reference:
            case link: {
                // Both names empty and one name empty are refused with different messages. The
                // referenced table is then looked up in the model, not in the file.
                if (c.referenced_table.empty() && c.referenced_column.empty()) {
                    ULVO_THROW(std::logic_error("Referenced table name and column name are empty."), L"Column: ", c.name);
                }
                if (c.referenced_table.empty() || c.referenced_column.empty()) {
                    ULVO_THROW(std::logic_error("Referenced table name or column name is empty."), L"Column: ", c.name);
                }
                const table_definition referenced = model.get_table(c.referenced_table);
                const auto found = std::find_if(referenced.columns.begin(), referenced.columns.end(),
                                                [&c](const column_definition& rc) { return rc.name == c.referenced_column; });
                if (found == referenced.columns.end()) {
                    ULVO_THROW(std::logic_error("Could not find the referenced column in the model."), L"Column: ",
                               c.name);
                }
                // A link adds no column to the main table. A queued table
                // "<table>_<column>_<referenced table>_<referenced column>" pairs the row's key
                // with the referenced value, and only its referenced_from side cascades. The key
                // must come earlier in the table so that pk_name is set.
                if (c.kind == link) {
                    if (!have_pk) {
                        ULVO_THROW(std::logic_error("Primary key must be defined and must precede reference columns."),
                                   L"Column: ", c.name);
                    }
                    const std::string link_table =
                        table_name + "_" + c.name + "_" + c.referenced_table + "_" + c.referenced_column;
                    deferred_statements.push_back("create table " + link_table + "(referenced_from " + pk_type +
                                                  " not null references " + table_name + "(" + pk_name + ")" +
                                                  cascade_clause + ",referenced_to " + found->type.sql_type +
                                                  " not null references " + c.referenced_table + "(" +
                                                  c.referenced_column + "));");
                    break;
                }
                // A reference may restate the referenced column's type but not differ from it, so
                // both sides of the key share one type.
                if (!c.type.sql_type.empty() && c.type.sql_type != found->type.sql_type) {
                    ULVO_THROW(std::invalid_argument("Element type name must be empty or same for column with reference."),
                               L"Column: ", c.name);
                }
                // The first pass left the type blank, so the referenced column's type lands right
                // after the name.
                if (c.type.sql_type.empty()) text += found->type.sql_type;
                text += " not null references " + c.referenced_table + "(" + c.referenced_column + ")";
                if (c.kind == cascade_reference) text += cascade_clause;
                break;
            }
            default:
                break;
        }
    }
    text += ");";
    execute_statement(text);
}

// A migration may add columns but not remove or rename them, so every old column name must
// reappear in the new definition.
void storage_internals::alter_db_table(const db_model& new_model, const db_model& old_model,
                                       const std::string& table_name) {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::alter_db_table");
    const table_definition new_table = new_model.get_table(table_name);
    const table_definition old_table = old_model.get_table(table_name);
    std::vector<const column_definition*> added;
    std::size_t kept = 0;
    for (const column_definition& c : new_table.columns) {
        const bool known = std::any_of(old_table.columns.begin(), old_table.columns.end(),
                                       [&c](const column_definition& old) { return old.name == c.name; });
        if (known) {
            ++kept;
        } else {
            added.push_back(&c);
        }
    }
    // kept counts new columns whose names the old table has; falling short means an old column was
    // dropped or renamed. Old {id,name} and new {id,title} give kept 1 against 2, and the
    // migration stops.
    if (kept != old_table.columns.size()) {
        ULVO_THROW(std::logic_error("The ALTER TABLE command in SQLite allows the user to rename a table or to add a "
                                    "new column to an existing table only."),
                   L"Table: ", table_name);
    }

    // Each column is checked just before its own alter statement runs, so a refusal comes after
    // earlier columns of the same table were already added.
    for (const column_definition* c : added) {
        std::string text = "alter table " + table_name + " add column ";
        check_column_name(*c);
        // Every listed kind throws, so only not_null_with_default and unlisted kinds reach the
        // type and default checks.
        switch (c->kind) {
            case primary_key:
            case unique:
                ULVO_THROW(std::invalid_argument("The column may not have a PRIMARY KEY or UNIQUE constraint."),
                           L"Column: ", c->name);
            case plain:
                ULVO_THROW(std::invalid_argument("The column must have NOT NULL constraint or default value."),
                           L"Column: ", c->name);
            case tuple:
                ULVO_THROW(std::invalid_argument("The column with type tuple for adding to the table are not supported."),
                           L"Column: ", c->name);
            case reference:
            case link:
            case array:
            case cascade_reference:
                ULVO_THROW(std::invalid_argument("The column with NOT NULL constraint only supported."), L"Column: ",
                           c->name);
            default:
                break;
        }
        if (c->type.sql_type.empty()) {
            ULVO_THROW(std::invalid_argument("Element type name is not defined for the table's column."), L"Column: ",
                       c->name);
        }
        text += c->name + " " + c->type.sql_type;
        // Trimmed only for the checks; the untrimmed default_value is what goes into the
        // statement.
        const std::wstring trimmed = string_conversion::trim_copy(string_conversion::utf8_to_wide_lenient(c->default_value));
        // A blank default is allowed only for text columns. On an INTEGER column it throws; on a
        // text column it becomes the quoted literal of the untrimmed text.
        if (trimmed.empty()) {
            if (c->type.kind != text_type) {
                ULVO_THROW(std::invalid_argument("Default vlaue is not defined for the table's column."), L"Column: ",
                           c->name);
            }
        } else {
            // Matching ignores case and surrounding spaces, so " current_date " is caught too.
            if (equals_ignoring_case(trimmed, L"CURRENT_TIME") || equals_ignoring_case(trimmed, L"CURRENT_DATE") ||
                equals_ignoring_case(trimmed, L"CURRENT_TIMESTAMP")) {
                ULVO_THROW(std::invalid_argument(
                               "The column may not have a default value of CURRENT_TIME, CURRENT_DATE, CURRENT_TIMESTAMP."),
                           L"Column: ", c->name);
            }
            // Only a default that both starts and ends with a parenthesis is refused; otherwise a
            // non-text default is written as it stands, unquoted.
            if (trimmed.front() == L'(' && trimmed.back() == L')') {
                ULVO_THROW(std::invalid_argument("The column may not have a default value an expression in parentheses."),
                           L"Column: ", c->name);
            }
        }
        // DDL takes no parameters; a text default is quoted with its quotes doubled, so it stays
        // one literal whatever it holds.
        const std::string value =
            c->type.kind == text_type ? to_sql_literal(sql_value(c->default_value)) : c->default_value;
        text += " not null default " + value + ";";
        execute_statement(text);
    }
}

}  // namespace persistence::details
