/*
 * Tests the settings lists of the update service: how an alias's base name is cut, how copy
 * aliases are numbered, which rows an update or a delete writes, and what an update logs. The
 * fixture opens the database through service_fixture and builds a sources list and a schedules
 * list over it. Each list gets a callback that asks get_copy_alias of that same list, so a row
 * without a free alias is named after the rows that list already holds. Both lists are given the
 * storage's raw pointer, so TearDown resets them before the base fixture tears down.
 */
#include "common/settings_list.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/log_capture.h"
#include "updates_management/settings_traits.h"
#include "updates_management/update_service_impl.h"

namespace {

using namespace management::updates;
using details::schedule_items_list;
using details::update_sources_list;

// Only the text after the last blank is dropped, and only when it starts with a digit: "office 2
// 3" loses just " 3", "office copy" and "office " stay whole, and " 7" leaves the empty name.
TEST(alias_base_name, drops_only_a_trailing_number) {
    const struct {
        const wchar_t* alias;
        const wchar_t* base;
    } cases[] = {
        {L"office 2", L"office"},          // a name, a blank and a number
        {L"office", L"office"},            // no blank
        {L"office copy", L"office copy"},  // a word after the blank
        {L"office 2 3", L"office 2"},      // only the last number goes
        {L"office ", L"office "},          // ends with the blank
        {L"office 2b", L"office"},         // digits then letters still read as a number
        {L" 7", L""},                      // nothing before the blank
    };
    // Streaming the alias after a failed check names the case that failed.
    for (const auto& c : cases) EXPECT_EQ(settings_list::get_alias_base_name(c.alias), c.base) << c.alias;
}

// Lists over a real database, bound to copy aliases as the service binds them.
class settings_lists : public service_test::service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        open_storage();
        // The callback reads sources when it is called, not when it is made, so it works only
        // after make_unique has returned and the pointer is set; create_item calls it later.
        sources = std::make_unique<update_sources_list>(
            storage.get(), [this](const std::wstring& alias) { return settings_list::get_copy_alias(*sources, alias); });
        schedules = std::make_unique<schedule_items_list>(storage.get(), [this](const std::wstring& alias) {
            return settings_list::get_copy_alias(*schedules, alias);
        });
    }
    void TearDown() override {
        sources.reset();
        schedules.reset();
        service_fixture::TearDown();
    }

    // A default source row with only the alias and the predefined flag set.
    update_source_parameters_t source(const std::wstring& alias, bool predefined = false) {
        update_source_parameters_t row = details::get_default_update_source_parameters();
        field::alias(row) = alias;
        field::predefined(row) = predefined;
        return row;
    }

    std::unique_ptr<update_sources_list> sources;
    std::unique_ptr<schedule_items_list> schedules;
};

// "X" and "X 2" both have the base "X", numbering starts at 2 and 2 is taken, so either gives "X
// 3"; "Y 9" has the base "Y", which no row uses, so it gets "Y 2".
TEST_F(settings_lists, copy_aliases_take_the_first_free_number_of_the_base_name) {
    for (const wchar_t* alias : {L"X", L"X 2"}) {
        update_source_parameters_t row = source(alias);
        sources->create_item(row);
    }
    EXPECT_EQ(settings_list::get_copy_alias(*sources, L"X"), L"X 3");
    EXPECT_EQ(settings_list::get_copy_alias(*sources, L"X 2"), L"X 3");
    EXPECT_EQ(settings_list::get_copy_alias(*sources, L"Y 9"), L"Y 2");
}

// create_item writes the new id and the chosen alias back into the row it is given. An empty alias
// has the empty base, so the rows get " 2" and then " 3"; the schedules list counts only its own
// rows, so " 2" is still free there and is kept as given.
TEST_F(settings_lists, a_row_without_an_alias_gets_a_blank_and_a_number) {
    update_source_parameters_t first = source(L"");
    update_source_parameters_t second = source(L"");
    const std::int64_t id = sources->create_item(first);
    sources->create_item(second);
    EXPECT_EQ(field::id(first), id);
    EXPECT_EQ(field::alias(first), L" 2");
    EXPECT_EQ(field::alias(second), L" 3");

    schedule_item_t item{0, L"0 3 * * *", L"", L" 2", false};
    schedules->create_item(item);
    EXPECT_EQ(field::schedule_alias(item), L" 2");
    EXPECT_EQ(schedules->size(), 1u);
    EXPECT_FALSE(schedules->is_unique_property(L" 2"));
    EXPECT_TRUE(schedules->is_unique_property(L" 3"));
}

TEST_F(settings_lists, a_request_flagged_predefined_is_refused_and_one_without_the_flag_written) {
    update_source_parameters_t row = source(L"corporate", true);
    const std::int64_t id = sources->create_item(row);

    // The request changes the port, so a refused write shows as the stored port staying at the
    // default's 43442.
    field::port(field::https_downloader_parameters(row)) = 8443;
    try {
        sources->update_item(row);
        FAIL() << "a predefined row was written";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to update predefined item " + std::to_string(id));
    }
    EXPECT_EQ(field::port(field::https_downloader_parameters(storage->get_item<update_source_parameters_t>(id))),
              43442);

    // The flag examined is the request's: the stored row is predefined, yet this is written.
    field::predefined(row) = false;
    sources->update_item(row);
    EXPECT_EQ(storage->get_item<update_source_parameters_t>(id), row);

    update_source_parameters_t stored_predefined = source(L"fixed", true);
    sources->create_item(stored_predefined);
    // A row flagged predefined is deleted like any other: afterwards only the first row's id
    // remains.
    sources->delete_item(stored_predefined);
    EXPECT_EQ(sources->retrieve_ids(), std::vector<std::int64_t>{id});
}

TEST_F(settings_lists, the_logged_row_masks_the_proxy_password) {
    update_source_parameters_t row = source(L"with proxy");
    auto& https = field::https_downloader_parameters(row);
    field::proxy_mode(https) = proxy_mode_t::custom_settings;
    field::proxy_address(https) = L"proxy.example";
    field::proxy_authentication(https) = true;
    field::proxy_user_name(https) = L"proxy-user";
    field::proxy_password(https) = L"c2EyvwF3IDZjr5B5f2Sg";
    sources->create_item(row);

    // The capture starts after the row is created, so only the update's logging is checked: the
    // proxy address appears, and the password appears only as six asterisks.
    test_support::log_capture capture;
    sources->update_item(row);
    EXPECT_TRUE(capture.contains(L"proxy.example"));
    EXPECT_TRUE(capture.contains(L"******"));
    EXPECT_FALSE(capture.contains(L"c2EyvwF3IDZjr5B5f2Sg"));
}

}  // namespace
