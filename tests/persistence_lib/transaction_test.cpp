/*
 * Tests how the store's internals run transactions: nested run_in_transaction calls map to
 * numbered savepoints, a failure undoes only its own level and is rethrown, and the nesting level
 * is back to 0 after the failures checked here. Each test gets a fresh store in its own temporary
 * directory through the transactions fixture; db() reaches the internals, and trace_savepoints
 * records every savepoint statement the connection runs. Other tests cover busy and full
 * databases, damaged pages and deferred key checks that fail at commit. They also cover the
 * locking that makes other threads wait for a whole transaction, and after_commit actions that run
 * only once the outermost level commits.
 */
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "persistence_lib/critical_error.h"
#include "persistence_lib/sqlite_storage.h"
#include "raw_sqlite.h"
#include "support/temp_dir.h"

namespace {

using persistence::storage_exception;
using persistence::details::storage_internals;

class transactions : public ::testing::Test {
protected:
    // Goes through store on each call, so it follows store when a test replaces it.
    storage_internals& db() { return store->get_internals(); }
    void insert_task(std::int64_t finish_time) {
        db().execute_statement("insert into update_management_task_info (task_state,task_start_time,"
                               "task_finish_time,task_type) values (0,0,?,0);",
                               {finish_time});
    }
    // Stays at -1 if the query yields no row.
    std::int64_t count(const std::string& table) {
        std::int64_t result = -1;
        db().sql_execute_query<std::tuple<std::int64_t>>(
            "select count(*) from " + table + ";", [&result](const std::tuple<std::int64_t>& row) { result = std::get<0>(row); });
        return result;
    }
    // The savepoint statements the connection runs from now on.
    std::vector<std::string>& trace_savepoints() {
        // The callback gets &traced as its context and keeps each statement whose text contains
        // savepoint, which also catches release and rollback to.
        sqlite3_trace_v2(
            db().db(), SQLITE_TRACE_STMT,
            [](unsigned, void* context, void* statement, void*) {
                const std::string text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
                if (text.find("savepoint") != std::string::npos) static_cast<std::vector<std::string>*>(context)->push_back(text);
                return 0;
            },
            &traced);
        return traced;
    }

