// The object store of one SQLite database file.
//
// Constructing a store opens (or creates) the file, switches foreign keys on and brings the
// schema in line with the current model: an empty database gets every table, an older version is
// upgraded, the current version is verified. A file that cannot be used (not a database, corrupt,
// or with tables missing) is moved aside to "<path>.backup" (with its journal) and a fresh
// database takes its place. A file written by a newer version, one that another process holds
// locked, or one that a full disk, an I/O error or a lack of memory keeps from being read, is
// left untouched and the store is not created.
//
// One store is shared by every thread of the service; see storage_internals for the locking.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/details/row_statements.h"
#include "persistence_lib/details/storage_internals.h"
#include "persistence_lib/model.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/storage_exception.h"

namespace persistence {

// What the store did with a database file it could not use and replaced by a fresh one.
struct replaced_database {
    std::string reason;    // why the file could not be used, as SQLite or the schema check said
    std::string moved_to;  // "<path>.backup"; empty when it could not be moved and was deleted
};

class sqlite_storage {
public:
    // `model` is borrowed and must outlive the store.
    sqlite_storage(const std::string& path, const db_model& model);
    ~sqlite_storage();
    sqlite_storage(const sqlite_storage&) = delete;
    sqlite_storage& operator=(const sqlite_storage&) = delete;

    // Runs `functor` with this store in one transaction; the store's write operations called from
    // it nest inside. Whatever it throws reaches the caller after the rollback.
    void execute_transaction(const std::function<void(sqlite_storage&)>& functor);

    // Runs `action` once this thread's transaction is committed: right after the outermost level
    // commits and before the transaction's locks are released, so no other thread reads the
    // committed rows without the action's effect (keys kept in memory beside the rows). A rollback
    // of the level it was registered in, or of any level around it, drops it. Outside a
    // transaction of this thread it runs at once and what it throws reaches the caller; after a
    // commit a throwing action is logged at ERROR and the others still run.
    void after_commit(std::function<void()> action);

    // std::logic_error "Storage internals object is not initialized." once closed.
    details::storage_internals& get_internals() const;

    // Set when the construction replaced the file by a fresh database: whoever opened the store
    // tells the administrator, since everything the old file held is no longer seen.
    const std::optional<replaced_database>& replaced() const noexcept { return replaced_; }

    // Record operations by primary key. Row is a row type bound to its table by table_traits.
    // Writes run in a transaction of their own, nested in the caller's when there is one; reads
    // run outside any and wait for other threads' transactions.

    // Inserts the row without its key and returns the key the table gave it (0 for a table
    // without a primary key, whose rows keep the id they hold).
    template <class Row>
    std::int64_t create(const Row& row);
    // not_exist_value_exception when no row has the key; duplicate_value_exception for several.
    template <class Row>
    Row get_item(std::int64_t id);
    // Writes every column of the row under its key; not_exist_value_exception for a missing row.
    template <class Row>
    void update(const Row& row);
    template <class Row>
    void remove(const Row& row);
    template <class Row>
    void remove(std::int64_t id);
    template <class Row>
    bool exists(const Row& row);
    template <class Row>
    bool exists(std::int64_t id);
    template <class Row>
    std::uint32_t count_rows_by_row_id(std::int64_t id);
    // True, or not_exist_value_exception "The object with specified id was not found." after a
    // WARN line.
    template <class Row>
    bool ensure_exists(const Row& row);
    template <class Row>
    bool ensure_exists(std::int64_t id);
    template <class Row>
    bool verify_object_exists(const Row& row) { return ensure_exists(row); }
    template <class Row>
    bool verify_object_exists(std::int64_t id) { return ensure_exists<Row>(id); }

    // Queries on many rows. None orders its result: rows come as SQLite returns them.

    // Every primary key of the table.
    template <class Row>
    std::vector<std::int64_t> retrieve_ids();
    template <class Row>
    std::vector<std::int64_t> list_ids();
    template <class Row>
    std::vector<Row> filter_objects(const query_filter<Row>& filter);
    // The rows whose column equals the value; std::invalid_argument "Column index is out of
    // range." for an index beyond the table.
    template <class Row, class Value>
    std::vector<Row> filter_objects_by_field(const unsigned& column_index, const Value& value);
    // Reads every row first, then calls the functor with each: it may use the store itself.
    template <class Row>
    void for_each_item(const std::function<void(const Row&)>& functor);
    template <class Row>
    std::uint32_t count_rows();
    // Deletes every row the filter selects (every row for an empty filter); none is no error.
    template <class Row>
    void remove(const query_filter<Row>& filter);

