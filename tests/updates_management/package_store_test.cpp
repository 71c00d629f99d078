/*
 * Tests of the update package store. `store_package` writes a signed package through the fixture
 * and records it with add_update_package_info_to_the_storage at a fixed registration time, and
 * `rows` reads raw query results from the database file. The tests cover storing a package with
 * its optional utility, accepting it with engine data, looking up utility paths, the single
 * current-package row, and the bases and version directories with their information files. Several
 * inject failures (a foreign signer, an aborting trigger, an exception in the caller's
 * transaction) to show that no partial rows remain.
 */
#include "updates_management/package_store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence_lib/storage_exception.h"
#include "publishing_fixture.h"
#include "support/error_code.h"

namespace {

using namespace management::updates;
using details::add_update_package_info_to_the_storage;
using test_support::code_of;

class package_store : public service_test::publishing_fixture {
protected:
    // A verified package stored with `status`, with a utility file when `util` is named.
    std::int64_t store_package(const std::string& name, const std::string& util = "",
                               package_status_t status = package_status_t::accepted) {
        write_package(packages() + "/" + name);
        std::wstring util_path;
        // An empty `util` passes an empty utility path, so the package is stored without a utility
        // row.
        if (!util.empty()) {
            test_support::write_bytes(packages() + "/utils/" + util, "tool");
            util_path = wide(packages() + "/utils/" + util);
        }
        // The version string is "1.0." plus the name, e.g. "1.0.a.pkg" in the expected row below.
        return add_update_package_info_to_the_storage(L"2021-07-04T10:00:00Z", L"1.0." + wide(name),
                                                      wide(packages() + "/" + name), util_path, *storage, status,
                                                      registered_at);
    }

    // A fixed time, so the stored row can be compared exactly; it appears as 1625392800 in the
    // expected row.
    static constexpr std::int64_t registered_at = 1625392800;

