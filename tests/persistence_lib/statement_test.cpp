/*
 * Tests storage_internals, the layer that prepares SQL text, binds sql_values to its placeholders,
 * steps the statement and hands each result row, converted to a tuple or record, to a handler. The
 * fixture opens a fresh file for each test. select collects rows through sql_execute_query, and
 * no_open_statement asserts that no statement is left mid-run after success or failure. The tests
 * cover UTF-8 conversion of text both ways, placeholder counting, statements kept across calls for
 * repeated texts, error codes, and what the log may and may not show.
 */
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "logger/log_level.h"
#include "persistence_lib/details/storage_internals.h"
#include "persistence_lib/storage_exception.h"
#include "persistence_lib/update_tables.h"
#include "raw_sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::error_of;

using persistence::details::sql_values;
using persistence::details::storage_internals;
using persistence::details::to_sql_value;

class statement_layer : public ::testing::Test {
protected:
    // Collects every row the handler receives, in result order.
    template <class Row>
    std::vector<Row> select(const std::string& query, const sql_values& values = {}) {
        std::vector<Row> rows;
        db.sql_execute_query<Row>(query, [&rows](const Row& row) { rows.push_back(row); }, values);
        return rows;
    }
    // Reads the single count(*) value; at(0) throws if no row came back.
    std::int64_t count(const std::string& table) {
        return std::get<0>(select<std::tuple<std::int64_t>>("select count(*) from " + table + ";").at(0));
    }
    // Kept statements stay prepared but idle; none may be left in the middle of a run.
    bool no_open_statement() {
        // sqlite3_next_stmt walks every statement still prepared on the connection, and
        // sqlite3_stmt_busy is true only for one that was stepped but not yet reset or finalized.
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.db(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.db(), s)) {
            if (sqlite3_stmt_busy(s)) return false;
        }
        return true;
    }

    test_support::temp_dir dir;
    // Declared after dir, so the directory exists when the file is opened inside it.
    storage_internals db{(dir / "store.sqlite3")};
};

TEST_F(statement_layer, column_values_convert_to_the_element_types) {
    using row = std::tuple<std::uint32_t, std::uint16_t, std::int64_t, bool, std::wstring, bool, std::int64_t,
                           std::int64_t, bool, management::updates::update_source_t, std::uint32_t>;
    // Each value is cut to its element type. 4294967297 is 2^32 + 1 and becomes 1 as uint32, and
    // 70000 - 65536 gives 4464 as uint16. NULL reads as 0, false and empty text, 2 is true, and
    // 3.9 and -3.9 truncate toward zero. 4294967296 reads as false, so only its low 32 bits count.
    // 1 is the directory source kind, and -1 becomes 4294967295.
    const auto rows = select<row>("select 4294967297, 70000, NULL, NULL, NULL, 2, 3.9, -3.9, 4294967296, 1, -1;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], row(1, 4464, 0, false, L"", true, 3, -3, false, management::updates::update_source_t::directory,
                           4294967295u));
}

TEST_F(statement_layer, texts_round_trip_exactly) {
    db.execute_statement("create table t(v TEXT);");
    const std::vector<std::wstring> texts{L"O'Brien", L"", L"Привет, мир", L"更新服务器", L"\U0001F600 smile",
                                          L"'; drop table t; --", L"?", L":name", L"C:\\dir\\\"quoted\"", L"a\tb\nc"};
    // Each text replaces the last, so exactly one row is read. Quotes, ?, :name and SQL-like text
    // are bound as values and never parsed as SQL.
    for (const std::wstring& text : texts) {
        db.execute_statement("delete from t;");
        db.execute_statement("insert into t values (?);", {to_sql_value(text)});
        const auto rows = select<std::tuple<std::wstring, std::string>>("select v, typeof(v) from t;");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(std::get<0>(rows[0]), text);
        EXPECT_EQ(std::get<1>(rows[0]), "text");  // '' is text, never NULL
    }
    // Beyond U+FFFF as one four-byte sequence, not as two encoded surrogates.
    db.execute_statement("delete from t;");
    db.execute_statement("insert into t values (?);", {to_sql_value(std::wstring(L"\U0001F600"))});
    // hex shows the stored UTF-8 bytes of the character.
    EXPECT_EQ(std::get<0>(select<std::tuple<std::string>>("select hex(v) from t;").at(0)), "F09F9880");
}

