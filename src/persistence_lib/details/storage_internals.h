// The open connection of one store, its locks and the one routine through which SQL reaches it.
//
// Every thread shares the one connection. Isolation comes from the locks, not from SQLite: a
// transaction (run_in_transaction) holds statement_lock exclusively from its first savepoint to
// its end, and statements of other threads hold it shared, so no thread ever sees another
// thread's uncommitted rows. The transaction's own thread runs its statements without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "persistence_lib/details/fair_shared_mutex.h"
#include "persistence_lib/details/values.h"
#include "persistence_lib/model.h"
#include "persistence_lib/row_traits.h"

struct sqlite3;
struct sqlite3_stmt;

namespace persistence {
class storage_exception;
}  // namespace persistence

namespace persistence::details {

// The tables an upgrade creates, alters and drops; each list ascending.
struct schema_difference {
    std::vector<std::string> tables_to_create;
    std::vector<std::string> tables_to_update;
    std::vector<std::string> tables_to_drop;
};

// 0, SQLITE_ROW and SQLITE_DONE pass; any other code logs DEBUG "SQLite error code: " and raises
// storage_exception with the code and sqlite3_errstr's text. (A call on the connection that meets
// a full disk raises SQLITE_FULL with the text "the disk of <database directory> is full".)
void check_sqlite_result(int code);
// The same for a call on a connection; the DEBUG line adds SQLite's extended code (which step
// failed: a read, a short write, a busy lock), while the exception keeps the primary code that
// callers test.
void check_sqlite_result(int code, int extended_code);

// Codes that mean the file itself is damaged (corrupt, not a database). Compared by primary code.
bool is_corruption_code(int code) noexcept;
// Codes of a resource that ran out or failed (out of memory, I/O error, disk full): the call fails,
// the file stays as it is and the next call may succeed. Compared by primary code.
bool is_resource_code(int code) noexcept;

[[noreturn]] void throw_null_pointer();
// The pointer itself; null raises std::invalid_argument "Null pointer was passed.".
template <class T>
T* check_not_null(T* pointer) {
    if (pointer == nullptr) [[unlikely]] {
        throw_null_pointer();
    }
    return pointer;
}

// Binds the values to the statement's placeholders in order. A null statement raises
// std::invalid_argument "Null sqlite3_stmt * was passed into bind_parameters_to_statement.".
void bind_parameters_to_statement(sqlite3_stmt* statement, const sql_values& values);

// Finalizes once and clears the pointer; a failure is logged (ERROR for a damaged file, else
// WARN), never thrown.
void finalize_statement(sqlite3_stmt*& statement) noexcept;

// The value of one result column; the pointer stays valid until the next step.
sqlite3_value* column_value(sqlite3_stmt* statement, int index);
// The value of one result column as a 64-bit integer, read through the statement (SQLite's own
// conversion, NULL reads 0), with no copy of the value.
std::int64_t column_int64(sqlite3_stmt* statement, int index);
int column_count(sqlite3_stmt* statement);

// Reads one result row into a tuple, element by element; a nested tuple (a tuple column) reads
// its elements from the next columns through the same running index.
class row_reader {
public:
    row_reader(sqlite3_stmt* statement, int& index) : statement_(statement), index_(index),
                                                      count_(column_count(statement)) {}

    template <class T>
    void operator()(T& element) {
        if constexpr (is_tuple_v<T>) {
            std::apply([this](auto&... elements) { ((*this)(elements), ...); }, element);
        } else {
            if (index_ >= count_) throw_column_count_mismatch();
            if constexpr (is_integer_element_v<T>) {
                element = convert_from_int64<T>(column_int64(statement_, index_));
            } else {
                element = convert_from_sqlite3_value<T>(column_value(statement_, index_));
            }
            ++index_;
        }
    }

private:
    [[noreturn]] static void throw_column_count_mismatch();