    // Runs the statements that `build` makes of `argument`, in order.
    template <class Argument, class Build>
    void execute_query_list(const Argument& argument, Build&& build);

private:
    template <class Row>
    std::vector<Row> select_rows(const table_definition& table, const std::string& query,
                                 const details::sql_values& values);
    template <class Row>
    std::uint32_t count_where_key(const table_definition& table, const std::string& key_name,
                                  const details::sql_value& key_value);

    void try_del_db_and_init_again(const std::string& path, const std::string& reason);
    // Closes the connection. Takes no lock: only for the constructor's recovery and the
    // destructor, when no other thread can reach the store.
    void deinit_internals();

    std::unique_ptr<details::storage_internals> internals_;
    const db_model* model_;
    std::optional<replaced_database> replaced_;
};

namespace details {
[[noreturn]] void throw_missing_object(const std::string& message);
[[noreturn]] void throw_not_found_after_check();
}  // namespace details

template <class Argument, class Build>
void sqlite_storage::execute_query_list(const Argument& argument, Build&& build) {
    const details::statement_list list = build(argument);
    if (list.empty()) ULVO_THROW(std::logic_error("An empty query list was retured from build function."));
    details::storage_internals& internals = get_internals();
    for (const details::statement& s : list) {
        if (s.text.empty()) ULVO_THROW(std::logic_error("Query string must not be empty."));
        internals.execute_statement(s.text, s.values);
    }
}

template <class Row>
std::int64_t sqlite_storage::create(const Row& row) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::create");
    details::storage_internals& internals = get_internals();
    std::int64_t id = 0;
    internals.run_in_transaction([&] {
        details::run_insert_queries(row, [&internals](const std::string& text, const details::sql_values& values) {
            if (text.empty()) ULVO_THROW(std::logic_error("Query string must not be empty."));
            internals.execute_statement(text, values);
        });
        // The same text and value for every create of the table.
        static const details::statement sequence = details::make_sequence_query(shared_table_of<Row>().name);
        internals.sql_execute_query<std::tuple<std::int64_t>>(
            sequence.text, [&id](const std::tuple<std::int64_t>& r) { id = std::get<0>(r); }, sequence.values);
    });
    return id;
}

template <class Row>
Row sqlite_storage::get_item(std::int64_t id) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::get_item");
    details::storage_internals& internals = get_internals();
    const table_definition table = table_of<Row>();
    std::vector<Row> rows;
    internals.sql_execute_query<Row>(
        "select * from " + table.name + " where " + get_primary_key_name(table) + "=?;",
        [&rows](const Row& r) { rows.push_back(r); }, {id});
    if (rows.empty()) {
        details::throw_missing_object("An object with specified id was not found in the storage. Table: " +
                                      table.name + ", object id: " + std::to_string(id));
    }
    if (rows.size() > 1) {
        ULVO_THROW(duplicate_value_exception("Duplicated objects were found in the storage."), L" Table: ",
                   table.name, L", object id: ", id);
    }
    details::row_column_checker checker(id, table);
    for_each_element(rows.front(), checker);
    return std::move(rows.front());
}

template <class Row>
void sqlite_storage::update(const Row& row) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::update");
    details::storage_internals& internals = get_internals();
    internals.run_in_transaction([&] {
        execute_query_list(row, [](const Row& r) { return details::build_update_queries(r); });
        if (internals.get_changes_count() == 0) verify_object_exists(row);
    });
}

template <class Row>
void sqlite_storage::remove(const Row& row) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::remove");
    details::storage_internals& internals = get_internals();
    internals.run_in_transaction([&] {
        execute_query_list(row, [](const Row& r) { return details::build_delete_queries(r); });
        if (internals.get_changes_count() == 0) verify_object_exists(row);
    });
}

template <class Row>
void sqlite_storage::remove(std::int64_t id) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::remove");
    details::storage_internals& internals = get_internals();
    internals.run_in_transaction([&] {
        execute_query_list(id, [](std::int64_t i) { return details::build_delete_by_id_query<Row>(i); });
        if (internals.get_changes_count() == 0) verify_object_exists<Row>(id);
    });
}

template <class Row>
std::uint32_t sqlite_storage::count_where_key(const table_definition& table, const std::string& key_name,
                                              const details::sql_value& key_value) {
    std::uint32_t count = 0;
    get_internals().sql_execute_query<std::tuple<std::uint32_t>>(
        "select count(*) from " + table.name + " where " + key_name + "=?;",
        [&count](const std::tuple<std::uint32_t>& r) { count = std::get<0>(r); }, {key_value});
    ULVO_LOG(trace) << L"Number of items: " << count;
    return count;
}

