/*
 * Checks how a row record becomes SQL and how sqlite_storage stores it. The builders turn a row
 * into a statement_list of texts with ? placeholders plus the values to bind, and render_statement
 * writes those values into the text so it can be compared. The records fixture then runs create,
 * get_item, update, remove and exists against a fresh file with the service model, where keys,
 * foreign keys and unique aliases apply. Two test-only tables, declared through table_traits,
 * cover an array column and a table whose only column is its key.
 */
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "logger/log_level.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "raw_sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace mu = management::updates;

// A test-only table with an array column, to walk the processors' child-table path.
using tagged_row = std::tuple<std::int64_t, std::wstring, std::int64_t>;
// Declares tagged as a key, an array column and a plain integer. An insert leaves the array column
// out and an update refuses it.
template <>
struct persistence::table_traits<tagged_row> {
    static table_definition declare() {
        return {"tagged",
                {{"id", integer_column_type(), primary_key, {}, {}, {}, {}},
                 {"tags", text_column_type(), array, {}, {}, {}, {}},
                 {"n", integer_column_type(), plain, {}, {}, {}, {}}}};
    }
};
using key_only_row = std::tuple<std::int64_t>;
// A table whose only column is its key, so an insert has no column to name.
template <>
struct persistence::table_traits<key_only_row> {
    static table_definition declare() { return {"key_only", {{"id", integer_column_type(), primary_key, {}, {}, {}, {}}}}; }
};