    sqlite3_stmt* statement_;
    int& index_;
    int count_;
};

// The text of a statement, ending in a NUL: SQLite then parses it where it is, where text of a
// given length without one would first be copied. Made from a string or a C string, which live
// until the end of the full expression they were given in.
class sql_text {
public:
    sql_text(const std::string& text) noexcept : text_(text) {}  // NOLINT(google-explicit-constructor)
    sql_text(const char* text) noexcept : text_(text) {}         // NOLINT(google-explicit-constructor)
    // `text` must be followed by a NUL.
    static sql_text terminated(std::string_view text) noexcept { return sql_text(text); }
    // A text made from the table model alone, such as a whole-table read: the store runs it again
    // and again, so its statement is kept even when it has no parameters.
    static sql_text repeated(const std::string& text) noexcept {
        sql_text result(text);
        result.repeated_ = true;
        return result;
    }

    std::string_view view() const noexcept { return text_; }
    bool is_repeated() const noexcept { return repeated_; }

private:
    explicit sql_text(std::string_view text) noexcept : text_(text) {}

    std::string_view text_;
    bool repeated_ = false;
};

// A callable called where it is without being copied or owned: a transaction's body or a
// statement's row handler then costs no allocation and no type-erased copy. Lives no longer than
// the full expression it was made in.
template <class... Args>
class borrowed_call {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, borrowed_call> && std::is_invocable_v<F&, Args...>)
    borrowed_call(F&& callable) noexcept  // NOLINT(google-explicit-constructor): takes lambdas as they are
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) { (*static_cast<std::remove_reference_t<F>*>(object))(args...); }) {}

    void operator()(Args... args) const { call_(object_, args...); }

private:
    void* object_;
    void (*call_)(void*, Args...);
};

using transaction_body = borrowed_call<>;
// Reads the row the statement stands on.
using row_handler = borrowed_call<sqlite3_stmt*>;

class storage_internals {
public:
    // Opens (or creates, with mode 0600) the database at the UTF-8 path; an existing file loses
    // the access of group and others. Failure:
    // storage_exception with SQLite's code; nothing stays open.
    explicit storage_internals(const std::string& path);
    // Closes the connection; a failure is logged at ERROR, never thrown.
    ~storage_internals();
    storage_internals(const storage_internals&) = delete;
    storage_internals& operator=(const storage_internals&) = delete;

    // Runs the first statement of `query` with `values` bound to its "?" placeholders and hands
    // every result row, read into a Row, to `handler` in the order SQLite returns them. Rows
    // before a failure stay handed. A handler's exception passes through after the statement is
    // finalized and the lock released. An empty handler is fine for statements without rows; the
    // first row then raises std::bad_function_call.
    // REQUIRES: a handler that runs outside a transaction must not start one on this store (it
    // would wait for its own shared lock).
    template <class Row>
    void sql_execute_query(sql_text query, const std::function<void(const Row&)>& handler,
                           const sql_values& values = {}) {
        run_query(query, values, [&handler](sqlite3_stmt* statement) {
            Row row{};
            int index = 0;
            row_reader reader(statement, index);
            for_each_element(row, reader);
            if (!handler) throw std::bad_function_call();
            handler(row);
        });
    }

    // A statement whose rows are not read (schema, savepoints, writes).
    void execute_statement(sql_text query, const sql_values& values = {});

    // sqlite3_changes of the connection: rows changed by the last write statement.
    int get_changes_count() const;

    // The connection, for tests that reach under the store; null once closed.
    sqlite3* db() const noexcept { return db_; }

    // Switches foreign keys on, then verifies, creates or upgrades the schema in one transaction,
    // then moves the file to the write-ahead log.
    void prepare_db(const db_model& model);
    // Where the file system cannot hold the log's shared index, another connection keeps the file
    // busy or the disk is full, logs WARN and stays with the rollback journal.
    void use_write_ahead_log();
    void verify_db_schema(const db_model& model);
    void update_db_schema(const db_model& new_model, const db_model& old_model, const schema_difference& difference);
    void create_db_table(const db_model& model, const std::string& table_name,
                         std::vector<std::string>& deferred_statements);
    void alter_db_table(const db_model& new_model, const db_model& old_model, const std::string& table_name);

