#include "persistence_lib/persist_storage.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "common/updates_management_types.h"
#include "service_fixture.h"

namespace {

class persist_storage : public service_test::service_fixture {
protected:
    void write_registry_with_configs_dir(const std::string& configs_dir) const {
        test_support::write_bytes(registry_path(),
                                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n"
                                  "\"ConfigsDir\"=\"" + configs_dir + "\"\n");
    }
};

// The store is opened once per process, so its whole life is one test.
TEST_F(persist_storage, the_first_successful_open_gives_one_store_until_it_is_released) {
    // Without ConfigsDir there is no database path, and nothing is kept.
    EXPECT_ANY_THROW(ulvo::persist_storage::get_storage());

    write_registry_with_configs_dir(dir.path());
    EXPECT_EQ(ulvo::details::get_database_path(), dir.wide("ulvo_config.sqlite3"));
    const std::shared_ptr<persistence::sqlite_storage> store = ulvo::persist_storage::get_storage();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(ulvo::persist_storage::get_storage(), store);
    struct stat file {};
    ASSERT_EQ(::stat(database_path().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    {
        test_support::raw_db db(database_path());
        EXPECT_EQ(db.value("pragma user_version;"), "2");
    }

    ulvo::persist_storage::stop_service();
    EXPECT_EQ(ulvo::persist_storage::get_storage(), nullptr);
    // A copy taken before the release still works: it keeps its model.
    store->create(management::updates::update_settings_t{0, 3, 30, management::updates::auto_update_state_t::off});
    EXPECT_EQ(store->count_rows<management::updates::update_settings_t>(), 1u);
}

}  // namespace