namespace {

using test_support::error_of;

using namespace persistence::details;

// The id is what the tests vary. The second element is the string the update statement sets as
// update_version_string, '1.2' by default.
mu::update_package_info_t package(std::int64_t id, std::wstring version = L"1.2") {
    return {id, std::move(version), L"C:\\p.pkg", 777, mu::package_status_t::accepted, L"3.4"};
}

// Builds an https source whose third element is the thirteen-field https tuple and whose fourth is
// the one-field directory tuple. The port is 43442 and the password is the last https field.
mu::update_source_parameters_t source(std::int64_t id, std::wstring alias, std::wstring password) {
    return {id,
            mu::update_source_t::https,
            {L"updates.example", 43442, L"ziza", 65536u, 60, 10, 3, mu::proxy_mode_t::custom_settings, L"proxy.lan", 3128,
             true, L"proxy user", std::move(password)},
            {L"/srv/bases"},
            std::move(alias),
            false};
}

// Inserts leave out the key and list the other columns sorted by name, with the values reordered
// to match, so the settings row {0, 3, 30, off} renders as (0,30,3). Updates set every column, key
// included, in declaration order and repeat the key in the where clause. Rendering quotes text and
// doubles an inner quote, as in 'O''Brien.exe'. A row with nothing to insert uses default values,
// and tagged inserts only n. The utils table names its id among the inserted columns.
TEST(row_statements, texts_and_values) {
    const struct {
        statement_list list;
        std::string text;
        std::string rendered;
    } cases[] = {
        {build_insert_queries("insert", package(0)),
         "insert into update_packages_list (package_file_path,package_registration_time,package_status,"
         "package_version_string,update_version_string) values (?,?,?,?,?);",
         "insert into update_packages_list (package_file_path,package_registration_time,package_status,"
         "package_version_string,update_version_string) values ('C:\\p.pkg',777,0,'3.4','1.2');"},
        {build_insert_queries("insert", mu::update_settings_t{0, 3, 30, mu::auto_update_state_t::off}),
         "insert into update_management_settings (auto_update_state,max_task_info_storage_time_days,"
         "number_of_updates_to_keep) values (?,?,?);",
         "insert into update_management_settings (auto_update_state,max_task_info_storage_time_days,"
         "number_of_updates_to_keep) values (0,30,3);"},
        {build_update_queries(package(5)),
         "update update_packages_list set id=?,update_version_string=?,package_file_path=?,"
         "package_registration_time=?,package_status=?,package_version_string=? where id=?;",
         "update update_packages_list set id=5,update_version_string='1.2',package_file_path='C:\\p.pkg',"
         "package_registration_time=777,package_status=0,package_version_string='3.4' where id=5;"},
        {build_update_queries(mu::update_settings_t{7, 3, 30, mu::auto_update_state_t::off}),
         "update update_management_settings set id=?,number_of_updates_to_keep=?,max_task_info_storage_time_days=?,"
         "auto_update_state=? where id=?;",
         "update update_management_settings set id=7,number_of_updates_to_keep=3,max_task_info_storage_time_days=30,"
         "auto_update_state=0 where id=7;"},
        {build_delete_queries(mu::schedule_item_t{9, L"* * * * *", L"s", L"a", false}),
         "delete from update_management_task_schedule where id=?;",
         "delete from update_management_task_schedule where id=9;"},
        {build_delete_by_id_query<mu::update_package_info_t>(-1), "delete from update_packages_list where id=?;",
         "delete from update_packages_list where id=-1;"},
        {build_insert_queries("insert", key_only_row{42}), "insert into key_only default values;",
         "insert into key_only default values;"},
        {build_insert_queries("insert", tagged_row{1, L"ignored", 5}), "insert into tagged (n) values (?);",
         "insert into tagged (n) values (5);"},
        {build_insert_queries("insert", mu::update_util_info_t{4, L"O'Brien.exe", 0}),
         "insert into update_utils_list (id,tag,util_file_path) values (?,?,?);",
         "insert into update_utils_list (id,tag,util_file_path) values (4,0,'O''Brien.exe');"},
    };
    // Each builder here yields exactly one statement.
    for (const auto& c : cases) {
        ASSERT_EQ(c.list.size(), 1u) << c.text;
        EXPECT_EQ(c.list[0].text, c.text);
        EXPECT_EQ(render_statement(c.list[0]), c.rendered);
    }
    // The key of an inserted row plays no part.
    EXPECT_EQ(render_statement(build_insert_queries("insert", package(0))[0]),
              render_statement(build_insert_queries("insert", package(42))[0]));
}

// Tuple columns are named column_index and sorted as strings, so _10 to _12 come before _2.
// Counting from alias at 0, filesystem_0 is 1, https_0 is 2 and https_1, the port, is 3; _10, _11
// and _12 are 4 to 6, which puts the password at 6. The insert has 17 values because the key is
// left out.
TEST(row_statements, tuple_columns_spread_in_name_order_and_in_set_order) {
    const auto insert = build_insert_queries("insert", source(3, L"Main", L"pw"))[0];
    EXPECT_EQ(insert.text,
              "insert into update_management_source (alias,filesystem_downloader_parameters_0,"
              "https_downloader_parameters_0,https_downloader_parameters_1,https_downloader_parameters_10,"
              "https_downloader_parameters_11,https_downloader_parameters_12,https_downloader_parameters_2,"
              "https_downloader_parameters_3,https_downloader_parameters_4,https_downloader_parameters_5,"
              "https_downloader_parameters_6,https_downloader_parameters_7,https_downloader_parameters_8,"
              "https_downloader_parameters_9,predefined,update_source) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
    ASSERT_EQ(insert.values.size(), 17u);
    EXPECT_EQ(insert.values[3], sql_value(std::int64_t{43442}));  // https_downloader_parameters_1: the port
    EXPECT_EQ(insert.values[6], sql_value(std::string("pw")));    // https_downloader_parameters_12: the password

    // The update keeps set order instead: id, the source kind, then the https fields by index.
    const auto update = build_update_queries(source(3, L"Main", L"pw"))[0];
    const std::string set_start =
        "update update_management_source set id=?,update_source=?,https_downloader_parameters_0=?,"
        "https_downloader_parameters_1=?,https_downloader_parameters_2=?";
    EXPECT_EQ(update.text.substr(0, set_start.size()), set_start);
    EXPECT_EQ(update.values.size(), 19u);  // 18 columns and the key
}

TEST(row_statements, processor_errors) {
    // The tagged row has an array column, which an update cannot carry.
    EXPECT_EQ(error_of([] { build_update_queries(tagged_row{1, L"x", 2}); }),
              "Complex column is not expected as an input parameter.");
    persistence::table_definition settings = ulvo::details::declare_update_management_settings_table();
    update_params_processor update(settings);
    EXPECT_EQ(error_of([&] { update(std::make_tuple(std::wstring(L"x"))); }), "Tuple is expected as an input parameter.");
    insert_params_processor insert(settings);
    // The settings table has four columns and each call takes the next one, so the fifth call,
    // index 4, is past the end.
    for (int i = 0; i < 4; ++i) insert(std::int64_t{i});
    EXPECT_EQ(error_of([&] { insert(std::int64_t{4}); }), "Column index is out of range.");
}

// Members start in declaration order, so the directory and the model, with versions 0 and 1
// registered, exist before the store opens its file in that directory over that model.
class records : public ::testing::Test {
protected:
    test_support::temp_dir dir;
    std::shared_ptr<persistence::db_model_impl> model = test_support::service_model();
    persistence::sqlite_storage store{(dir / "store.sqlite3"), *model};
};

// The package's own id, 77, is ignored: create returns the keys 1 and 2 that the table assigns,
// and the row read back carries key 2. The util row is stored with the id it holds, 2, and create
// returns 0 for it.
TEST_F(records, create_returns_the_new_key_whatever_the_row_holds) {
    EXPECT_EQ(store.create(package(77)), 1);
    EXPECT_EQ(store.create(package(77)), 2);
    EXPECT_EQ(store.create(mu::update_util_info_t{2, L"u.exe", 0}), 0);  // keeps the id it holds
    EXPECT_EQ(store.get_item<mu::update_package_info_t>(2), package(2));
    test_support::raw_db raw((dir / "store.sqlite3"));
    EXPECT_EQ(raw.value("select id || '|' || util_file_path from update_utils_list;"), "2|u.exe");
}

// A positive id and -1 both get the message that names the table and the id.
TEST_F(records, a_missing_row_is_reported_with_its_table_and_key) {
    test_support::log_capture capture;
    for (const std::int64_t id : {42, -1}) {
        const std::string expected = "An object with specified id was not found in the storage. Table: "
                                     "update_packages_list, object id: " + std::to_string(id);
        try {
            store.get_item<mu::update_package_info_t>(id);
            FAIL() << "found";
        } catch (const persistence::not_exist_value_exception& e) {
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_EQ(capture.texts_starting_with(L"An object with specified id").back(),
                  string_conversion::utf8_to_wide(expected));
    }
    // Any local user may ask for a job that is not there: never above DEBUG.
    for (const cpplogger::message& m : capture.messages()) {
        if (m.text.starts_with(L"An object with specified id")) {
            EXPECT_EQ(m.level, cpplogger::debug);
        }
    }
    EXPECT_TRUE(capture.texts_starting_with(L"EXCEPTION").empty());  // thrown plainly after the DEBUG line
    EXPECT_FALSE(store.exists<mu::update_package_info_t>(42));
    // exists on a whole row looks it up by its id, 7, and logs the answer as 0.
    EXPECT_FALSE(store.exists(mu::task_info_t{7, mu::task_state_t::queued, 0, 0, mu::task_type_t::update}));
    EXPECT_EQ(capture.texts_starting_with(L"Table: update_management_task_info").back(),
              L"Table: update_management_task_info, item with id = 7 exists: 0");
}

// Each of the three operations on key 5, which was never created, fails with the same text, and
// row 1 is left as it was.
TEST_F(records, updates_and_removals_of_missing_rows_change_nothing) {
    store.create(package(0));
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { store.update(package(5)); }, [&] { store.remove(package(5)); },
             [&] { store.remove<mu::update_package_info_t>(5); }}) {
        EXPECT_EQ(error_of(operation), "The object with specified id was not found.");
    }
    EXPECT_EQ(store.get_item<mu::update_package_info_t>(1), package(1));
    EXPECT_FALSE(store.exists<mu::update_package_info_t>(5));
    // An update that rewrites a row with its own values still counts as a change.
    EXPECT_NO_THROW(store.update(package(1)));
}

TEST_F(records, keys_between_tables_cascade_or_refuse) {
    // The first package gets two util rows pointing at it, and the current-package row names the
    // second.
    const std::int64_t first = store.create(package(0));
    const std::int64_t second = store.create(package(0));
    store.create(mu::update_util_info_t{first, L"a.exe", 0});
    store.create(mu::update_util_info_t{first, L"b.exe", 0});
    store.create(mu::details::internal_current_package_id_t{0, second});

    // The current-package row names the second package: it cannot go.
    try {
        store.remove<mu::update_package_info_t>(second);
        FAIL() << "removed";
    } catch (const persistence::storage_exception& e) {
        // The refusal comes back with SQLite's primary constraint code.
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    }
    EXPECT_TRUE(store.exists<mu::update_package_info_t>(second));

    // Removing the first package also removes the two util rows that referred to it, leaving zero.
    store.remove<mu::update_package_info_t>(first);
    test_support::raw_db raw((dir / "store.sqlite3"));
    EXPECT_EQ(raw.value("select count(*) from update_utils_list;"), "0");

    // Updating a named package sets its key to itself, which its references allow.
    EXPECT_NO_THROW(store.update(package(second, L"9.9")));
}

// A second source with the alias Main breaks the unique alias. A schedule naming an alias that no
// source has is also refused, and one naming Main is stored as key 1.
TEST_F(records, unique_aliases_are_enforced) {
    store.create(source(0, L"Main", L""));
    try {
        store.create(source(0, L"Main", L""));
        FAIL() << "created";
    } catch (const persistence::storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    }
    EXPECT_THROW(store.create(mu::schedule_item_t{0, L"0 3 * * *", L"Nightly", L"No such source", false}),
                 persistence::storage_exception);
    EXPECT_EQ(store.create(mu::schedule_item_t{0, L"0 3 * * *", L"Nightly", L"Main", false}), 1);
}

TEST_F(records, a_source_row_round_trips_and_its_password_never_reaches_the_log) {
    // The stored form of a proxy password: Base64 of its UTF-16LE units.
    const std::wstring password = L"s3cr3t!";
    const std::wstring stored = L"cwAzAGMAcgAzAHQAIQA=";
    test_support::log_capture capture;
    // The alias holds single quotes, which the store must keep as text, and the row must read back
    // equal with its new key.
    const std::int64_t id = store.create(source(0, L"Main 'quoted'", stored));
    EXPECT_EQ(store.get_item<mu::update_source_parameters_t>(id), source(id, L"Main 'quoted'", stored));

    // The changed alias adds characters up to one beyond U+FFFF. The https port becomes 65535 and
    // the directory path is emptied, and the updated row must read back exactly.
    auto changed = source(id, L"Main \u00e9\u4e2d\U0001F600", stored);
    std::get<1>(std::get<2>(changed)) = 65535;
    std::get<0>(std::get<3>(changed)) = L"";
    store.update(changed);
    EXPECT_EQ(store.get_item<mu::update_source_parameters_t>(id), changed);
    EXPECT_TRUE(store.exists(changed));

    // The insert was traced, so the password search below runs over real statement lines.
    ASSERT_FALSE(capture.texts_starting_with(L"Executing query: insert into update_management_source").empty());
    for (const auto& text : capture.texts()) {
        EXPECT_EQ(text.find(stored), std::wstring::npos) << text;
        EXPECT_EQ(text.find(password), std::wstring::npos) << text;
    }
}

// The builder returns no statements in the first case and one with empty text in the second; each
// is refused with its own message.
TEST_F(records, empty_statement_lists_are_refused_before_anything_runs) {
    EXPECT_EQ(error_of([&] { store.execute_query_list(0, [](int) { return statement_list{}; }); }),
              "An empty query list was retured from build function.");
    EXPECT_EQ(error_of([&] {
                  store.execute_query_list(0, [](int) { return statement_list{{"", {}}}; });
              }),
              "Query string must not be empty.");
}

}  // namespace