    // Runs `body` in a new savepoint; nested calls on the same thread nest savepoints, other
    // threads wait for the whole outermost transaction. On success the savepoint is released (the
    // outermost release commits). When the body throws, its savepoint is rolled back and released
    // and the exception passes on, whatever its code: a full disk, an I/O error or memory running
    // out fail the transaction, never the process.
    // The whole transaction is aborted when the undo itself fails (a corrupt file: a plain
    // rollback follows and a storage_exception with the undo's code leaves) or when SQLite ends
    // the transaction on its own (an "or rollback" conflict). From then until the outermost level
    // ends, every statement and every level of this thread's transaction fails with a
    // storage_exception carrying the code that aborted it, and the outermost level fails even if
    // its body swallowed the error: nothing after the abort reaches the file.
    //
    // Actions given to add_after_commit_action while the transaction runs are run when the
    // outermost level has committed, still under the transaction's locks; a level that rolls back
    // drops those registered inside it.
    void run_in_transaction(transaction_body body);
    // See sqlite_storage::after_commit.
    void add_after_commit_action(std::function<void()> action);
    std::uint64_t next_savepoint_id();
    void release_savepoint_id(std::uint64_t id);

    // Transaction state; see run_in_transaction.
    std::atomic<int> nesting_level{0};
    std::atomic<std::thread::id> owner_thread{};
    std::recursive_mutex transaction_mutex;
    fair_shared_mutex statement_lock;
    fair_shared_mutex transaction_lock;
    std::uint64_t savepoint_counter = 0;  // under transaction_mutex
    // Under transaction_mutex: the ids of the open levels, outermost first. A handful at most, and
    // kept in one buffer that every transaction reuses.
    std::vector<std::uint64_t> active_savepoints;

private:
    using statement_cache = std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>>;

    void run_query(sql_text query, const sql_values& values, row_handler on_row);
    // Prepares, binds and steps; the caller holds the statement lock shared, or owns the
    // transaction (`exclusive`): then no other thread can reach the connection or the cache.
    void run_statement(sql_text query, const sql_values& values, row_handler on_row, bool exclusive);

    // Prepared statements with parameters, and repeated texts, are kept for reuse once they ran
    // cleanly: their text never holds values, so a few shapes serve every call. A failed statement is finalized.
    // `slot` comes back as the text's entry when the cache has one, so that the statement returns
    // to it without a second search (entries live until the connection closes).
    sqlite3_stmt* take_cached_statement(std::string_view query, statement_cache::iterator& slot, bool exclusive);
    void cache_statement(std::string_view query, statement_cache::iterator slot, sqlite3_stmt* statement,
                         bool exclusive);
    void finalize_cached_statements() noexcept;
    // Undoes the savepoint; on failure aborts the whole transaction and throws.
    void execute_rollback_guard(std::uint64_t savepoint_id);
    // Releases the savepoint of a level whose body succeeded; the outermost release commits.
    void release_level(std::uint64_t savepoint_id);
    // Ends the SQLite transaction if it is still open and refuses the rest of it; see
    // run_in_transaction. REQUIRES: the calling thread owns the open transaction.
    void abort_transaction(int code, const std::string& text);
    // A statement of the owning thread failed: if SQLite ended the transaction itself, the rest
    // of it is refused.
    void note_failure_in_transaction(const storage_exception& failure);
    [[noreturn]] void throw_aborted() const;
    // Runs and clears the queued after-commit actions; never throws.
    void run_after_commit_actions() noexcept;

    sqlite3* db_ = nullptr;
    std::mutex cache_mutex_;
    statement_cache cached_statements_;  // under cache_mutex_, or the exclusive statement lock
    // Under transaction_mutex: the savepoints are gone and the rest of the transaction is
    // refused with this code and text.
    struct abort_reason {
        int code;
        std::string text;
    };
    std::optional<abort_reason> aborted_;
    // Under transaction_mutex: what runs once the open transaction commits, in registration order.
    std::vector<std::function<void()>> after_commit_actions_;
};

}  // namespace persistence::details