template <class Row>
bool sqlite_storage::exists(const Row& row) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::exists");
    get_internals();
    const table_definition table = table_of<Row>();
    details::primary_key_extractor extractor(table);
    for_each_element(row, extractor);
    if (extractor.primary_key_name().empty()) {
        ULVO_THROW(std::logic_error("A primary key was not found."), L"Table: ", table.name);
    }
    const bool found = count_where_key<Row>(table, extractor.primary_key_name(), extractor.primary_key_value()) != 0;
    ULVO_LOG(trace) << L"Table: " << table.name << L", item with id = "
                    << details::to_sql_literal(extractor.primary_key_value()) << L" exists: " << (found ? 1 : 0);
    return found;
}

template <class Row>
std::uint32_t sqlite_storage::count_rows_by_row_id(std::int64_t id) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::count_rows_by_row_id");
    get_internals();
    const table_definition table = table_of<Row>();
    return count_where_key<Row>(table, get_primary_key_name(table), id);
}

template <class Row>
bool sqlite_storage::exists(std::int64_t id) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::exists");
    const bool found = count_rows_by_row_id<Row>(id) != 0;
    ULVO_LOG(trace) << L"Table: " << table_traits<Row>::declare().name << L", item with id = " << id
                    << L" exists: " << (found ? 1 : 0);
    return found;
}

template <class Row>
std::vector<Row> sqlite_storage::select_rows(const table_definition& table, const std::string& query,
                                             const details::sql_values& values) {
    std::vector<Row> rows;
    get_internals().sql_execute_query<Row>(
        details::sql_text::repeated(query), [&rows](const Row& r) { rows.push_back(r); }, values);
    for (const Row& row : rows) {
        details::row_column_checker checker(std::get<0>(row_fields<Row>::tie(row)), table);
        for_each_element(row, checker);
    }
    return rows;
}

template <class Row>
std::vector<std::int64_t> sqlite_storage::list_ids() {
    const table_definition table = table_of<Row>();
    std::vector<std::int64_t> ids;
    get_internals().sql_execute_query<std::tuple<std::int64_t>>(
        details::sql_text::repeated("select " + get_primary_key_name(table) + " from " + table.name + ";"),
        [&ids](const std::tuple<std::int64_t>& r) { ids.push_back(std::get<0>(r)); });
    return ids;
}

template <class Row>
std::vector<std::int64_t> sqlite_storage::retrieve_ids() {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::retrieve_ids");
    return list_ids<Row>();
}

template <class Row>
std::vector<Row> sqlite_storage::filter_objects(const query_filter<Row>& filter) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::filter_objects");
    const table_definition& table = filter.table();
    const std::string where = filter.to_string();
    return select_rows<Row>(table, "select * from " + table.name + (where.empty() ? "" : " where " + where) + ";",
                            filter.values());
}

template <class Row, class Value>
std::vector<Row> sqlite_storage::filter_objects_by_field(const unsigned& column_index, const Value& value) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::filter_objects_by_field");
    const table_definition table = table_of<Row>();
    if (column_index >= table.columns.size()) {
        ULVO_THROW(std::invalid_argument("Column index is out of range."), L"Table: ", table.name, L", index: ",
                   column_index);
    }
    return select_rows<Row>(table,
                            "select * from " + table.name + " where " + table.columns[column_index].name + "=?;",
                            {details::to_sql_value(value)});
}

template <class Row>
void sqlite_storage::for_each_item(const std::function<void(const Row&)>& functor) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::for_each_item");
    for (const Row& row : filter_objects(query_filter<Row>())) functor(row);
}

template <class Row>
std::uint32_t sqlite_storage::count_rows() {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::count_rows");
    std::uint32_t count = 0;
    get_internals().sql_execute_query<std::tuple<std::uint32_t>>(
        details::sql_text::repeated("select count(*) from " + table_traits<Row>::declare().name + ";"),
        [&count](const std::tuple<std::uint32_t>& r) { count = std::get<0>(r); });
    ULVO_LOG(trace) << L"Number of items: " << count;
    return count;
}

template <class Row>
void sqlite_storage::remove(const query_filter<Row>& filter) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::remove");
    details::storage_internals& internals = get_internals();
    internals.run_in_transaction([&] {
        const details::statement s = details::build_delete_by_filter_query(filter);
        if (s.text.empty()) ULVO_THROW(std::logic_error("An empty query was retured from build function."));
        internals.execute_statement(s.text, s.values);
    });
}

template <class Row>
bool sqlite_storage::ensure_exists(const Row& row) {
    if (!exists(row)) details::throw_not_found_after_check();
    return true;
}

template <class Row>
bool sqlite_storage::ensure_exists(std::int64_t id) {
    if (!exists<Row>(id)) details::throw_not_found_after_check();
    return true;
}

}  // namespace persistence
