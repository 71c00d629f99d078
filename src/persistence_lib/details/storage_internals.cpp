#include "persistence_lib/details/storage_internals.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/details/file_ops.h"
#include "persistence_lib/storage_exception.h"

namespace persistence::details {

namespace {

// A locked database waits this long before the call fails with SQLITE_BUSY.
constexpr int busy_timeout_ms = 5000;

// Bounds on the statement cache: distinct texts, and idle copies of one text (threads run the
// same statement at once outside transactions).
constexpr std::size_t max_cached_texts = 128;
constexpr std::size_t max_idle_copies = 4;

// Finalizes the statement when the call ends, before the statement lock is released.
class statement_finalizer {
public:
    explicit statement_finalizer(sqlite3_stmt*& statement) noexcept : statement_(statement) {}
    ~statement_finalizer() { finalize_statement(statement_); }
    statement_finalizer(const statement_finalizer&) = delete;
    statement_finalizer& operator=(const statement_finalizer&) = delete;

private:
    sqlite3_stmt*& statement_;
};

bool is_failure(int code) { return code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE; }

// Every statement writes the same few TRACE lines. They go straight to the log core from a buffer
// on the stack: a log statement's stream costs more than these short lines themselves.
void trace_line(std::string_view ascii_text) { cpplogger::write_ascii(cpplogger::log_level::trace, ascii_text); }

void trace_count(std::string_view prefix, std::size_t count) {
    char line[64];
    std::size_t length = prefix.copy(line, std::size(line));
    char digits[24];
    std::size_t digit_count = 0;
    do {
        digits[digit_count++] = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count != 0);
    while (digit_count != 0 && length < std::size(line)) line[length++] = digits[--digit_count];
    trace_line(std::string_view(line, length));
}

// "Executing query: " and the query; text that is not UTF-8 throws std::range_error before
// anything runs, as from any log statement.
void trace_query(std::string_view query) {
    constexpr std::string_view prefix = "Executing query: ";
    char line[512];
    if (prefix.size() + query.size() > std::size(line) || !string_conversion::is_ascii(query)) {
        cpplogger::write(cpplogger::log_level::trace, L"Executing query: " + string_conversion::utf8_to_wide(query));
        return;
    }
    std::size_t length = prefix.copy(line, std::size(line));
    query.copy(line + length, query.size());
    trace_line(std::string_view(line, length + query.size()));
}

// The administrator must learn which file system to free, not only SQLite's "database or disk is
// full".
[[noreturn]] void throw_disk_full(sqlite3* db, int extended_code) {
    const char* file = sqlite3_db_filename(db, "main");
    const std::string path = file != nullptr ? file : "";
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? path : path.substr(0, slash == 0 ? 1 : slash);
    ULVO_LOG(debug) << L"SQLite error code: " << SQLITE_FULL << L", extended code: " << extended_code;
    ULVO_THROW(storage_exception(SQLITE_FULL, "the disk of " + directory + " is full"), L"Code: ", SQLITE_FULL,
               L", extended code: ", extended_code);
}

// Runs one call on the connection and returns its code; a failure raises storage_exception. The
// extended code read after a failure must be this call's and not that of another thread's
// statement: a caller that shares the connection runs the call under the connection's own mutex
// (recursive, and taken by the call anyway); the owner of the open transaction holds the
// statement lock exclusively, so no other thread's call comes between.
template <class Call>
int checked_call(sqlite3* db, bool exclusive, Call&& call) {
    sqlite3_mutex* mutex = exclusive ? nullptr : sqlite3_db_mutex(db);
    if (mutex != nullptr) sqlite3_mutex_enter(mutex);
    const int code = call();
    const int extended_code = is_failure(code) ? sqlite3_extended_errcode(db) : code;
    if (mutex != nullptr) sqlite3_mutex_leave(mutex);
    if ((code & 0xFF) == SQLITE_FULL) throw_disk_full(db, extended_code);
    check_sqlite_result(code, extended_code);
    return code;
}

// The cache's own lock, taken only where other threads may use the cache at the same time.
std::unique_lock<std::mutex> cache_guard(std::mutex& mutex, bool exclusive) {
    return exclusive ? std::unique_lock<std::mutex>(mutex, std::defer_lock) : std::unique_lock<std::mutex>(mutex);
}

}  // namespace

void check_sqlite_result(int code) {
    if (!is_failure(code)) return;
    ULVO_LOG(debug) << L"SQLite error code: " << code;
    ULVO_THROW(storage_exception(code, sqlite3_errstr(code)), L"Code: ", code);
}

void check_sqlite_result(int code, int extended_code) {
    if (!is_failure(code)) return;
    ULVO_LOG(debug) << L"SQLite error code: " << code << L", extended code: " << extended_code;
    ULVO_THROW(storage_exception(code, sqlite3_errstr(code)), L"Code: ", code, L", extended code: ", extended_code);
}

bool is_corruption_code(int code) noexcept {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool is_resource_code(int code) noexcept {
    const int primary = code & 0xFF;
    return primary == SQLITE_NOMEM || primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

void throw_null_pointer() { ULVO_THROW(std::invalid_argument("Null pointer was passed.")); }

void bind_parameters_to_statement(sqlite3_stmt* statement, const sql_values& values) {
    if (statement == nullptr) {
        ULVO_THROW(std::invalid_argument("Null sqlite3_stmt * was passed into bind_parameters_to_statement."));
    }
    int position = 1;
    for (const sql_value& value : values) {
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            check_sqlite_result(sqlite3_bind_int64(statement, position, *number));
        } else {
            const std::string& text = std::get<std::string>(value);
            if (text.size() > static_cast<std::size_t>(INT_MAX)) {
                ULVO_THROW(std::invalid_argument("Passed value is too large."), L"Parameter: ", position);
            }
            // data() of an empty string is not null, so '' is bound as text, never as NULL. The
            // values outlive the statement's run, so SQLite need not copy them.
            check_sqlite_result(
                sqlite3_bind_text(statement, position, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
        }
        ++position;
    }
}

void finalize_statement(sqlite3_stmt*& statement) noexcept {
    if (statement == nullptr) return;
    const int code = sqlite3_finalize(statement);
    statement = nullptr;
    if (code == SQLITE_OK) return;
    try {
        if (is_corruption_code(code)) {
            ULVO_LOG(error) << L"sqlite3_finalize exited with code: " << code;
        } else {
            ULVO_LOG(warn) << L"sqlite3_finalize exited with code: " << code;
        }
    } catch (...) {
        // A log line that cannot be written must not turn a clean-up into a failure.
    }
}

sqlite3_value* column_value(sqlite3_stmt* statement, int index) { return sqlite3_column_value(statement, index); }

std::int64_t column_int64(sqlite3_stmt* statement, int index) { return sqlite3_column_int64(statement, index); }

int column_count(sqlite3_stmt* statement) { return statement == nullptr ? 0 : sqlite3_column_count(statement); }

void row_reader::throw_column_count_mismatch() {
    ULVO_THROW(std::logic_error("Different number of columns in resultset and result tuple was detected."));
}

storage_internals::storage_internals(const std::string& path) {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::storage_internals");
    ULVO_LOG(trace) << L"Path to database: " << path;
    // The file holds a secret (the proxy password); SQLite gives its journal and its write-ahead
    // log files the same mode and owner.
    create_private_file(path);
    // The one connection is shared by every thread; FULLMUTEX keeps SQLite's serialized mode
    // whatever the library's default.
    sqlite3* db = nullptr;
    const int code =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) {
        const int extended_code = db == nullptr ? code : sqlite3_extended_errcode(db);
        sqlite3_close_v2(db);  // a failed open still hands out a handle
        check_sqlite_result(code, extended_code);
    }
    db_ = db;
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    // The write-ahead log's shared index stays beside the file when the store closes: a later
    // start on a full disk maps it again, where making it anew needs space the disk lacks.
    int keep_log_files = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep_log_files);
}

storage_internals::~storage_internals() {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::~storage_internals");
    finalize_cached_statements();
    sqlite3* db = db_;
    db_ = nullptr;
    if (db == nullptr) return;
    // While the store runs its log is overwritten in place, which syncs cheaper than a growing
    // file; the log kept on close is cut to nothing, so a stopped service holds no more disk.
    sqlite3_exec(db, "pragma journal_size_limit = 0;", nullptr, nullptr, nullptr);
    const int code = sqlite3_close_v2(db);
    if (code != SQLITE_OK) ULVO_LOG(error) << L"SQLite database closing error: " << code;
}

void storage_internals::execute_statement(sql_text query, const sql_values& values) {
    sql_execute_query<std::tuple<>>(query, nullptr, values);
}

int storage_internals::get_changes_count() const {
    const int changes = sqlite3_changes(check_not_null(db_));
    if (changes < 0) ULVO_THROW(std::logic_error("Unexpected result was returned from sqlite3_changes."));
    return changes;
}

void storage_internals::run_query(sql_text query, const sql_values& values, row_handler on_row) {
    ULVO_TRACE_SCOPE("persistence::details::storage_internals::sql_execute_query");
    if (db_ == nullptr) ULVO_THROW(std::logic_error("SQLite database handle is null."));
    trace_query(query.view());

    // The owner of the open transaction already holds the lock exclusively.
    std::shared_lock<fair_shared_mutex> lock(statement_lock, std::defer_lock);
    if (owner_thread.load() != std::this_thread::get_id()) {
        lock.lock();
        run_statement(query, values, on_row, false);
        return;
    }
    if (aborted_) throw_aborted();
    try {
        run_statement(query, values, on_row, true);
    } catch (const storage_exception& e) {
        note_failure_in_transaction(e);
        throw;
    }
}

void storage_internals::run_statement(sql_text text, const sql_values& values, row_handler on_row, bool exclusive) {
    trace_line("Preparing statement...");
    const std::string_view query = text.view();
    if (query.size() > static_cast<std::size_t>(INT_MAX)) ULVO_THROW(std::invalid_argument("Passed query is too large."));
    const bool reusable = !values.empty() || text.is_repeated();
    statement_cache::iterator slot;
    sqlite3_stmt* statement = reusable ? take_cached_statement(query, slot, exclusive) : nullptr;
    const statement_finalizer finalizer(statement);  // runs before the lock is released
    if (statement == nullptr) {
        checked_call(db_, exclusive, [&] {
            // The length counts the NUL that ends the text (where it fits in an int).
            const int length = query.size() < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(query.size()) + 1
                                                                                : static_cast<int>(query.size());
            return sqlite3_prepare_v3(db_, query.data(), length, reusable ? SQLITE_PREPARE_PERSISTENT : 0, &statement,
                                      nullptr);
        });
    }

    const int expected = statement == nullptr ? 0 : sqlite3_bind_parameter_count(statement);
    trace_count("Number of parameters in query: ", static_cast<std::size_t>(expected));
    trace_count("Number of passed parameters: ", values.size());
    if (static_cast<std::size_t>(expected) != values.size()) {
        ULVO_THROW(std::invalid_argument("Number of parameters in the query differs from number of parameters passed "
                                         "into sql_execute_query function."),
                   L"Expected: ", expected, L", passed: ", values.size());
    }
    trace_line("Binding parameters...");
    bind_parameters_to_statement(statement, values);

    const auto step = [this, statement, exclusive] {
        return checked_call(db_, exclusive, [statement] { return sqlite3_step(statement); });
    };
    int code = step();
    while (code != SQLITE_DONE) {
        if (code != SQLITE_ROW) {
            ULVO_THROW(storage_exception(code, "Unexpected error result code was returned from sqlite3_step."),
                       L"Code: ", code);
        }
        on_row(statement);
        code = step();
    }
    if (reusable) {
        // Bound texts point into `values`: such bindings go before the statement is kept. Numbers
        // may stay, as every run binds all of the statement's parameters before it steps.
        sqlite3_reset(statement);
        const auto is_text = [](const sql_value& value) { return std::holds_alternative<std::string>(value); };
        if (std::any_of(values.begin(), values.end(), is_text)) sqlite3_clear_bindings(statement);
        cache_statement(query, slot, statement, exclusive);
        statement = nullptr;
    }
}

sqlite3_stmt* storage_internals::take_cached_statement(std::string_view query, statement_cache::iterator& slot,
                                                       bool exclusive) {
    const std::unique_lock<std::mutex> guard = cache_guard(cache_mutex_, exclusive);
    slot = cached_statements_.find(query);
    if (slot == cached_statements_.end() || slot->second.empty()) return nullptr;
    sqlite3_stmt* statement = slot->second.back();
    slot->second.pop_back();
    return statement;
}

void storage_internals::cache_statement(std::string_view query, statement_cache::iterator slot, sqlite3_stmt* statement,
                                        bool exclusive) {
    {
        const std::unique_lock<std::mutex> guard = cache_guard(cache_mutex_, exclusive);
        // Another thread may have made the entry since this one looked.
        if (slot == cached_statements_.end()) slot = cached_statements_.find(query);
        if (slot != cached_statements_.end() && slot->second.size() < max_idle_copies) {
            slot->second.push_back(statement);
            return;
        }
        if (slot == cached_statements_.end() && cached_statements_.size() < max_cached_texts) {
            cached_statements_.emplace(std::string(query), std::vector<sqlite3_stmt*>{statement});
            return;
        }
    }
    finalize_statement(statement);
}

void storage_internals::finalize_cached_statements() noexcept {
    const std::lock_guard<std::mutex> guard(cache_mutex_);
    for (auto& [query, statements] : cached_statements_) {
        for (sqlite3_stmt*& statement : statements) finalize_statement(statement);
    }
    cached_statements_.clear();
}

}  // namespace persistence::details
