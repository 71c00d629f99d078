/*
 * Tests how sqlite_storage opens its database file: creating it with the current schema, upgrading
 * older versions in place, refusing versions or locks it cannot handle, and moving unusable files
 * aside to a backup before starting fresh. Most tests prepare a file with raw_db, a direct SQLite
 * connection, then construct and destroy a store on it through the storage_life_cycle fixture.
 * They then inspect the file, its companions (-journal, -wal, -shm, .backup) and the captured log
 * lines or alerts. Crash cases fork a child that writes and then kills itself with SIGKILL, so the
 * parent sees the file exactly as the crash left it. The last tests cover execute_once and the
 * global store holders.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "persistence_lib/critical_error.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/store_holder.h"
#include "raw_sqlite.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Closing the connection takes no lock, so nothing but the store itself may do it.
template <class Store>
concept closable_from_outside = requires(Store& store) { store.deinit_internals(); };
// Compilation fails here if sqlite_storage ever gains a deinit_internals that can be called on a
// plain reference.
static_assert(!closable_from_outside<persistence::sqlite_storage>);

namespace fs = std::filesystem;
using persistence::sqlite_storage;
using test_support::raw_db;
using test_support::read_bytes;

// Compared as a whole vector, so the order must be the one test_support::table_names yields; these
// are listed by name.
const std::vector<std::string> current_tables{
    "update_current_package_id",       "update_initial_package_id",   "update_management_settings",
    "update_management_source",        "update_management_task_info", "update_management_task_schedule",
    "update_packages_engine_info",     "update_packages_list",        "update_utils_list"};

// The SQL script that builds a version-1 file with rows, read anew on each call from the directory
// the build passes in ULVO_PERSISTENCE_FIXTURES.
std::string fixture_script() { return read_bytes(std::string(ULVO_PERSISTENCE_FIXTURES) + "/model_v1.sql"); }

class storage_life_cycle : public ::testing::Test {
protected:
    // Each test gets its own file inside the fixture's temporary directory, so tests never see
    // each other's files.
    std::string path() const { return (dir / "ulvo_config.sqlite3"); }
    // Where the store moves a file it cannot use; several tests check that it is absent to prove
    // nothing was replaced.
    std::string backup() const { return path() + ".backup"; }
    // Opening and closing a store is enough to create, upgrade or recover the file, whatever state
    // it was in.
    void make_current_file() { sqlite_storage store(path(), *model); }
    // Runs the fixture script on whatever is already at path(), so callers that loop remove the
    // file first; version 0 stamps the same tables as an unversioned file.
    void make_v1_file(int version = 1) {
        raw_db db(path());
        db.must(fixture_script());
        db.must("pragma user_version = " + std::to_string(version) + ";");
    }
    // Version 2 with exactly the listed tables is what the current model writes.
    void expect_current_schema() {
        raw_db db(path());
        EXPECT_EQ(test_support::table_names(db), current_tables);
        EXPECT_EQ(db.value("pragma user_version;"), "2");
    }

    test_support::temp_dir dir;
    std::shared_ptr<persistence::db_model_impl> model = test_support::service_model();
};

TEST_F(storage_life_cycle, a_new_file_gets_every_table_and_stays_private) {
    make_current_file();
    expect_current_schema();
    raw_db db(path());
    const auto sql_of = [&db](const std::string& table) {
        return db.value("select sql from sqlite_master where name='" + table + "';");
    };
    EXPECT_EQ(sql_of("update_current_package_id"),
              "CREATE TABLE update_current_package_id(id INTEGER primary key autoincrement,current_update_id INTEGER "
              "not null references update_packages_list(id))");
    EXPECT_EQ(sql_of("update_management_source"),
              "CREATE TABLE update_management_source(id INTEGER primary key autoincrement,update_source INTEGER,"
              "https_downloader_parameters_0 TEXT,https_downloader_parameters_1 INTEGER,https_downloader_parameters_2 "
              "TEXT,https_downloader_parameters_3 INTEGER,https_downloader_parameters_4 INTEGER,"
              "https_downloader_parameters_5 INTEGER,https_downloader_parameters_6 INTEGER,"
              "https_downloader_parameters_7 INTEGER,https_downloader_parameters_8 TEXT,https_downloader_parameters_9 "
              "INTEGER,https_downloader_parameters_10 INTEGER,https_downloader_parameters_11 TEXT,"
              "https_downloader_parameters_12 TEXT,filesystem_downloader_parameters_0 TEXT,alias TEXT unique,"
              "predefined INTEGER)");
    EXPECT_EQ(sql_of("update_management_task_schedule"),
              "CREATE TABLE update_management_task_schedule(id INTEGER primary key autoincrement,cron_string TEXT,"
              "schedule_alias TEXT unique,source_parameters_alias TEXT not null references "
              "update_management_source(alias),predefined INTEGER)");
    EXPECT_EQ(sql_of("update_packages_list"),
              "CREATE TABLE update_packages_list(id INTEGER primary key autoincrement,update_version_string TEXT,"
              "package_file_path TEXT,package_registration_time INTEGER,package_status INTEGER,package_version_string "
              "TEXT)");
    EXPECT_EQ(sql_of("update_utils_list"),
              "CREATE TABLE update_utils_list(id INTEGER not null references update_packages_list(id) on delete "
              "cascade deferrable initially deferred,util_file_path TEXT,tag INTEGER)");
    // Masking with perms::all drops the set-id and sticky bits, so only the nine access bits are
    // compared, and they must read 0600.
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A file with looser access (copied back by hand, or left so by an older version) is made
    // private again when it is opened, and is otherwise left as it was.
    fs::permissions(path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    // Reopening may change only the mode bits, so the bytes are compared before and after.
    const std::string before = read_bytes(path());
    make_current_file();
    EXPECT_TRUE(read_bytes(path()) == before);
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(storage_life_cycle, the_fixture_matches_what_the_store_writes_for_version_1) {
    { sqlite_storage store((dir / "made.sqlite3"), *ulvo::details::make_db_model_v1()); }
    make_v1_file();
    const std::string schema = "select name, sql from sqlite_master where type='table' order by name;";
    raw_db made((dir / "made.sqlite3"));
    raw_db fixture(path());
    // Both schemas are listed in table-name order, so the order of creation does not matter.
    EXPECT_EQ(made.rows(schema), fixture.rows(schema));
    EXPECT_EQ(made.value("pragma user_version;"), "1");
}

TEST_F(storage_life_cycle, older_files_are_upgraded_and_keep_their_rows) {
    // Version 0 and version 1 files carry the same tables, and both must take the upgrade path to
    // 2.
    for (const int version : {0, 1}) {
        fs::remove(path());
        make_v1_file(version);
        // Every row of every table, captured through a connection that is closed again before the
        // store opens the file.
        std::map<std::string, std::vector<std::string>> before;
        {
            raw_db db(path());
            for (const auto& table : test_support::table_names(db)) before[table] = db.rows("select * from " + table);
        }
        make_current_file();
        expect_current_schema();
        raw_db db(path());
        // The upgrade adds package_version_string, filled with an empty string for the two fixture
        // rows, so each row reads as its id followed by an empty value.
        EXPECT_EQ(db.rows("select id, package_version_string from update_packages_list order by id;"),
                  (std::vector<std::string>{"1|", "2|"}))
            << version;
        for (const auto& [table, rows] : before) {
            if (table == "update_packages_list") {
                // This table gained a column, so only its older columns are compared with the rows
                // from before.
                EXPECT_EQ(db.rows("select id, update_version_string, package_file_path, package_registration_time, "
                                  "package_status from update_packages_list"),
                          rows);
            } else {
                EXPECT_EQ(db.rows("select * from " + table), rows) << table;
            }
        }
        // A successful upgrade leaves no backup behind.
        EXPECT_FALSE(fs::exists(backup()));
    }
}

TEST_F(storage_life_cycle, an_upgrade_cut_short_by_a_crash_is_undone_and_done_again) {
    make_v1_file();
    // The child runs part of the upgrade inside an open savepoint and dies by SIGKILL before
    // releasing it, so no destructor or test code runs in it and the rollback journal stays behind
    // as a hot journal.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        raw_db db(path());
        db.exec("savepoint savepoint1;");
        db.exec("create table update_utils_list(id INTEGER not null references update_packages_list(id) on delete "
                "cascade deferrable initially deferred,util_file_path TEXT,tag INTEGER);");
        db.exec("alter table update_packages_list add column package_version_string TEXT not null default '';");
        db.exec("pragma user_version = 2;");
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The journal proves that the kill left uncommitted changes on disk.
    ASSERT_TRUE(fs::exists(path() + "-journal"));

    // SQLite rolls the hot journal back when the store first reads the file, so the store finds
    // version 1 again and runs the whole upgrade.
    make_current_file();
    expect_current_schema();
    raw_db db(path());
    EXPECT_EQ(db.value("pragma integrity_check;"), "ok");
    EXPECT_EQ(db.value("select count(*) from update_packages_list;"), "2");
    EXPECT_FALSE(fs::exists(backup()));
}

// The version-0 packages table plus a plain text column with neither NOT NULL nor a default, which
// the store refuses to add to an existing table.
persistence::table_definition packages_with_plain_column() {
    auto table = ulvo::details::declare_update_packages_list_table_v0();
    table.columns.push_back({"added", persistence::text_column_type(), persistence::plain, {}, {}, {}, {}});
    return table;
}
// A table the v1 file lacks; if its creation were kept after the later failure, content() would
// list it and the comparison would fail.
persistence::table_definition brand_new_table() {
    return {"aaa_new", {{"id", persistence::integer_column_type(), persistence::primary_key, {}, {}, {}, {}}}};
}

TEST_F(storage_life_cycle, a_bad_declaration_fails_the_upgrade_and_leaves_the_file_alone) {
    make_v1_file();
    // A version-2 model whose upgrade from the registered version 1 must fail partway.
    persistence::db_model_impl bad(2, {brand_new_table, packages_with_plain_column,
                                       ulvo::details::declare_update_management_settings_table});
    bad.register_older_model(1, ulvo::details::make_db_model_v1());
    // Undone, the commit of the empty savepoint still stamps the header's change counter, so the
    // schema and the rows are compared rather than the bytes.
    const auto content = [this] {
        raw_db db(path());
        auto rows = db.rows("select name, sql from sqlite_master order by name;");
        rows.push_back(db.value("pragma user_version;"));
        for (const auto& table : test_support::table_names(db)) {
            for (const auto& row : db.rows("select * from " + table)) rows.push_back(table + ":" + row);
        }
        return rows;
    };
    const auto before = content();
    try {
        // The exception escapes the constructor, so no store is ever built.
        sqlite_storage store(path(), bad);
        FAIL() << "opened";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "The column must have NOT NULL constraint or default value.");
    }
    // Schema, version and rows are all as before, and no backup was made: a failed upgrade is not
    // treated as an unusable file.
    EXPECT_EQ(content(), before);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(storage_life_cycle, versions_the_model_does_not_know_are_refused_untouched) {
    // Any version above 2 gets the newer-version message and a negative one the general message;
    // each case must leave the file byte for byte as it was.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"3", "Could not update db schema for newly version."},
        {"65538", "Could not update db schema for newly version."},
        {"-1", "Could not update db schema."}};
    for (const auto& [version, message] : cases) {
        fs::remove(path());
        make_current_file();
        { raw_db(path()).must("pragma user_version = " + version + ";"); }
        const std::string before = read_bytes(path());
        try {
            sqlite_storage store(path(), *model);
            ADD_FAILURE() << version << " opened";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), message.c_str()) << version;
        }
        EXPECT_TRUE(read_bytes(path()) == before) << version;
        EXPECT_FALSE(fs::exists(backup())) << version;
    }
}

// Collects the message of each critical error reported while record_alert is installed; the first
// two arguments are ignored.
std::vector<std::wstring> alerts;
void record_alert(std::uint32_t, const std::wstring&, const std::wstring& message) { alerts.push_back(message); }

TEST_F(storage_life_cycle, unusable_files_are_kept_as_backup_and_replaced) {
    persistence::set_critical_error_reporter(&record_alert);
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"not a database", [&] { test_support::write_bytes(path(), std::string(8192, 'x')); }},
        {"damaged first page",
         [&] {
             make_current_file();
             std::string bytes = read_bytes(path());
             // Overwrites 12 bytes at offset 100, inside the first page, and leaves the rest of
             // the file intact.
             bytes.replace(100, 12, std::string(12, '\xA5'));
             test_support::write_bytes(path(), bytes);
         }},
        {"damaged first page of a file with a rollback journal",
         [&] {
             make_current_file();
             // The same damage, but on a file that uses a rollback journal instead of write-ahead
             // logging.
             raw_db(path()).must("pragma journal_mode = delete;");
             std::string bytes = read_bytes(path());
             bytes.replace(100, 12, std::string(12, '\xA5'));
             test_support::write_bytes(path(), bytes);
         }},
        {"truncated",
         [&] {
             make_current_file();
             // Keeps only the first 4096 bytes of the file.
             test_support::write_bytes(path(), read_bytes(path()).substr(0, 4096));
         }},
        {"unknown tables", [&] { raw_db(path()).must("create table unrelated(x INTEGER);"); }},
        {"a table missing",
         [&] {
             make_current_file();
             raw_db(path()).must("drop table update_utils_list;");
         }},
    };
    for (const auto& [name, prepare] : cases) {
        fs::remove(path());
        prepare();
        // The backup must hold exactly these bytes afterwards.
        const std::string before = read_bytes(path());
        test_support::log_capture capture;
        {
            // The store says what it did, for its opener to tell the administrator.
            sqlite_storage store(path(), *model);
            // replaced() is set only when the file was moved aside, and it carries where the file
            // went and why.
            ASSERT_TRUE(store.replaced().has_value()) << name;
            EXPECT_EQ(store.replaced()->moved_to, backup()) << name;
            EXPECT_FALSE(store.replaced()->reason.empty()) << name;
        }
        // The old bytes went to the backup, and a new file with the current schema took their
        // place.
        EXPECT_TRUE(read_bytes(backup()) == before) << name;
        expect_current_schema();
        if (name == std::string("damaged first page of a file with a rollback journal")) {
            // The undo itself fails there; the whole transaction is rolled back instead.
            ASSERT_FALSE(alerts.empty());
            // rfind from position 0 checks that the message starts with the prefix.
            EXPECT_EQ(alerts.back().rfind(L"Release rollback savepoint error: ", 0), 0u) << alerts.back();
            // Exactly one full rollback ran after the failed savepoint undo.
            EXPECT_EQ(capture.texts_starting_with(L"Executing query: rollback;").size(), 1u);
        }
        const auto warnings = capture.texts_starting_with(L"Initialize DB from file '");
        // Each replacement logs exactly one warning naming the file, and that warning must carry
        // level 3.
        ASSERT_EQ(warnings.size(), 1u) << name;
        for (const auto& m : capture.messages()) {
            if (m.text == warnings[0]) {
                EXPECT_EQ(m.level, 3) << name;
            }
        }
    }
}

TEST_F(storage_life_cycle, an_extra_table_is_accepted_as_it_is) {
    make_current_file();
    { raw_db(path()).must("create table extra(x INTEGER);"); }
    const std::string before = read_bytes(path());
    // A file with every model table plus one the model does not know is opened as it is: it is not
    // replaced, not rewritten, and no backup is made.
    EXPECT_FALSE(sqlite_storage(path(), *model).replaced().has_value());
    EXPECT_TRUE(read_bytes(path()) == before);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(storage_life_cycle, recovery_replaces_an_older_backup_and_takes_the_journal_along) {
    const char* const companions[] = {"-journal", "-wal", "-shm"};
    // An earlier backup, with companion files of its own, is in place before a new recovery.
    test_support::write_bytes(backup(), "an older backup");
    for (const char* suffix : companions) test_support::write_bytes(backup() + suffix, "stale");
    test_support::write_bytes(path(), std::string(8192, 'y'));
    // The store replaces the earlier backup with this file's bytes and removes the stale
    // companions.
    make_current_file();
    EXPECT_TRUE(read_bytes(backup()) == std::string(8192, 'y'));
    for (const char* suffix : companions) {
        EXPECT_FALSE(fs::exists(backup() + suffix)) << suffix;  // they belonged to the older backup
    }

    // A journal whose first byte is 0 is not hot, so SQLite leaves it for the recovery to move.
    const std::string journal = std::string(1, '\0') + "journal bytes";
    // Second recovery: this time a journal lies next to the unusable file and must move with it to
    // backup()-journal.
    test_support::write_bytes(path(), std::string(8192, 'z'));
    test_support::write_bytes(path() + "-journal", journal);
    make_current_file();
    EXPECT_TRUE(read_bytes(backup()) == std::string(8192, 'z'));
    EXPECT_TRUE(read_bytes(backup() + "-journal") == journal);
    expect_current_schema();
}

TEST_F(storage_life_cycle, the_log_of_an_unusable_file_goes_with_its_backup_and_never_into_the_new_file) {
    make_current_file();
    const std::string insert = "insert into update_management_task_info (task_state) values (1);";
    // The child commits one row in write-ahead mode and dies by SIGKILL, so its connection never
    // checkpoints and the committed row lives only in the -wal file.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        raw_db db(path());
        db.exec(insert);
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(path() + "-wal"));
    // The exact log bytes, to compare later with what lands next to the backup.
    const std::string log = read_bytes(path() + "-wal");

    // The commit survived the kill. This reader (the sqlite3 tool, say) keeps the file open, so the
    // store's closing connection cannot fold the log into the file: the log is still there when
    // the file turns out unusable.
    raw_db reader(path());
    ASSERT_EQ(reader.value("select count(*) from update_management_task_info;"), "1");
    test_support::write_bytes(path(), std::string(8192, 'x'));
    // A stale log next to the backup must be replaced, not kept or merged.
    test_support::write_bytes(backup() + "-wal", "a stale log");
    make_current_file();
    EXPECT_TRUE(read_bytes(backup()) == std::string(8192, 'x'));
    // The log moved with the unusable file; the new file has none of its rows and passes its
    // integrity check.
    EXPECT_TRUE(read_bytes(backup() + "-wal") == log);
    expect_current_schema();
    raw_db db(path());
    EXPECT_EQ(db.value("select count(*) from update_management_task_info;"), "0");
    EXPECT_EQ(db.value("pragma integrity_check;"), "ok");
}

TEST_F(storage_life_cycle, the_log_and_its_index_are_as_private_as_the_file_and_have_its_owner) {
    make_current_file();
    // As root, a file owned by the service account keeps that owner for its companions.
    const bool root = ::geteuid() == 0;
    constexpr uid_t service_account = 4321;
    // Without root, chown is skipped and only the modes are checked.
    if (root) {
        ASSERT_EQ(::chown(path().c_str(), service_account, service_account), 0);
    }
    sqlite_storage store(path(), *model);
    // A write is what makes the -wal and -shm files exist.
    store.create(management::updates::task_info_t{});
    EXPECT_EQ(raw_db(path()).value("pragma journal_mode;"), "wal");
    for (const char* suffix : {"-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((path() + suffix).c_str(), &st), 0) << suffix;
        // 07777 keeps the set-id and sticky bits in the comparison, so the mode must be exactly
        // 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
        if (root) {
            EXPECT_EQ(st.st_uid, service_account) << suffix;
        }
    }
}

TEST_F(storage_life_cycle, a_file_another_connection_reads_keeps_its_rollback_journal_until_the_next_open) {
    make_current_file();
    { raw_db(path()).must("pragma journal_mode = delete;"); }
    {
        // An open read transaction on another connection keeps the store from switching the file
        // to write-ahead logging.
        raw_db reader(path());
        reader.must("begin; select count(*) from sqlite_master;");
        test_support::log_capture capture;
        // The store still opens, and logs once that it stays in rollback-journal mode.
        EXPECT_NO_THROW(make_current_file());
        EXPECT_EQ(
            capture.texts_starting_with(L"The database keeps its rollback journal for now: database is locked").size(),
            1u);
        reader.must("commit;");
    }
    // The switch did not happen then, and nothing made it afterwards; the next open, with no
    // reader, makes it.
    EXPECT_EQ(raw_db(path()).value("pragma journal_mode;"), "delete");
    make_current_file();
    EXPECT_EQ(raw_db(path()).value("pragma journal_mode;"), "wal");
}

// With the disk full, the switch to write-ahead logging cannot be made, yet the store still opens
// and reads.
TEST(store_on_a_full_disk, an_older_file_opens_with_its_rollback_journal) {
    test_support::temp_dir dir;
    fs::create_directories(dir / "db");
    test_support::full_disk disk(dir / "db");
    const std::string path = dir / "db/ulvo_config.sqlite3";
    auto model = test_support::service_model();
    { sqlite_storage store(path, *model); }
    { raw_db(path).must("pragma journal_mode = delete;"); }
    disk.fill();
    test_support::log_capture capture;
    {
        sqlite_storage store(path, *model);
        // Starts at -1, so a query that never delivers a row fails the check.
        std::int64_t tasks = -1;
        store.get_internals().sql_execute_query<std::tuple<std::int64_t>>(
            "select count(*) from update_management_task_info;",
            [&tasks](const auto& row) { tasks = std::get<0>(row); });
        EXPECT_EQ(tasks, 0);
    }
    EXPECT_EQ(capture.texts_starting_with(L"The database keeps its rollback journal for now: the disk of ").size(), 1u);
    disk.free_space();
    // Freeing space alone does not switch the mode; only a later open would.
    EXPECT_EQ(raw_db(path).value("pragma journal_mode;"), "delete");
}

TEST_F(storage_life_cycle, a_file_locked_by_another_process_is_waited_for_then_refused_untouched) {
    make_current_file();
    const std::string before = read_bytes(path());
    {
        // An exclusive holder lets go of the file when it closes.
        auto holder = std::make_unique<raw_db>(path());
        holder->must("pragma locking_mode = exclusive; begin exclusive;");
        // Releases the lock after half a second, while the store below is still waiting for it.
        auto release = std::async(std::launch::async, [&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            holder.reset();
        });
        // The open succeeds because the store waits longer than the holder keeps the lock.
        EXPECT_NO_THROW(make_current_file());
    }
    // A reader of the write-ahead log is not kept out by a writer: the holder keeps its lock on
    // the file itself.
    raw_db holder(path());
    // This holder keeps its lock for as long as the store waits.
    holder.must("pragma locking_mode = exclusive; begin exclusive;");
    const auto start = std::chrono::steady_clock::now();
    try {
        make_current_file();
        FAIL() << "opened";
    } catch (const persistence::storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
    }
    // The store waited at least four seconds before giving up with SQLITE_BUSY.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    holder.must("commit;");
    // Once the holder commits, the file is the same as before: the refused open wrote nothing and
    // made no backup.
    EXPECT_TRUE(read_bytes(path()) == before);
    EXPECT_FALSE(fs::exists(backup()));
}

// A call that throws does not count as done, a nested call during a running one is skipped, and
// once one call succeeds later calls are skipped: 1 from the throwing call plus 1 from the second,
// with 100 and 1000 never added, gives 2.
TEST(execute_once, runs_once_skips_nested_calls_and_retries_after_a_failure) {
    int calls = 0;
    EXPECT_THROW(ulvo::details::execute_once([&] {
                     ++calls;
                     throw std::runtime_error("first try fails");
                 }),
                 std::runtime_error);
    ulvo::details::execute_once([&] {
        ++calls;
        ulvo::details::execute_once([&] { calls += 100; });  // nested: skipped
    });
    ulvo::details::execute_once([&] { calls += 1000; });
    EXPECT_EQ(calls, 2);
}

// store_storage and store_db_model set global holders that load_storage and load_db_model read
// back; storing nullptr empties them again.
TEST(store_holders, replace_and_release_atomically) {
    test_support::temp_dir dir;
    auto model = test_support::service_model();
    ulvo::details::store_db_model(model);
    ulvo::details::store_storage(ulvo::details::make_storage((dir / "s.sqlite3"), *model));
    EXPECT_EQ(ulvo::details::load_db_model(), model);
    auto storage = ulvo::details::load_storage();
    ASSERT_NE(storage, nullptr);
    EXPECT_NO_THROW(storage->get_internals());
    ulvo::details::store_storage(nullptr);
    ulvo::details::store_db_model(nullptr);
    EXPECT_EQ(ulvo::details::load_storage(), nullptr);
}

}  // namespace