    test_support::temp_dir dir;
    std::shared_ptr<persistence::db_model_impl> model = test_support::service_model();
    // Built for each test after model, which it uses, since members are initialized in declaration
    // order.
    std::unique_ptr<persistence::sqlite_storage> store =
        std::make_unique<persistence::sqlite_storage>((dir / "store.sqlite3"), *model);
    std::vector<std::string> traced;
};

// Savepoint numbers: outer 2 and inner 3 commit; then outer 4 and inner 5, where 5 is rolled back
// to and still released, so only finish time 4 is lost.
TEST_F(transactions, nested_levels_are_savepoints_and_an_inner_failure_undoes_only_its_level) {
    auto& statements = trace_savepoints();
    db().run_in_transaction([&] {
        insert_task(1);
        db().run_in_transaction([&] { insert_task(2); });
    });
    db().run_in_transaction([&] {
        insert_task(3);
        EXPECT_THROW(db().run_in_transaction([&] {
            insert_task(4);
            throw std::runtime_error("inner");
        }),
                     std::runtime_error);
    });
    // The store's own start-up check used savepoint1; ids keep growing.
    EXPECT_EQ(statements, (std::vector<std::string>{
                              "savepoint savepoint2;", "savepoint savepoint3;", "release savepoint savepoint3;",
                              "release savepoint savepoint2;", "savepoint savepoint4;", "savepoint savepoint5;",
                              "rollback to savepoint savepoint5;", "release savepoint savepoint5;",
                              "release savepoint savepoint4;"}));
    test_support::raw_db raw((dir / "store.sqlite3"));
    EXPECT_EQ(raw.rows("select task_finish_time from update_management_task_info order by id;"),
              (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(transactions, storage_errors_are_rethrown_after_the_rollback) {
    try {
        // The schedule references a source alias that does not exist, so the second statement
        // fails with a constraint error and the whole body, task row included, is rolled back.
        store->execute_transaction([&](persistence::sqlite_storage&) {
            insert_task(1);
            db().execute_statement("insert into update_management_task_schedule (cron_string,schedule_alias,"
                                   "source_parameters_alias,predefined) values ('* * * * *','a','no such source',0);");
        });
        FAIL() << "no exception";
    } catch (const storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    }
    EXPECT_EQ(count("update_management_task_info"), 0);
    // An empty body is rejected with std::bad_function_call, and the nesting level is back to 0
    // after both failures.
    EXPECT_THROW(store->execute_transaction(nullptr), std::bad_function_call);
    EXPECT_EQ(db().nesting_level.load(), 0);
}

TEST_F(transactions, a_busy_database_fails_the_call_and_the_store_goes_on) {
    sqlite3_busy_timeout(db().db(), 0);  // no need to wait out the real time-out here
    // Holds an exclusive lock, so the store's first write fails with SQLITE_BUSY at once.
    test_support::raw_db other((dir / "store.sqlite3"));
    other.must("begin exclusive;");
    try {
        db().run_in_transaction([&] { insert_task(1); });
        FAIL() << "no exception";
    } catch (const storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
    }
    other.must("commit;");
    // With the lock gone, the same store writes again; only this second row is there.
    db().run_in_transaction([&] { insert_task(2); });
    EXPECT_EQ(count("update_management_task_info"), 1);
}

std::mutex reported_mutex;
std::vector<std::wstring> reported;
// reported is only appended to while reported_mutex is held.
void record_alert(std::uint32_t, const std::wstring&, const std::wstring& message) {
    const std::lock_guard<std::mutex> lock(reported_mutex);
    reported.push_back(message);
}

TEST_F(transactions, a_deferred_key_violation_fails_the_commit_with_an_alert) {
    persistence::set_critical_error_reporter(&record_alert);
    try {
        db().run_in_transaction([&] {
            // update_utils_list's key is deferred, so the missing package 99 is found only when
            // the savepoint is released; the release fails, raises one alert and undoes the
            // insert.
            db().execute_statement("insert into update_utils_list (id,util_file_path,tag) values (99,'u',0);");
        });
        FAIL() << "no exception";
    } catch (const storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    }
    // Cleared before the checks, so a failed assertion below cannot leave it installed.
    persistence::set_critical_error_reporter(nullptr);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind(L"Release savepoint error: ", 0), 0u) << reported[0];
    EXPECT_EQ(count("update_utils_list"), 0);
}

TEST_F(transactions, a_damaged_data_page_fails_reads_and_writes_but_not_the_process) {
    // Fills the table so that its root page has content to damage.
    for (int i = 0; i < 200; ++i) {
        db().execute_statement("insert into update_packages_list (update_version_string,package_file_path,"
                               "package_registration_time,package_status) values ('1.0',?,0,0);",
                               {std::string(100, 'p')});
    }
    const std::string root = test_support::raw_db((dir / "store.sqlite3"))
                                 .value("select rootpage from sqlite_master where name='update_packages_list';");
    store.reset();
    std::string bytes = test_support::read_bytes((dir / "store.sqlite3"));
    // Page numbers count from 1 and the offset takes 4096-byte pages: a root page of 5 starts at
    // byte 16384.
    const std::size_t page = (std::stoul(root) - 1) * 4096;
    bytes.replace(page, 64, std::string(64, '\xEE'));
    test_support::write_bytes((dir / "store.sqlite3"), bytes);

    // Only a data page is damaged, so opening succeeds and no backup is made; the damage shows on
    // first access.
    store = std::make_unique<persistence::sqlite_storage>((dir / "store.sqlite3"), *model);
    EXPECT_FALSE(std::filesystem::exists((dir / "store.sqlite3.backup")));
    try {
        count("update_packages_list");
        FAIL() << "read";
    } catch (const storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_CORRUPT);
    }
    EXPECT_THROW(db().run_in_transaction([&] {
        db().execute_statement("insert into update_packages_list (update_version_string,package_file_path,"
                               "package_registration_time,package_status) values ('2.0','x',0,0);");
    }),
                 storage_exception);
    // The failed write left no level open.
    EXPECT_EQ(db().nesting_level.load(), 0);
}

TEST_F(transactions, other_threads_wait_for_the_whole_transaction) {
    std::promise<void> inserted;
    std::promise<void> finish;
    // Set as the last step of the writer's body, before its transaction commits.
    std::atomic<bool> body_done{false};
    auto writer = std::async(std::launch::async, [&] {
        db().run_in_transaction([&] {
            insert_task(1);
            inserted.set_value();
            finish.get_future().wait();
            body_done = true;
        });
    });
    inserted.get_future().wait();
    // The reader starts while the writer's transaction is open; it must block until the whole
    // transaction ends and then see the one committed row.
    auto reader = std::async(std::launch::async, [&] {
        const std::int64_t seen = count("update_management_task_info");
        EXPECT_TRUE(body_done.load()) << "a statement ran inside another thread's transaction";
        return seen;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give the reader a chance to run early
    finish.set_value();
    writer.get();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 1);
}

TEST_F(transactions, after_commit_actions_run_once_the_outermost_level_commits_and_never_after_a_rollback) {
    std::vector<std::string> ran;
    // Each note captures its name by value and appends it to ran when the action runs.
    const auto note = [&ran](std::string name) { return [&ran, name] { ran.push_back(name); }; };
    store->after_commit(note("outside"));  // no transaction: at once
    EXPECT_EQ(ran, std::vector<std::string>{"outside"});
    ran.clear();

    store->execute_transaction([&](persistence::sqlite_storage& s) {
        s.after_commit(note("outer"));
        s.execute_transaction([&](persistence::sqlite_storage& inner) { inner.after_commit(note("inner")); });
        // This level's action is dropped with its rollback, while the outer and first inner
        // actions wait for the outermost commit.
        EXPECT_THROW(s.execute_transaction([&](persistence::sqlite_storage& inner) {
            inner.after_commit(note("rolled back level"));
            throw std::runtime_error("inner");
        }),
                     std::runtime_error);
        EXPECT_TRUE(ran.empty()) << "an action ran before the commit";
    });
    // Actions run in the order they were registered.
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
    ran.clear();

    // The outer level rolls back, so the committed inner level's action is dropped too.
    EXPECT_THROW(store->execute_transaction([&](persistence::sqlite_storage& s) {
        s.execute_transaction([&](persistence::sqlite_storage& inner) { inner.after_commit(note("committed level")); });
        throw std::runtime_error("outer");
    }),
                 std::runtime_error);
    // A commit that fails (a deferred key check) drops them too.
    EXPECT_THROW(store->execute_transaction([&](persistence::sqlite_storage& s) {
        s.after_commit(note("failed commit"));
        db().execute_statement("insert into update_utils_list (id,util_file_path,tag) values (99,'u',0);");
    }),
                 storage_exception);
    // A throwing action is logged; the commit stands and the next action runs.
    store->execute_transaction([&](persistence::sqlite_storage& s) {
        insert_task(5);
        s.after_commit([] { throw std::runtime_error("action"); });
        s.after_commit(note("after a throwing one"));
    });
    // Only the last action ran: the earlier transactions ended in a rollback or a failed commit,
    // and the throwing action did not stop the one after it.
    EXPECT_EQ(ran, std::vector<std::string>{"after a throwing one"});
    EXPECT_EQ(count("update_management_task_info"), 1);
}

TEST_F(transactions, other_threads_see_the_committed_rows_only_with_the_after_commit_action_done) {
    std::atomic<bool> action_done{false};
    std::future<bool> reader;
    store->execute_transaction([&](persistence::sqlite_storage& s) {
        insert_task(1);
        // Started inside the transaction, the reader's count must wait until the commit and the
        // after-commit action are both done, so it sees action_done set.
        reader = std::async(std::launch::async, [&] {
            count("update_management_task_info");
            return action_done.load();
        });
        s.after_commit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give the reader a chance to run early
            action_done = true;
        });
    });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
}

TEST_F(transactions, a_throwing_body_releases_every_lock) {
    // A body that throws a non-standard type still ends the transaction and frees its lock, so
    // another thread can start one.
    EXPECT_THROW(db().run_in_transaction([] { throw 42; }), int);
    auto other = std::async(std::launch::async, [&] { db().run_in_transaction([&] { insert_task(7); }); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    other.get();
    EXPECT_EQ(count("update_management_task_info"), 1);
}

TEST_F(transactions, nothing_after_an_aborted_level_reaches_the_file) {
    // A careless outer body that swallows every failure and goes on writing.
    const auto careless = [](const std::function<void()>& step) {
        try {
            step();
        } catch (const storage_exception&) {
        }
    };
    std::vector<int> refused_codes;
    try {
        db().run_in_transaction([&] {
            insert_task(1);
            careless([&] {
                // The conflict on row 1's key makes SQLite roll back the whole transaction.
                db().run_in_transaction([&] {
                    // insert or rollback on an id already in use, row 1 from the outer insert,
                    // rolls back the whole transaction, not just this level.
                    db().execute_statement("insert or rollback into update_management_task_info (id,task_state,"
                                           "task_start_time,task_finish_time,task_type) values (1,0,0,2,0);");
                });
            });
            // Both the plain write and the new nested level are refused with SQLITE_CONSTRAINT,
            // since the transaction they would join is already gone.
            for (const auto& step : std::vector<std::function<void()>>{
                     [&] { insert_task(2); }, [&] { db().run_in_transaction([&] { insert_task(3); }); }}) {
                try {
                    step();
                } catch (const storage_exception& e) {
                    refused_codes.push_back(e.code());
                }
            }
        });
        FAIL() << "the aborted transaction was reported as done";
    } catch (const storage_exception& e) {
        // The outer level reports the abort too, instead of committing what its body wrote
        // afterwards.
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    }
    EXPECT_EQ(refused_codes, (std::vector<int>{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT}));
    EXPECT_EQ(count("update_management_task_info"), 0);
    // A separate connection confirms that nothing reached the file.
    EXPECT_EQ(test_support::raw_db((dir / "store.sqlite3")).value("select count(*) from update_management_task_info;"),
              "0");

    // The refusal ends with the transaction.
    db().run_in_transaction([&] { insert_task(4); });
    EXPECT_EQ(count("update_management_task_info"), 1);
}

TEST_F(transactions, a_full_disk_fails_the_transaction_with_the_directory_and_the_store_goes_on) {
    // Capping the file at its current page count makes any growth fail with SQLITE_FULL, as a full
    // disk would.
    const std::string pages = test_support::raw_db((dir / "store.sqlite3")).value("pragma page_count;");
    db().sql_execute_query<std::tuple<std::int64_t>>("pragma max_page_count = " + pages + ";", [](const auto&) {});
    const auto fill = [&] {
        db().run_in_transaction([&] {
            for (int i = 0; i < 1000; ++i) {
                db().execute_statement("insert into update_packages_list (update_version_string,package_file_path,"
                                       "package_registration_time,package_status) values ('1',?,0,0);",
                                       {std::string(1000, 'f')});
            }
        });
    };
    try {
        fill();
        FAIL() << "the transaction passed a full disk";
    } catch (const storage_exception& e) {
        EXPECT_EQ(e.code(), SQLITE_FULL);
        // The message names the directory that holds the file.
        EXPECT_STREQ(e.what(), ("the disk of " + dir.path() + " is full").c_str());
    }
    // The failed transaction left no level open and none of its rows.
    EXPECT_EQ(db().nesting_level.load(), 0);
    EXPECT_EQ(count("update_packages_list"), 0);

    // With the cap lifted, the same 1000 inserts succeed on the same store.
    db().sql_execute_query<std::tuple<std::int64_t>>("pragma max_page_count = 1000000;", [](const auto&) {});
    fill();
    EXPECT_EQ(count("update_packages_list"), 1000);
}

}  // namespace
