/*
 * Checks the persistence model: which tables each database model version declares, how older
 * models are registered and found by version, and the table-level helpers that inspect column
 * declarations before any statement is built. Each test builds its own models, so a registration
 * made in one test never reaches another. Errors are compared by their what() text through
 * error_of. log_capture records what is logged while it is alive, so a test can check both the
 * thrown text and the log lines.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "persistence_lib/model.h"
#include "persistence_lib/update_tables.h"
#include "raw_sqlite.h"
#include "support/log_capture.h"

namespace {

using test_support::error_of;

using namespace persistence;

// Both declarations name the same table, "settings", with different columns, so a model given both
// shows which declaration it keeps.
table_definition first_settings() { return {"settings", {{"id", integer_column_type(), primary_key, {}, {}, {}, {}}}}; }
table_definition second_settings() {
    return {"settings", {{"other", text_column_type(), plain, {}, {}, {}, {}}}};
}

// Names come back sorted byte by byte, not in declaration order. The current model is version 2
// and has 9 tables, version 1 has 8, and the packages list grew from 5 columns in version 0 to 6
// now.
TEST(model, current_model_lists_its_nine_tables_in_byte_order) {
    const auto model = ulvo::details::make_current_db_model();
    EXPECT_EQ(model->get_version(), 2);
    EXPECT_EQ(model->get_table_names(),
              (std::vector<std::string>{"update_current_package_id", "update_initial_package_id",
                                        "update_management_settings", "update_management_source",
                                        "update_management_task_info", "update_management_task_schedule",
                                        "update_packages_engine_info", "update_packages_list", "update_utils_list"}));
    EXPECT_EQ(model->get_table("update_packages_list").columns.size(), 6u);
    EXPECT_EQ(ulvo::details::make_db_model_v0()->get_table("update_packages_list").columns.size(), 5u);
    EXPECT_EQ(ulvo::details::make_db_model_v1()->get_table_names().size(), 8u);
}

// The current model's own version, 2, is never registered as an older one, so asking for it fails
// even though the model itself is version 2.
TEST(model, older_models_are_found_by_version_and_the_current_one_is_not) {
    const auto model = ulvo::details::make_current_db_model();
    ulvo::details::register_older_db_model(*model, 0, ulvo::details::make_db_model_v0());
    ulvo::details::register_older_db_model(*model, 1, ulvo::details::make_db_model_v1());
    ulvo::details::register_older_db_model(*model, 1, ulvo::details::make_db_model_v0());  // first one stays
    EXPECT_EQ(model->get_model_for_version(0).get_version(), 0);
    EXPECT_EQ(model->get_model_for_version(1).get_version(), 1);

    test_support::log_capture capture;
    EXPECT_EQ(error_of([&] { model->get_model_for_version(2); }), "Could not find db model for specified version.");
    EXPECT_TRUE(capture.messages().empty());  // thrown plainly, not through the throw site
}

TEST(model, a_duplicate_declaration_keeps_the_first) {
    // The first argument is the model's version; the list holds declaration functions that the
    // model calls, not finished definitions.
    const db_model_impl model(7, {first_settings, second_settings});
    EXPECT_EQ(model.get_table_names(), std::vector<std::string>{"settings"});
    EXPECT_EQ(model.get_table("settings").columns.at(0).name, "id");
}

TEST(model, an_unknown_table_is_refused_and_logged_with_its_name) {
    const db_model_impl model(0, {first_settings});
    test_support::log_capture capture;
    // The thrown text stays generic, and the missing table's name goes only into the EXCEPTION log
    // line.
    EXPECT_EQ(error_of([&] { model.get_table("nope"); }), "A table was not found in the model.");
    const auto lines = capture.texts_starting_with(L"EXCEPTION");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"Could not found table: nope"), std::wstring::npos) << lines[0];
}

// An insert or update is empty when no column would get a value: the key and an array column give
// none, but a tuple column does. The primary key is the first one declared, "id", even though an
// array column comes before it and "id2" is also a key. Two declared columns against a tuple size
// of 3 is a mismatch.
TEST(model, table_level_checks) {
    column_definition key{"id", integer_column_type(), primary_key, {}, {}, {}, {}};
    column_definition second_key{"id2", integer_column_type(), primary_key, {}, {}, {}, {}};
    column_definition list{"items", text_column_type(), array, {}, {}, {}, {}};
    column_definition pair{"pair", {}, tuple, {}, {}, {integer_column_type(), text_column_type()}, {}};

    EXPECT_TRUE(details::is_empty_insert_update_query({"t", {key, list}}));
    EXPECT_FALSE(details::is_empty_insert_update_query({"t", {key, list, pair}}));
    EXPECT_EQ(get_primary_key_name({"t", {list, key, second_key}}), "id");
    EXPECT_EQ(error_of([&] { get_primary_key_name({"t", {list}}); }), "A primary key was not found.");
    EXPECT_EQ(error_of([&] { details::check_tuple_size({"t", {key, list}}, 3); }),
              "Tuple's size and number of columns in object's model differs.");
}

// Text elements map to TEXT, while integers and the enum element both map to INTEGER.
TEST(model, https_parameters_tuple_has_its_thirteen_element_types) {
    const auto types = make_tuple_element_types<management::updates::https_downloader_parameters_t>();
    const std::vector<type_kind> expected{text_type,    integer_type, text_type,    integer_type, integer_type,
                                          integer_type, integer_type, enum_type,    text_type,    integer_type,
                                          integer_type, text_type,    text_type};
    ASSERT_EQ(types.size(), expected.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(types[i].kind, expected[i]) << i;
        EXPECT_EQ(types[i].sql_type, expected[i] == text_type ? "TEXT" : "INTEGER") << i;
    }
}

TEST(model, every_row_record_fits_its_table) {
    // table_of checks the row's element count against the declaration.
    EXPECT_EQ(table_of<management::updates::update_source_parameters_t>().columns.size(), 6u);
    // The current-package record resolves to its table by name.
    EXPECT_EQ(table_of<management::updates::details::internal_current_package_id_t>().name,
              "update_current_package_id");
    EXPECT_NO_THROW(table_of<management::updates::update_package_info_t>());
    EXPECT_NO_THROW(table_of<management::updates::update_util_info_t>());
    EXPECT_NO_THROW(table_of<management::updates::engine_info_t>());
    EXPECT_NO_THROW(table_of<management::updates::task_info_t>());
    EXPECT_NO_THROW(table_of<management::updates::update_settings_t>());
    EXPECT_NO_THROW(table_of<management::updates::details::internal_initial_package_id_t>());
    EXPECT_NO_THROW(table_of<management::updates::schedule_item_t>());
}

}  // namespace
