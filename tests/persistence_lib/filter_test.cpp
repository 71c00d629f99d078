/*
 * Tests query_filter and sqlite_storage. query_filter builds condition text with ? placeholders
 * plus a list of values to bind; sqlite_storage runs such filters against a SQLite file built from
 * the service model. The filter tests compare the placeholder text and render_statement's output
 * with the values filled in. The queries fixture gives each test a fresh database in a temporary
 * directory and checks create, filter, remove, count and walk calls, including under concurrent
 * writers and readers. Columns are passed as indexes into each row tuple.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "raw_sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace mu = management::updates;
using persistence::query_filter;
using persistence::details::render_statement;

// Hands the filter's text and values to render_statement, which puts a literal in place of each ?;
// string literals are quoted with embedded quotes doubled, as the O'Brien case shows.
std::string rendered(const persistence::query_filter_base& filter) {
    return render_statement({filter.to_string(), filter.values()});
}

// Part of the task clean-up: finished tasks outside [100, 200].
query_filter<mu::task_info_t> cleanup_filter() {
    query_filter<mu::task_info_t> filter;
    // The operator set before each add_condition decides its symbol. Per the expected text, 1
    // gives !=, 4 gives <= and 2 gives >=; column 3 is task_finish_time.
    filter.set_cmp_op(1).add_condition(3, {0});
    filter.open_bracket();
    filter.set_cmp_op(4).add_condition(3, {100});
    // The joiner set here goes between the two bracketed conditions, while the condition before
    // the bracket is joined with AND.
    filter.set_joiner(" OR ");
    filter.set_cmp_op(2).add_condition(3, {200});
    filter.close_bracket();
    return filter;
}

TEST(query_filter, texts) {
    const struct {
        std::function<std::unique_ptr<persistence::query_filter_base>()> make;
        std::string text;
        std::string with_values;
    } cases[] = {
        {[] {
             auto f = std::make_unique<query_filter<mu::update_util_info_t>>();
             f->add_condition(0, {5}).add_condition(1, {L"C:\\u.exe"});
             return f;
         },
         "id=? AND util_file_path=?", "id=5 AND util_file_path='C:\\u.exe'"},
        {[] {
             auto f = std::make_unique<query_filter<mu::update_util_info_t>>();
             // With in, all values share one condition as a parenthesised list of placeholders.
             // With an ordinary operator, as in the != row, each value becomes its own condition
             // joined by AND.
             f->set_cmp_op(persistence::in).add_condition(0, {1, 2, 3});
             return f;
         },
         "id IN (?,?,?)", "id IN (1,2,3)"},
        {[] {
             auto f = std::make_unique<query_filter<mu::update_util_info_t>>();
             // An empty list under not_in is accepted and renders as NOT IN () with no values.
             f->set_cmp_op(persistence::not_in).add_condition(0, std::vector<std::int64_t>{});
             return f;
         },
         "id NOT IN ()", "id NOT IN ()"},
        {[] {
             auto f = std::make_unique<query_filter<mu::update_util_info_t>>();
             f->set_cmp_op(1).add_condition(0, {1, 2, 3});
             return f;
         },
         "id!=? AND id!=? AND id!=?", "id!=1 AND id!=2 AND id!=3"},
        {[] { return std::make_unique<query_filter<mu::task_info_t>>(cleanup_filter()); },
         "task_finish_time!=? AND (task_finish_time<=? OR task_finish_time>=?)",
         "task_finish_time!=0 AND (task_finish_time<=100 OR task_finish_time>=200)"},
        {[] {
             auto f = std::make_unique<query_filter<mu::schedule_item_t>>();
             f->add_condition(2, {L"O'Brien"});
             return f;
         },
         "schedule_alias=?", "schedule_alias='O''Brien'"},
        {[] { return std::make_unique<query_filter<mu::task_info_t>>(); }, "", ""},
    };
    // Every case builds a fresh filter, so no state passes between rows; a filter with no
    // conditions renders as empty text.
    for (const auto& c : cases) {
        const auto filter = c.make();
        EXPECT_EQ(filter->to_string(), c.text);
        EXPECT_EQ(rendered(*filter), c.with_values);
    }
}

TEST(query_filter, refused_arguments_leave_the_filter_unchanged) {
    query_filter<mu::task_info_t> filter;
    filter.set_cmp_op(persistence::less);
    test_support::log_capture capture;
    // Code 8 is rejected with range_error. The earlier less operator stays selected, as the final
    // id<3 shows.
    EXPECT_THROW(filter.set_cmp_op(8), std::range_error);
    EXPECT_TRUE(capture.texts_starting_with(L"EXCEPTION").empty());  // thrown plainly
    try {
        // task_info_t rows have five columns, as the fixture's tuples show, so index 5 is past the
        // end.
        filter.add_condition(5, {1});
        FAIL() << "added";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Column index is out of range.");
    }
    // For an ordinary operator an empty value list is refused, unlike not_in above, where it
    // renders as NOT IN ().
    EXPECT_THROW(filter.add_condition(0, std::vector<std::int64_t>{}), std::invalid_argument);
    // None of the refused calls left a condition behind.
    EXPECT_EQ(filter.to_string(), "");
    filter.add_condition(0, {3});
    EXPECT_EQ(rendered(filter), "id<3");
}

class queries : public ::testing::Test {
protected:
    // Inserts a completed update task with the given finish time in column 3; the id passed is 0,
    // and create returns the id the store assigned.
    std::int64_t task(std::int64_t finish_time) {
        return store.create(mu::task_info_t{0, mu::task_state_t::completed, 1, finish_time, mu::task_type_t::update});
    }
    // A multiset ignores row order but keeps duplicate finish times.
    std::multiset<std::int64_t> finish_times(const std::vector<mu::task_info_t>& rows) {
        std::multiset<std::int64_t> result;
        for (const auto& row : rows) result.insert(std::get<3>(row));
        return result;
    }

    test_support::temp_dir dir;
    // dir and model are declared before store, so both are built before store is constructed from
    // the database path and the model.
    std::shared_ptr<persistence::db_model_impl> model = test_support::service_model();
    persistence::sqlite_storage store{(dir / "store.sqlite3"), *model};
};

// 0 is excluded by the != condition, and 150 lies strictly between the bounds. So 50, 100, 200 and
// 250 match, the bounds themselves included because of <= and >=.
TEST_F(queries, the_cleanup_filter_selects_and_removes_the_right_tasks) {
    EXPECT_EQ(store.count_rows<mu::task_info_t>(), 0u);
    for (const std::int64_t t : {0, 50, 100, 150, 200, 250}) task(t);
    EXPECT_EQ(finish_times(store.filter_objects(cleanup_filter())), (std::multiset<std::int64_t>{50, 100, 200, 250}));
    store.remove(cleanup_filter());
    EXPECT_EQ(finish_times(store.filter_objects(query_filter<mu::task_info_t>())), (std::multiset<std::int64_t>{0, 150}));
    store.remove(cleanup_filter());  // matches nothing now
    EXPECT_EQ(store.count_rows<mu::task_info_t>(), 2u);
    store.remove(query_filter<mu::task_info_t>());  // an empty filter takes every row
    EXPECT_EQ(store.count_rows<mu::task_info_t>(), 0u);
}

TEST_F(queries, ids_fields_and_walks) {
    const std::int64_t a = store.create(mu::update_package_info_t{0, L"1", L"a", 1, mu::package_status_t::accepted, L""});
    const std::int64_t b = store.create(mu::update_package_info_t{0, L"2", L"b", 2, mu::package_status_t::temporary, L""});
    auto ids = store.retrieve_ids<mu::update_package_info_t>();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b}));

    // Column 4 of update_package_info_t is the status, and only b was created temporary.
    const auto temporary = store.filter_objects_by_field<mu::update_package_info_t>(4, mu::package_status_t::temporary);
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_EQ(std::get<0>(temporary[0]), b);
    store.create(mu::update_source_parameters_t{0, mu::update_source_t::directory, {}, {L"/d"}, L"O'Brien", false});
    EXPECT_EQ(store.filter_objects_by_field<mu::update_source_parameters_t>(4, std::wstring(L"O'Brien")).size(), 1u);
    // update_package_info_t has six columns, indexes 0 to 5, so 6 is refused.
    EXPECT_THROW(store.filter_objects_by_field<mu::update_package_info_t>(6, std::int64_t{1}), std::invalid_argument);
    EXPECT_THROW(store.retrieve_ids<mu::update_util_info_t>(), std::logic_error);  // no primary key

    // The functor may use the store: the rows are read before it runs.
    auto walk = std::async(std::launch::async, [&] {
        std::vector<std::int64_t> seen;
        store.for_each_item<mu::update_package_info_t>([&](const mu::update_package_info_t& row) {
            seen.push_back(std::get<0>(row));
            store.update(row);
            store.create(mu::update_util_info_t{std::get<0>(row), L"u", 0});
        });
        return seen.size();
    });
    // Running the walk on another thread with a deadline turns a deadlock, from the functor
    // calling back into the store, into a failure instead of a hang.
    ASSERT_EQ(walk.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(walk.get(), 2u);
    // Each visited row created one update_util_info_t keyed by its id, so a has exactly one.
    EXPECT_EQ(store.filter_objects_by_field<mu::update_util_info_t>(0, a).size(), 1u);
}

TEST_F(queries, readers_never_see_half_a_transaction_and_writers_lose_nothing) {
    // Locking is under test here, not durability: commits need not wait for the disk.
    store.get_internals().execute_statement("pragma synchronous = OFF;");
    // Each writer runs 25 rounds. Every round commits two rows with the round's marker in one
    // transaction; on rounds divisible by 3 it then removes them again.
    constexpr int writers = 8;
    constexpr int rounds = 25;
    std::atomic<bool> writing{true};
    std::atomic<int> odd_sightings{0};
    const auto reader = [&] {
        while (writing.load()) {
            std::map<std::int64_t, int> per_marker;
            // Markers are w*1000+r, unique per writer and round. Rows always arrive and leave in
            // pairs per marker, so an odd count means a reader saw a transaction or removal half
            // done.
            for (const auto& row : store.filter_objects(query_filter<mu::task_info_t>())) ++per_marker[std::get<2>(row)];
            for (const auto& [marker, count] : per_marker) {
                if (count % 2 != 0) ++odd_sightings;
            }
            store.count_rows<mu::task_info_t>();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const auto writer = [&](int w) {
        int kept = 0;
        for (int r = 0; r < rounds; ++r) {
            const std::int64_t marker = w * 1000 + r;
            store.execute_transaction([&](persistence::sqlite_storage& s) {
                s.create(mu::task_info_t{0, mu::task_state_t::queued, marker, 0, mu::task_type_t::update});
                const std::int64_t second =
                    s.create(mu::task_info_t{0, mu::task_state_t::queued, marker, 0, mu::task_type_t::update});
                s.update(mu::task_info_t{second, mu::task_state_t::running, marker, 1, mu::task_type_t::update});
            });
            // Rounds 0, 3, ..., 24 remove their pair: 9 of 25 rounds. Each writer keeps 16 pairs
            // (32 rows), so 8 writers leave 256 rows.
            if (r % 3 == 0) {
                query_filter<mu::task_info_t> filter;
                filter.add_condition(2, {marker});
                store.remove(filter);
            } else {
                kept += 2;
            }
        }
        return kept;
    };
    std::vector<std::future<void>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(std::async(std::launch::async, reader));
    std::vector<std::future<int>> running;
    for (int w = 0; w < writers; ++w) running.push_back(std::async(std::launch::async, writer, w));
    int expected = 0;
    for (auto& f : running) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a writer hangs";
        expected += f.get();
    }
    // Readers loop while this flag is set, so it is cleared only after every writer has finished.
    writing = false;
    for (auto& f : readers) ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);

    EXPECT_EQ(odd_sightings.load(), 0);
    EXPECT_EQ(store.count_rows<mu::task_info_t>(), static_cast<std::uint32_t>(expected));
    const auto ids = store.retrieve_ids<mu::task_info_t>();
    // All retrieved ids are distinct, so concurrent creates never reused an id.
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
}

}  // namespace