// A uint32 of 4294967295 is stored as that positive number rather than -1, and true is stored as
// 1.
TEST_F(statement_layer, unsigned_values_are_bound_zero_extended) {
    db.execute_statement("create table t(a INTEGER, b INTEGER, c INTEGER, d INTEGER);");
    sql_values values;
    persistence::details::append_sql_values(
        values, std::make_tuple(std::uint32_t{4294967295u}, std::int64_t{-1}, std::uint16_t{65535}, true));
    db.execute_statement("insert into t values (?,?,?,?);", values);
    EXPECT_EQ((select<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>>("select * from t;").at(0)),
              std::make_tuple(4294967295, -1, 65535, 1));
}

TEST_F(statement_layer, texts_that_cannot_round_trip_are_refused_before_anything_runs) {
    db.execute_statement("create table t(v TEXT);");
    // An embedded NUL and a lone surrogate 0xD800 cannot pass through UTF-8 and back unchanged, so
    // each throws invalid_argument; the count then shows that nothing was inserted.
    for (const std::wstring& text : {std::wstring(L"a\0b", 3), std::wstring(1, static_cast<wchar_t>(0xD800))}) {
        EXPECT_THROW(db.execute_statement("insert into t values (?);", {to_sql_value(text)}), std::invalid_argument);
    }
    EXPECT_EQ(count("t"), 0);
}

// Only the create from the first text and the first insert from the second run, so the inserts of
// 1 and 3 are dropped and only 2 remains.
TEST_F(statement_layer, only_the_first_statement_of_a_text_runs) {
    db.execute_statement("create table t(v INTEGER); insert into t values (1);");
    db.execute_statement("insert into t values (2); insert into t values (3);");
    EXPECT_EQ((select<std::tuple<std::int64_t>>("select v from t;")), (std::vector<std::tuple<std::int64_t>>{{2}}));
}

TEST_F(statement_layer, placeholders_must_match_the_values) {
    const std::string mismatch =
        "Number of parameters in the query differs from number of parameters passed into sql_execute_query function.";
    // Positional and named placeholders both count, and a value passed to a text without
    // placeholders is also a mismatch.
    EXPECT_EQ(error_of([&] { db.execute_statement("select ?;"); }), mismatch);
    EXPECT_EQ(error_of([&] { db.execute_statement("select :name;"); }), mismatch);
    EXPECT_EQ(error_of([&] { db.execute_statement("select 1;", {std::int64_t{1}}); }), mismatch);
    // Inside quotes "?" is text, not a placeholder.
    EXPECT_EQ((select<std::tuple<std::string, std::string>>("select '?', 'a'':b';").at(0)),
              std::make_tuple(std::string("?"), std::string("a':b")));
    // The mismatches and the quoted read must all leave their statements finished.
    EXPECT_TRUE(no_open_statement());
}

TEST_F(statement_layer, blank_text_prepares_no_statement_and_is_refused) {
    // SQLite prepares no statement for empty, blank or comment-only text and leaves the handle
    // null, which the bind step refuses.
    for (const char* text : {"", "   ", "-- only a comment"}) {
        EXPECT_EQ(error_of([&] { db.execute_statement(text); }),
                  "Null sqlite3_stmt * was passed into bind_parameters_to_statement.")
            << text;
    }
}

TEST_F(statement_layer, result_columns_and_row_elements) {
    // Extra result columns are not read; too few fail before the handler sees the row.
    EXPECT_EQ((select<std::tuple<std::int64_t>>("select 1, 2, 3;").size()), 1u);
    int calls = 0;
    EXPECT_EQ(error_of([&] {
                  db.sql_execute_query<std::tuple<std::int64_t, std::int64_t>>(
                      "select 1;", [&calls](const auto&) { ++calls; });
              }),
              "Different number of columns in resultset and result tuple was detected.");
    // calls stays 0 because the column count is checked before the handler sees a row.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(no_open_statement());
}