    // Each row comes back as its columns joined by '|', as the expected strings show.
    std::vector<std::string> rows(const std::string& query) { return test_support::raw_db(database_path()).rows(query); }
};

TEST_F(package_store, a_package_is_verified_again_and_stored_with_its_utility_or_not_at_all) {
    // Stored as temporary, which shows as status 1 in the row; after acceptance the status reads
    // 0.
    const std::int64_t id = store_package("a.pkg", "tool.sh", package_status_t::temporary);
    EXPECT_EQ(rows("select update_version_string, package_file_path, package_registration_time, package_status, "
                   "package_version_string from update_packages_list;"),
              std::vector<std::string>{"2021-07-04T10:00:00Z|" + packages() + "/a.pkg|1625392800|1|1.0.a.pkg"});
    EXPECT_EQ(rows("select id, util_file_path, tag from update_utils_list;"),
              std::vector<std::string>{std::to_string(id) + "|" + packages() + "/utils/tool.sh|0"});

    // A bad final signature: nothing stored.
    package_tools::ec_signer stranger{test_support::from_hex(std::string(63, '1') + "7")};
    write_package(packages() + "/bad.pkg", "bases", &stranger);
    test_support::write_bytes(packages() + "/utils/bad.sh", "tool");
    // The failure surfaces as error code 5362, and the counts below show that it added neither a
    // package row nor a utility row.
    EXPECT_EQ(code_of([&] {
                  add_update_package_info_to_the_storage(L"2021-07-04T10:00:00Z", L"2", wide(packages() + "/bad.pkg"),
                                                         wide(packages() + "/utils/bad.sh"), *storage,
                                                         package_status_t::temporary, registered_at);
              }),
              5362);

    // A failing utility insert, alone or in the caller's transaction: no package row either.
    test_support::raw_db(database_path())
        .exec("create trigger fail_utility before insert on update_utils_list begin select raise(abort, 'injected'); end;");
    // The trigger aborts every utility insert; the package row must not remain, either when the
    // call runs alone or inside the caller's transaction.
    EXPECT_THROW(store_package("b.pkg", "b.sh"), persistence::storage_exception);
    EXPECT_THROW(storage->execute_transaction([&](persistence::sqlite_storage&) { store_package("c.pkg", "c.sh"); }),
                 persistence::storage_exception);
    // Still one package and one utility row: only a.pkg from the start of the test.
    EXPECT_EQ(rows("select count(*) from update_packages_list;"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("select count(*) from update_utils_list;"), std::vector<std::string>{"1"});
}

TEST_F(package_store, acceptance_records_the_engine_answer_and_an_unknown_package_records_nothing) {
    const std::int64_t id = store_package("a.pkg", "", package_status_t::temporary);
    // Acceptance writes one engine row from the scanner data (7, 8, "1.0") and sets the status to
    // 0.
    details::accept_package_and_set_info(id, *storage, scanner_info_t{7, 8, L"1.0"});
    EXPECT_EQ(rows("select package_id, license_expiration_date, engine_date, engine_version "
                   "from update_packages_engine_info;"),
              std::vector<std::string>{std::to_string(id) + "|7|8|1.0"});
    EXPECT_EQ(rows("select package_status from update_packages_list;"), std::vector<std::string>{"0"});
    // An id with no package row throws and adds no engine row, so the count stays at 1.
    EXPECT_ANY_THROW(details::accept_package_and_set_info(id + 1, *storage, {}));
    EXPECT_EQ(rows("select count(*) from update_packages_engine_info;"), std::vector<std::string>{"1"});
}

TEST_F(package_store, the_utility_lookup_drops_rows_whose_file_is_gone) {
    const auto service = start();
    const std::int64_t without = store_package("a.pkg");
    const std::int64_t with = store_package("b.pkg", "tool.sh");
    // A package stored without a utility gives an empty path.
    EXPECT_EQ(service->get_update_util_file_path(without), L"");
    EXPECT_EQ(service->get_update_util_file_path(with), wide(packages() + "/utils/tool.sh"));
    ::unlink((packages() + "/utils/tool.sh").c_str());
    // Once the utility file is gone, the lookup returns empty and deletes the row, so no utility
    // rows are left.
    EXPECT_EQ(service->get_update_util_file_path(with), L"");
    EXPECT_EQ(rows("select count(*) from update_utils_list;"), std::vector<std::string>{"0"});
}

TEST_F(package_store, one_current_row_names_the_last_package_made_current) {
    const std::int64_t a = store_package("a.pkg");
    const std::int64_t b = store_package("b.pkg");
    const auto service = start();
    // No current row exists yet: error 5410.
    EXPECT_EQ(code_of([&] { service->get_current_update_id(); }), 5410);
    // A row the service did not write: its key is not the remembered one.
    storage->create(details::internal_current_package_id_t{0, a});
    // A row the service did not write gives a different error, 5414, rather than its package id.
    EXPECT_EQ(code_of([&] { service->get_current_update_id(); }), 5414);

    service->set_current_update_id(a);
    service->set_current_update_id(b);
    // Two sets leave one row, holding the last id.
    EXPECT_EQ(rows("select current_update_id from update_current_package_id;"),
              std::vector<std::string>{std::to_string(b)});
    EXPECT_EQ(service->get_current_update_id(), b);

    // A rollback of the caller's transaction keeps the old row and the key that names it.
    EXPECT_THROW(storage->execute_transaction([&](persistence::sqlite_storage&) {
        service->set_current_update_id(a);
        throw std::runtime_error("later step");
    }),
                 std::runtime_error);
    EXPECT_EQ(service->get_current_update_id(), b);
}

TEST_F(package_store, readers_never_meet_a_key_without_its_row_while_the_current_package_changes) {
    const std::int64_t a = store_package("a.pkg");
    const std::int64_t b = store_package("b.pkg");
    const auto service = start();
    service->set_current_update_id(a);
    std::atomic<bool> done{false};
    // The reader counts as a failure any exception or any value other than a or b, until the
    // writer is done.
    auto reader = std::async(std::launch::async, [&] {
        int failures = 0;
        while (!done.load()) {
            try {
                const std::int64_t current = service->get_current_update_id();
                failures += current != a && current != b;
            } catch (const std::exception&) {
                ++failures;
            }
        }
        return failures;
    });
    // One hundred alternating sets race against the reader; a reader that finds a key without its
    // row would count a failure.
    for (int i = 0; i < 100; ++i) service->set_current_update_id(i % 2 == 0 ? b : a);
    done = true;
    EXPECT_EQ(reader.get(), 0);
}

TEST_F(package_store, the_bases_directory_holds_the_version_directory_and_its_information_files) {
    const std::int64_t id = store_package("a.pkg");
    // B/0 is removed before the start, so the information files and the version directory are
    // absent.
    std::filesystem::remove_all(packages());
    const auto service = start();
    // The update destination is the bases directory B itself.
    EXPECT_EQ(service->get_update_destination_directory(), wide(bases()));
    EXPECT_TRUE(service->get_info_file_content().empty());
    service->update_info_file(id);  // no B/0: nothing written, no failure
    EXPECT_FALSE(test_support::exists(packages()));

    // This call creates B/0 and B/0/utils, checked below for mode 0755, ownership by the effective
    // user and, when run as root, group 33.
    const auto [destination, utils] = service->get_destination_directory();
    EXPECT_EQ(destination, wide(packages()));
    EXPECT_EQ(utils, wide(packages() + "/utils"));
    for (const std::string& created : {packages(), packages() + "/utils"}) {
        struct stat st {};
        ASSERT_EQ(::stat(created.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << created;
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_gid, 33u) << "the web server's group";
        }
    }
    // A second call returns the same pair.
    EXPECT_EQ(service->get_destination_directory(), std::make_pair(destination, utils));

    test_support::write_bytes(packages() + "/info2.txt", "only one");
    // With only info2.txt present, the content is still empty.
    EXPECT_TRUE(service->get_info_file_content().empty());

    // Writes info2.txt as three newline-ended lines, and info.txt alongside it.
    service->update_info_file(id);
    const std::string text = "antimalware\n2021-07-04T10:00:00Z\na.pkg\n";
    EXPECT_EQ(test_support::read_bytes(packages() + "/info2.txt"), text);
    const details::info_file_content content = service->get_info_file_content();
    EXPECT_EQ(content.info2_path, wide(packages() + "/info2.txt"));
    EXPECT_EQ(content.info2_bytes, std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(content.info_path, wide(packages() + "/info.txt"));
    const std::string info = "\n2021-07-04T10:00:00Z\na.pkg\n";  // without utility and product
    EXPECT_EQ(content.info_bytes, std::vector<std::uint8_t>(info.begin(), info.end()));
}

}  // namespace
