// The object store against plain sqlite3 on the same kind of file in the same run: prepared
// statements reused, values bound, the same pragmas (foreign keys on, the write-ahead log,
// synchronous FULL). Writes are durable commits on both sides; reads hit the page cache.
// A create runs the same statements on both sides: its own savepoint, the insert, the read of the
// id just given, the release.
// The logger is in the service's default state: every message goes to the thread's history, the
// developer log is off.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/backend/logger_instance.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "support/ratio.h"

namespace {

namespace mu = management::updates;

constexpr int table_rows = 1000;

class bench_dir {
public:
    bench_dir() {
        const char* tmp = std::getenv("TMPDIR");
        // Uses TMPDIR when it is set and not empty, else /tmp; mkdtemp replaces the six X's in
        // place, which is why the string's own buffer is passed and why it then holds the real
        // path.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ulvo-bench-store-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~bench_dir() {
        // Uses the error_code overload so the destructor never throws; if the directory cannot be
        // removed, it is left behind.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Builds the current model and registers versions 0 and 1 as older models under those numbers;
// both files are made with this one model, so their schemas match.
std::shared_ptr<persistence::db_model_impl> service_model() {
    auto model = ulvo::details::make_current_db_model();
    ulvo::details::register_older_db_model(*model, 0, ulvo::details::make_db_model_v0());
    ulvo::details::register_older_db_model(*model, 1, ulvo::details::make_db_model_v1());
    return model;
}

// A completed update task with a fixed start time, so only `finish` differs between rows; id 0 is
// what create is given.
mu::task_info_t task(std::int64_t id, std::int64_t finish) {
    return {id, mu::task_state_t::completed, 1700000000, finish, mu::task_type_t::update};
}

// Every field is fixed except the port; plain_update_source binds the same values as texts and
// integers in column order.
mu::update_source_parameters_t source(std::int64_t id, std::uint16_t port) {
    return {id,
            mu::update_source_t::https,
            {L"updates.example", port, L"ziza", 65536u, 60, 10, 3, mu::proxy_mode_t::custom_settings, L"proxy.lan", 3128,
             true, L"proxy user", L"cABhAHMAcwA="},
            {L"/srv/bases"},
            L"Main",
            false};
}

// One store and one plain connection, each over its own file with the same schema and rows.
struct fixture {
    // Declared first, so it is destroyed last, after the connection is closed and the store is
    // gone, and the files are removed only once nothing has them open.
    bench_dir dir;
    // Declared before `store`, so the model is made before the store is built over it and
    // destroyed after it.
    std::shared_ptr<persistence::db_model_impl> model = service_model();
    std::unique_ptr<persistence::sqlite_storage> store;
    sqlite3* raw = nullptr;

    fixture() {
        cpplogger::get_instance();  // the default instance, with the histories behind the front end
        // Fills both files the same way, through the store and in one transaction: table_rows
        // tasks, then one source. Each filler is destroyed at the end of its turn, which closes
        // its connection before the files are opened again.
        for (const char* name : {"store.sqlite3", "plain.sqlite3"}) {
            persistence::sqlite_storage filler(dir.file(name), *model);
            filler.execute_transaction([](persistence::sqlite_storage& s) {
                for (int i = 0; i < table_rows; ++i) s.create(task(0, i));
                s.create(source(0, 443));
            });
        }
        store = std::make_unique<persistence::sqlite_storage>(dir.file("store.sqlite3"), *model);
        // Opened without SQLITE_OPEN_CREATE, so the file must already exist; the loop above made
        // it.
        if (sqlite3_open_v2(dir.file("plain.sqlite3").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("open failed");
        }
        exec("pragma foreign_keys = on;");
        exec("pragma synchronous = full;");
        exec("pragma journal_mode = wal;");
    }
    ~fixture() { sqlite3_close_v2(raw); }

    // On failure, throws with the statement's text as the message.
    void exec(const char* sql) {
        if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
    }
    // The caller owns the returned statement and must finalize it before the fixture closes the
    // connection.
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
        return s;
    }
};

// Columns in the order insert_task binds them: finish, start, state, type.
constexpr const char* insert_task_sql =
    "insert into update_management_task_info (task_finish_time,task_start_time,task_state,task_type) "
    "values (?,?,?,?);";

// Binds a task row to the prepared insert and runs it.
bool insert_task(sqlite3_stmt* insert, std::int64_t finish) {
    // Binds by position. The start, state and type values are fixed, so only `finish` changes. The
    // reset after the step lets the statement run again, and sqlite3_reset keeps the bindings.
    sqlite3_bind_int64(insert, 1, finish);
    sqlite3_bind_int64(insert, 2, 1700000000);
    sqlite3_bind_int64(insert, 3, 2);
    sqlite3_bind_int64(insert, 4, 0);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
}

// Reads the id the table's sequence last gave out, which the store side's create also reads.
constexpr const char* task_sequence_sql = "select seq from sqlite_sequence where name = ?";

// The statements of one create: its own savepoint (a fresh name each time, so prepared each
// time), the insert, the read of the id just given and the release, which commits when no
// transaction encloses it.
class plain_creator {
public:
    explicit plain_creator(fixture& f)
        : f_(f), insert_(f.prepare(insert_task_sql)), sequence_(f.prepare(task_sequence_sql)) {
        // Bound once here. SQLITE_STATIC is valid for a string literal, and the binding survives
        // every reset in create.
        sqlite3_bind_text(sequence_, 1, "update_management_task_info", -1, SQLITE_STATIC);
    }
    ~plain_creator() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(sequence_);
    }
    plain_creator(const plain_creator&) = delete;
    plain_creator& operator=(const plain_creator&) = delete;

    std::int64_t create(std::int64_t finish) {
        // A counter gives each create a new name: savepoint1, savepoint2 and so on.
        const std::string name = "savepoint" + std::to_string(++savepoints_);
        f_.exec(("savepoint " + name + ";").c_str());
        if (!insert_task(insert_, finish)) throw std::runtime_error("insert failed");
        std::int64_t id = 0;
        // If the sequence yields no row, the id returned stays 0.
        if (sqlite3_step(sequence_) == SQLITE_ROW) id = sqlite3_column_int64(sequence_, 0);
        sqlite3_reset(sequence_);
        // Outside any transaction this release is the commit; inside
        // plain_create_100_in_one_transaction's begin it only folds the savepoint into the
        // enclosing transaction.
        f_.exec(("release savepoint " + name + ";").c_str());
        return id;
    }

private:
    fixture& f_;
    sqlite3_stmt* insert_;
    sqlite3_stmt* sequence_;
    std::uint64_t savepoints_ = 0;
};

// Steps a bound select to its end, collecting task rows, and resets it for the next round.
std::vector<mu::task_info_t> read_task_rows(sqlite3_stmt* select) {
    // Reads columns 0 to 4 by position straight into the task's constructor, so the table's column
    // order must match that constructor's argument order.
    std::vector<mu::task_info_t> rows;
    while (sqlite3_step(select) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(select, 0), static_cast<mu::task_state_t>(sqlite3_column_int64(select, 1)),
                          sqlite3_column_int64(select, 2), sqlite3_column_int64(select, 3),
                          static_cast<mu::task_type_t>(sqlite3_column_int64(select, 4)));
    }
    // Resetting lets the caller bind new values and step the same statement again next round.
    sqlite3_reset(select);
    return rows;
}

// A single fixture, made on first use and shared by every benchmark. Rows added by the create
// benchmarks stay, and the table_rows rows from set-up remain for the reads.
fixture& shared() {
    static fixture instance;
    return instance;
}

void store_create(benchmark::State& state) {
    auto& f = shared();
    std::int64_t i = 0;
    // The counter makes each task's finish time differ; DoNotOptimize keeps the returned id from
    // being discarded.
    for (auto _ : state) benchmark::DoNotOptimize(f.store->create(task(0, ++i)));
}
BENCHMARK(store_create);

void plain_create(benchmark::State& state) {
    // The creator's statements are prepared outside the timed loop and finalized when it goes out
    // of scope at the end of the function.
    plain_creator creator(shared());
    std::int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(creator.create(++i));
}
BENCHMARK(plain_create);

void store_create_100_in_one_transaction(benchmark::State& state) {
    auto& f = shared();
    for (auto _ : state) {
        f.store->execute_transaction([](persistence::sqlite_storage& s) {
            for (int i = 0; i < 100; ++i) s.create(task(0, i));
        });
    }
}
BENCHMARK(store_create_100_in_one_transaction);

void plain_create_100_in_one_transaction(benchmark::State& state) {
    auto& f = shared();
    plain_creator creator(f);
    for (auto _ : state) {
        // Inside begin and commit, each create's release only ends a nested savepoint, so the
        // commit is the one durable write per round.
        f.exec("begin;");
        for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(creator.create(i));
        f.exec("commit;");
    }
}
BENCHMARK(plain_create_100_in_one_transaction);

void store_update_source(benchmark::State& state) {
    auto& f = shared();
    std::uint16_t port = 0;
    // The port is a uint16_t, so it wraps from 65535 to 0. The plain side masks its counter with
    // 0xFFFF to match.
    for (auto _ : state) f.store->update(source(1, ++port));
}
BENCHMARK(store_update_source);

void plain_update_source(benchmark::State& state) {
    auto& f = shared();
    std::string sql = "update update_management_source set id=?,update_source=?";
    // Nineteen placeholders in all: id, update_source, thirteen https parameters, the filesystem
    // one, alias, predefined, and the where id. The nineteen binds below fill them in that order.
    for (int i = 0; i < 13; ++i) sql += ",https_downloader_parameters_" + std::to_string(i) + "=?";
    sql += ",filesystem_downloader_parameters_0=?,alias=?,predefined=? where id=?;";
    sqlite3_stmt* update = f.prepare(sql);
    // The texts outlive every step of the statement, which is what binding them with SQLITE_STATIC
    // requires.
    const std::vector<std::string> texts{"updates.example", "ziza", "proxy.lan", "proxy user", "cABhAHMAcwA=",
                                         "/srv/bases", "Main"};
    std::int64_t port = 0;
    for (auto _ : state) {
        f.exec("begin;");
        int p = 1;
        // `p` starts at 1 each round, so every round rebinds all nineteen positions from the
        // first.
        const auto bind_int = [&](std::int64_t v) { sqlite3_bind_int64(update, p++, v); };
        const auto bind_text = [&](const std::string& t) {
            sqlite3_bind_text(update, p++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
        };
        // Example of the mask: a counter of 65536 binds port 0, the same value the store side's
        // wrapped uint16_t gives.
        bind_int(1), bind_int(0), bind_text(texts[0]), bind_int(++port & 0xFFFF), bind_text(texts[1]);
        bind_int(65536), bind_int(60), bind_int(10), bind_int(3), bind_int(1), bind_text(texts[2]), bind_int(3128);
        bind_int(1), bind_text(texts[3]), bind_text(texts[4]), bind_text(texts[5]), bind_text(texts[6]), bind_int(0);
        // The where id, which makes both sides update the row with id 1.
        bind_int(1);
        if (sqlite3_step(update) != SQLITE_DONE) state.SkipWithError("update failed");
        sqlite3_reset(update);
        f.exec("commit;");
    }
    sqlite3_finalize(update);
}
BENCHMARK(plain_update_source);

void store_get_item(benchmark::State& state) {
    auto& f = shared();
    std::int64_t id = 0;
    // Cycles through ids 1 to table_rows: a counter of 999 reads id 1000, a counter of 1000 reads
    // id 1 again.
    for (auto _ : state) benchmark::DoNotOptimize(f.store->get_item<mu::task_info_t>(id++ % table_rows + 1));
}
BENCHMARK(store_get_item);

void plain_get_item(benchmark::State& state) {
    auto& f = shared();
    sqlite3_stmt* select = f.prepare("select * from update_management_task_info where id=?;");
    std::int64_t id = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(select, 1, id++ % table_rows + 1);
        benchmark::DoNotOptimize(read_task_rows(select));
    }
    sqlite3_finalize(select);
}
BENCHMARK(plain_get_item);

void store_filter_in(benchmark::State& state) {
    auto& f = shared();
    std::int64_t base = 0;
    for (auto _ : state) {
        persistence::query_filter<mu::task_info_t> filter;
        std::vector<std::int64_t> ids;
        // Ten ids spaced 97 apart. With base 0 they are 1, 98, 195, up to 874. Since 9 × 97 = 873
        // is less than 1000, the ten never collide.
        for (int i = 0; i < 10; ++i) ids.push_back((base + i * 97) % table_rows + 1);
        // A filter on field 0 with the in operator over the ten ids, the same set the plain side
        // binds.
        filter.set_cmp_op(persistence::in).add_condition(0, ids);
        benchmark::DoNotOptimize(f.store->filter_objects(filter));
        ++base;
    }
}
BENCHMARK(store_filter_in);

void plain_filter_in(benchmark::State& state) {
    auto& f = shared();
    // Ten placeholders, one for each id the loop binds.
    sqlite3_stmt* select = f.prepare("select * from update_management_task_info where id IN (?,?,?,?,?,?,?,?,?,?);");
    std::int64_t base = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) sqlite3_bind_int64(select, i + 1, (base + i * 97) % table_rows + 1);
        benchmark::DoNotOptimize(read_task_rows(select));
        ++base;
    }
    sqlite3_finalize(select);
}
BENCHMARK(plain_filter_in);

ULVO_BENCH_RATIO("create, own durable transaction", "store_create", "plain_create", 1.5);
ULVO_BENCH_RATIO("update of a source row, durable", "store_update_source", "plain_update_source", 1.5);
ULVO_BENCH_RATIO("100 creates in one transaction", "store_create_100_in_one_transaction",
                 "plain_create_100_in_one_transaction", 1.5);
ULVO_BENCH_RATIO("get_item by id", "store_get_item", "plain_get_item", 4.0);
ULVO_BENCH_RATIO("filter_objects, IN over 10 of 1000", "store_filter_in", "plain_filter_in", 4.0);

}  // namespace