// sql_text::repeated marks a text whose prepared statement is kept for later calls, while plain
// texts are finalized after each run. prepared counts the statements on the connection whose text
// matches.
TEST_F(statement_layer, a_repeated_text_keeps_its_statement_and_a_plain_one_does_not) {
    const auto prepared = [this](const std::string& text) {
        int found = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.db(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.db(), s)) {
            if (text == sqlite3_sql(s)) ++found;
        }
        return found;
    };
    const auto read_all = [this](const std::string& text) {
        std::vector<std::tuple<std::int64_t, std::int64_t>> rows;
        db.sql_execute_query<std::tuple<std::int64_t, std::int64_t>>(persistence::details::sql_text::repeated(text),
                                                                     [&rows](const auto& row) { rows.push_back(row); });
        return rows;
    };
    db.execute_statement("create table t(a INTEGER, b INTEGER);");
    db.execute_statement("insert into t values (1, 2);");
    const std::string whole = "select * from t;";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(read_all(whole), (std::vector<std::tuple<std::int64_t, std::int64_t>>{{1, 2}}));
    // Two runs of the repeated text leave one kept statement, and the plain count(*) leaves none.
    EXPECT_EQ(prepared(whole), 1);
    EXPECT_EQ(count("t"), 1);
    EXPECT_EQ(prepared("select count(*) from t;"), 0);

    // The kept statement follows a change of the table it reads.
    db.execute_statement("alter table t add column c INTEGER;");
    db.execute_statement("delete from t;");
    db.execute_statement("insert into t values (3, 4, 5);");
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> rows;
    db.sql_execute_query<std::tuple<std::int64_t, std::int64_t, std::int64_t>>(
        persistence::details::sql_text::repeated(whole), [&rows](const auto& row) { rows.push_back(row); });
    // The same kept statement now returns three columns, so it was prepared again for the altered
    // table.
    EXPECT_EQ(rows, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{{3, 4, 5}}));
    EXPECT_EQ(prepared(whole), 1);
    EXPECT_TRUE(no_open_statement());
}

TEST_F(statement_layer, handler_failures_pass_through_after_the_statement_is_finalized) {
    db.execute_statement("create table t(v INTEGER);");
    for (int i = 1; i <= 3; ++i) db.execute_statement("insert into t values (?);", {std::int64_t{i}});

    // No handler is given, so the first row reaches an empty std::function, which throws
    // bad_function_call.
    EXPECT_THROW(db.execute_statement("select v from t;"), std::bad_function_call);
    EXPECT_TRUE(no_open_statement());

    std::vector<std::int64_t> seen;
    EXPECT_THROW(db.sql_execute_query<std::tuple<std::int64_t>>("select v from t order by v;",
                                                                [&seen](const std::tuple<std::int64_t>& row) {
                                                                    seen.push_back(std::get<0>(row));
                                                                    // The handler throws on the second row, so the third
                                                                    // row is never handed.
                                                                    if (seen.size() == 2) throw std::domain_error("x");
                                                                }),
                 std::domain_error);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));  // the prefix stays handed
    EXPECT_TRUE(no_open_statement());
    // The statement lock was released with it.
    EXPECT_TRUE(db.statement_lock.try_lock());
    db.statement_lock.unlock();
}

TEST_F(statement_layer, a_failing_write_is_logged_twice_and_raised_with_its_code) {
    db.execute_statement("create table t(v INTEGER unique);");
    db.execute_statement("insert into t values (1);");
    test_support::log_capture capture;
    try {
        // The second insert of 1 breaks the unique column.
        db.execute_statement("insert into t values (1);");
        FAIL() << "no exception";
    } catch (const persistence::storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        EXPECT_STREQ(e.what(), sqlite3_errstr(SQLITE_CONSTRAINT));
    }
    // 2067 minus 2048 leaves 19, the primary code held in the extended code's low byte.
    const auto debug = capture.texts_starting_with(L"SQLite error code: ");
    const auto warn = capture.texts_starting_with(L"sqlite3_finalize exited with code: ");
    ASSERT_EQ(debug.size(), 1u);
    ASSERT_EQ(warn.size(), 1u);
    // The extended code says which constraint failed; callers still test the primary one.
    EXPECT_EQ(debug[0], L"SQLite error code: 19, extended code: 2067");
    EXPECT_EQ(warn[0], L"sqlite3_finalize exited with code: 19");
    for (const auto& m : capture.messages()) {
        // Finalizing reports the same failure again at warn level, so one error yields two log
        // lines.
        if (m.text == warn[0]) {
            EXPECT_EQ(m.level, cpplogger::log_level::warn);
        }
    }
}

TEST_F(statement_layer, trace_shows_the_statement_with_placeholders_only) {
    db.execute_statement("create table t(v TEXT);");
    test_support::log_capture capture;
    // Only the text with its placeholder is traced; the bound value appears in no line.
    db.execute_statement("insert into t values (?);", {to_sql_value(std::wstring(L"s3cret-value"))});
    EXPECT_EQ(capture.texts_starting_with(L"Executing query: "),
              std::vector<std::wstring>{L"Executing query: insert into t values (?);"});
    for (const auto& text : capture.texts()) EXPECT_EQ(text.find(L"s3cret"), std::wstring::npos) << text;
}

