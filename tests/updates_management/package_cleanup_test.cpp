/*
 * Tests of how the update service prunes its stored packages and clears stray directories, run
 * over the publishing fixture's bases directory and store. `add_package` registers a package row
 * with its file, a utility row and an engine row, and returns the new id. `keep` sets how many
 * updates to keep, and `stored_ids` reads back the package ids left. Each test builds rows and
 * files, then either starts the service and calls remove_old_update_packages, or checks what the
 * start-up removes by itself: temporary packages other than the current one, unexpected
 * subdirectories, and a walk that stops at its depth limit or at links.
 */
#include "updates_management/package_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publishing_fixture.h"
#include "logger/log_level.h"
#include "support/log_capture.h"

namespace {

using namespace management::updates;
using test_support::exists;

// Adds helpers over the publishing fixture, whose SetUp has already made B, B/0 and B/0/utils,
// written the registry and opened `storage`.
class package_cleanup : public service_test::publishing_fixture {
protected:
    // A package row registered at `time`, with its file and a utility file.
    std::int64_t add_package(const std::string& name, std::int64_t time,
                             package_status_t status = package_status_t::accepted) {
        // The file goes under B/0, which SetUp creates, so no directory needs to be made here.
        const std::string path = packages() + "/" + name;
        test_support::write_bytes(path, "package");
        test_support::write_bytes(packages() + "/utils/" + name + ".sh", "tool");
        // The row is created with id 0 and the store's returned id is used, so the utility and
        // engine rows refer to the real key; `time` is the registration time that the cleanup
        // orders by.
        const std::int64_t id =
            storage->create(update_package_info_t{0, L"2021-07-04T10:00:00Z", wide(path), time, status, L"1"});
        storage->create(update_util_info_t{id, wide(packages() + "/utils/" + name + ".sh"), 0});
        // The engine row lets the tests count update_packages_engine_info and see it leave along
        // with its package.
        storage->create(engine_info_t{0, id, 0, 0, L"1"});
        return id;
    }

    void keep(std::uint32_t count) {
        // `.at(0)` throws if no settings row exists, so this needs the store to hold one.
        update_settings_t settings = storage->filter_objects(persistence::query_filter<update_settings_t>()).at(0);
        field::number_of_updates_to_keep(settings) = count;
        storage->update(settings);
    }