TEST_F(statement_layer, each_statement_traces_its_text_and_counts_and_a_text_not_utf8_runs_nothing) {
    // Thirteen columns take twelve bound values and one literal written as UTF-8 bytes, which the
    // trace shows as wide characters.
    db.execute_statement("create table t(a,b,c,d,e,f,g,h,i,j,k,l,m);");
    sql_values values;
    for (std::int64_t i = 0; i < 12; ++i) values.push_back(i);
    const std::vector<std::wstring> prefixes{L"Executing query: ", L"Preparing statement", L"Number of ", L"Binding "};
    const auto statement_lines = [&](const test_support::log_capture& capture) {
        std::vector<std::wstring> lines;
        for (const auto& text : capture.texts()) {
            for (const auto& prefix : prefixes) {
                if (text.rfind(prefix, 0) == 0) lines.push_back(text);
            }
        }
        return lines;
    };
    {
        test_support::log_capture capture;
        db.execute_statement("insert into t values (?,?,?,?,?,?,?,?,?,?,?,?,'\xc3\xa9\xe2\x82\xac');", values);
        // The trace comes in this order: the text, preparing, the placeholder count, the count of
        // values passed, then binding.
        EXPECT_EQ(statement_lines(capture),
                  (std::vector<std::wstring>{
                      L"Executing query: insert into t values (?,?,?,?,?,?,?,?,?,?,?,?,'\u00e9\u20ac');",
                      L"Preparing statement...", L"Number of parameters in query: 12",
                      L"Number of passed parameters: 12", L"Binding parameters..."}));
    }
    {
        test_support::log_capture capture;
        // A text that is not valid UTF-8 throws range_error before any trace line is written.
        EXPECT_THROW(db.execute_statement("insert into t values (?,?,?,?,?,?,?,?,?,?,?,?,'\xff');", values),
                     std::range_error);
        EXPECT_TRUE(statement_lines(capture).empty());
    }
    {
        // A long query is traced whole.
        const std::string long_text = "delete from t where a = '" + std::string(600, 'x') + "';";
        test_support::log_capture capture;
        db.execute_statement(long_text);
        EXPECT_EQ(capture.texts_starting_with(L"Executing query: "),
                  std::vector<std::wstring>{L"Executing query: " + string_conversion::utf8_to_wide(long_text)});
    }
    // Only the first insert stored a row: the second was refused, and the delete matched nothing
    // because column a holds 0.
    EXPECT_EQ(count("t"), 1);
}

TEST_F(statement_layer, a_source_row_with_tuple_columns_goes_in_and_out) {
    using management::updates::update_source_parameters_t;
    // src lists its columns in the row's element order, so the 18 values bind by position: id,
    // source kind, the 13 https fields, the directory path, alias and predefined. h1 holds the
    // port and h12 the last https field, and select * reads the whole row back.
    db.execute_statement(
        "create table src(id INTEGER, update_source INTEGER, h0 TEXT, h1 INTEGER, h2 TEXT, h3 INTEGER, h4 INTEGER, "
        "h5 INTEGER, h6 INTEGER, h7 INTEGER, h8 TEXT, h9 INTEGER, h10 INTEGER, h11 TEXT, h12 TEXT, f0 TEXT, "
        "alias TEXT, predefined INTEGER);");
    const update_source_parameters_t row{
        7,
        management::updates::update_source_t::https,
        {L"updates.example", 43442, L"user", 65536u, 30, 10, 3, management::updates::proxy_mode_t::custom_settings,
         L"proxy.local", 3128, true, L"proxy user", L"cABhAHMAcwA="},
        {L"/srv/bases"},
        L"Main source",
        true};
    sql_values values;
    persistence::details::append_sql_values(values, row);
    ASSERT_EQ(values.size(), 18u);
    db.execute_statement("insert into src values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);", values);

    EXPECT_EQ(std::get<0>(select<std::tuple<std::int64_t>>("select h1 from src;").at(0)), 43442);
    EXPECT_EQ(std::get<0>(select<std::tuple<std::wstring>>("select h12 from src;").at(0)), L"cABhAHMAcwA=");
    EXPECT_EQ(select<update_source_parameters_t>("select * from src;"), std::vector<update_source_parameters_t>{row});

    // A struct row reads through its member list.
    using management::updates::details::internal_current_package_id_t;
    EXPECT_EQ(select<internal_current_package_id_t>("select 3, 9;"),
              (std::vector<internal_current_package_id_t>{{3, 9}}));
}

TEST(storage_internals_open, a_path_that_cannot_be_opened_raises_with_the_code) {
    test_support::temp_dir dir;
    try {
        // The parent directories do not exist, so opening fails with SQLITE_CANTOPEN wrapped in
        // storage_exception.
        storage_internals db((dir / "missing/dir/store.sqlite3"));
        FAIL() << "opened";
    } catch (const persistence::storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    }
}

}  // namespace