    std::set<std::int64_t> stored_ids() {
        // Turned into a set so comparisons ignore the order of ids.
        const std::vector<std::int64_t> ids = storage->retrieve_ids<update_package_info_t>();
        return {ids.begin(), ids.end()};
    }
};

TEST_F(package_cleanup, the_oldest_packages_beyond_the_number_to_keep_go_with_their_files_and_rows) {
    std::vector<std::int64_t> ids;
    // Times are added out of order, so id order differs from age: ids[0..4] carry times 500, 100,
    // 400, 200, 300.
    for (const std::int64_t time : {500, 100, 400, 200, 300}) ids.push_back(add_package("p" + std::to_string(time), time));
    const auto service = start();
    keep(3);
    service->remove_old_update_packages();
    // Keeping 3 of 5 leaves the times 500, 400 and 300, which are ids[0], ids[2] and ids[4]; times
    // 100 and 200 are removed.
    EXPECT_EQ(stored_ids(), (std::set<std::int64_t>{ids[0], ids[2], ids[4]}));
    for (const std::string gone : {"p100", "p200"}) {
        EXPECT_FALSE(exists(packages() + "/" + gone));
        EXPECT_FALSE(exists(packages() + "/utils/" + gone + ".sh"));
    }
    EXPECT_TRUE(exists(packages() + "/p300"));
    // Three engine rows and three utility rows remain, so the removed packages' dependent rows
    // went with them.
    EXPECT_EQ(test_support::raw_db(database_path()).value("select count(*) from update_packages_engine_info;"), "3");
    EXPECT_EQ(test_support::raw_db(database_path()).value("select count(*) from update_utils_list;"), "3");
}

// With four packages and one to keep, count alone would keep only `newest`; `current` and `in_use`
// stay for their own reasons, so only `other` is removed.
TEST_F(package_cleanup, one_kept_package_leaves_the_newest_the_current_and_those_in_use) {
    const std::int64_t current = add_package("current", 100);
    const std::int64_t in_use = add_package("in_use", 200);
    const std::int64_t other = add_package("other", 300);
    const std::int64_t newest = add_package("newest", 400);
    auto dependencies = present_dependencies();
    // Only the `in_use` id reports as in use; the lambda captures it by value.
    dependencies.is_package_in_use = [in_use](std::int64_t id) { return id == in_use; };
    // Current before the start, whose removal beyond the kept number would take the oldest.
    storage->create(details::internal_current_package_id_t{0, current});
    const auto service = start(dependencies);
    // None of the four is temporary, so the start-up alone removes nothing.
    EXPECT_EQ(stored_ids(), (std::set<std::int64_t>{current, in_use, other, newest}));
    keep(1);
    // A package whose file is already gone still leaves the store.
    ::unlink((packages() + "/other").c_str());
    test_support::log_capture capture;
    service->remove_old_update_packages();
    EXPECT_EQ(stored_ids(), (std::set<std::int64_t>{current, in_use, newest}));
    EXPECT_TRUE(capture.contains(L"Package file " + wide(packages() + "/other") + L" doesn't exist"));
    (void)other;
}

TEST_F(package_cleanup, start_up_removes_temporary_packages_except_the_current_one) {
    // This temporary package survives the start-up only because the current-id row created below
    // names it.
    const std::int64_t current = add_package("current", 100, package_status_t::temporary);
    add_package("left_over", 200, package_status_t::temporary);
    const std::int64_t accepted = add_package("accepted", 300);
    // The row must exist before start(), because the start-up runs the temporary-package removal.
    storage->create(details::internal_current_package_id_t{0, current});
    start();
    EXPECT_EQ(stored_ids(), (std::set<std::int64_t>{current, accepted}));
    EXPECT_FALSE(exists(packages() + "/left_over"));
}

TEST_F(package_cleanup, start_up_clears_unexpected_subdirectories_of_the_bases_directory) {
    const std::string outside = dir / "outside";
    struct tree_case {
        std::string name;
        bool with_package;
    };
    // Both cases must give the same result, whether or not the store holds a package.
    for (const tree_case& c : {tree_case{"with no package", false}, tree_case{"with a stored package", true}}) {
        SCOPED_TRACE(c.name);
        // Wiping B each round also removes B/0 and its utils directory, so they are made again
        // below.
        std::filesystem::remove_all(bases());
        std::filesystem::create_directories(bases() + "/old/nested/deeper");
        std::filesystem::create_directories(packages() + "/utils");
        std::filesystem::create_directories(bases() + "/Initial");
        std::filesystem::create_directories(outside + "/kept");
        test_support::write_bytes(bases() + "/old/file", "x");
        test_support::write_bytes(bases() + "/old/nested/deeper/file", "x");
        test_support::write_bytes(bases() + "/top_file", "x");
        test_support::write_bytes(packages() + "/info2.txt", "x");
        test_support::write_bytes(bases() + "/Initial/file", "x");
        test_support::write_bytes(outside + "/kept/file", "x");
        ::symlink(outside.c_str(), (bases() + "/link").c_str());
        // The package is added after its directory has been made again on the line above.
        if (c.with_package) add_package("a.pkg", 100);

        start();
        // Only the unexpected subdirectory `old` goes; top-level files, B/0, `Initial` and the
        // link all stay.
        EXPECT_FALSE(exists(bases() + "/old"));
        EXPECT_TRUE(exists(bases() + "/top_file"));
        EXPECT_TRUE(exists(packages() + "/info2.txt")) << "the current version's directory always stays";
        EXPECT_TRUE(exists(bases() + "/Initial/file"));
        EXPECT_TRUE(exists(bases() + "/link"));
        EXPECT_TRUE(exists(outside + "/kept/file"));
    }
}

TEST_F(package_cleanup, a_tree_deeper_than_the_walk_or_a_refused_bases_directory_never_stops_the_start) {
    std::string deep = bases() + "/d";
    // The loop appends max_removal_depth - 1 more levels to the first "d", which puts the last
    // directory max_removal_depth levels below B.
    for (int level = 2; level <= details::max_removal_depth; ++level) deep += "/d";
    std::filesystem::create_directories(deep);  // a directory at depth 10
    test_support::write_bytes(deep + "/file", "x");
    {
        test_support::log_capture capture;
        start();
        // The walk gives up at its limit and logs an error, yet start() still returns and the deep
        // file is left in place.
        EXPECT_TRUE(capture.contains(L"Max recursion level = 10 was reached"));
        EXPECT_FALSE(capture.texts_starting_with(L"Can't clean unexpected subdirectories. Error: ").empty());
        EXPECT_TRUE(exists(deep + "/file"));
    }
    // Two refused bases directories, the root and a regular file: for each, the registry is
    // rewritten and a new service is started, which must log an error.
    for (const std::string& refused : {std::string("/"), dir / "index.html"}) {
        test_support::write_bytes(dir / "index.html", "page");
        write_settings(refused);
        test_support::log_capture capture;
        start();
        bool logged = false;
        for (const cpplogger::message& m : capture.messages()) {
            logged |= m.level == cpplogger::error && m.text.find(L"are not cleaned") != std::wstring::npos;
        }
        EXPECT_TRUE(logged) << refused;
    }
    // The regular file named as the bases directory is never removed.
    EXPECT_TRUE(exists(dir / "index.html"));
}

TEST(remove_directory_recursive, keeps_named_entries_at_every_depth_and_never_enters_a_link) {
    test_support::temp_dir dir;
    std::filesystem::create_directories(dir / "a/keep");
    std::filesystem::create_directories(dir / "b/c");
    std::filesystem::create_directories(dir / "target");
    test_support::write_bytes(dir / "a/keep/file", "x");
    test_support::write_bytes(dir / "target/file", "x");
    ::symlink((dir / "target").c_str(), (dir / "b/c/link").c_str());
    // The walk ends in an exception, yet the kept name `keep` at depth two, the link and the
    // link's target all survive.
    EXPECT_ANY_THROW(details::remove_directory_recursive(dir.wide(), {L"keep", L"target"}));
    EXPECT_TRUE(exists(dir / "a/keep/file"));
    EXPECT_TRUE(exists(dir / "b/c/link"));
    EXPECT_TRUE(exists(dir / "target/file"));
    // The start itself may not be a link.
    ::symlink((dir / "target").c_str(), (dir / "start").c_str());
    // A start path that is itself a link throws, and the directory it points to is left untouched.
    EXPECT_ANY_THROW(details::remove_directory_recursive(dir.wide("start"), {}));
    EXPECT_TRUE(exists(dir / "target/file"));
}

}  // namespace
