/*
 * Declares the update tables as table_definition values built from small column helpers, and
 * assembles them into database models. The current model is version 2 and holds nine tables.
 * Versions 0 and 1 hold eight tables and lack update_utils_list. The version 0 packages table has
 * no package_version_string, and the current declaration appends that column.
 * register_older_db_model attaches an older model to the current one under a version number.
 */
#include "persistence_lib/update_tables.h"

#include "logger/cpplogger.h"

namespace ulvo::details {

namespace {

using persistence::column_definition;
using persistence::table_definition;

// The four trailing members start empty; reference and tuple_column fill in the ones they need
// after construction.
column_definition column(std::string name, persistence::column_type type, persistence::column_kind kind) {
    return column_definition{std::move(name), std::move(type), kind, {}, {}, {}, {}};
}

column_definition integer(std::string name, persistence::column_kind kind = persistence::plain) {
    return column(std::move(name), persistence::integer_column_type(), kind);
}

column_definition text(std::string name, persistence::column_kind kind = persistence::plain) {
    return column(std::move(name), persistence::text_column_type(), kind);
}

column_definition enumeration(std::string name) {
    return column(std::move(name), persistence::enum_column_type(), persistence::plain);
}

// Each table built with id() keys on an integer primary key named "id"; update_utils_list instead
// makes its "id" a reference.
column_definition id() { return integer("id", persistence::primary_key); }

// The column is always created as an integer, so a caller that references a text key must replace
// the type afterwards, as the schedule table does.
column_definition reference(std::string name, std::string table, std::string referenced_column,
                            persistence::column_kind kind = persistence::reference) {
    column_definition result = integer(std::move(name), kind);
    result.referenced_table = std::move(table);
    result.referenced_column = std::move(referenced_column);
    return result;
}

// A tuple column gets no single type of its own; its element types come from
// make_tuple_element_types for Tuple.
template <class Tuple>
column_definition tuple_column(std::string name) {
    column_definition result = column(std::move(name), {}, persistence::tuple);
    result.element_types = persistence::make_tuple_element_types<Tuple>();
    return result;
}

}  // namespace

table_definition declare_update_packages_list_table_v0() {
    return {"update_packages_list",
            {id(), text("update_version_string"), text("package_file_path"), integer("package_registration_time"),
             enumeration("package_status")}};
}

// The new column goes at the end, so every version 0 column keeps its position; it is declared
// not_null_with_default.
table_definition declare_update_packages_list_table() {
    table_definition table = declare_update_packages_list_table_v0();
    table.columns.push_back(text("package_version_string", persistence::not_null_with_default));
    return table;
}

table_definition declare_update_utils_list_table() {
    // Here "id" is both the row's key and a cascade_reference to update_packages_list.id.
    return {"update_utils_list",
            {reference("id", "update_packages_list", "id", persistence::cascade_reference), text("util_file_path"),
             integer("tag")}};
}

table_definition declare_update_packages_engine_info_table() {
    return {"update_packages_engine_info",
            {id(), reference("package_id", "update_packages_list", "id"), integer("license_expiration_date"),
             integer("engine_date"), text("engine_version")}};
}

// The alias is unique, and update_management_task_schedule references it by that text value.
table_definition declare_update_management_source_table() {
    return {"update_management_source",
            {id(), enumeration("update_source"),
             tuple_column<management::updates::https_downloader_parameters_t>("https_downloader_parameters"),
             tuple_column<management::updates::filesystem_downloader_parameters_t>(
                 "filesystem_downloader_parameters"),
             text("alias", persistence::unique), integer("predefined")}};
}

table_definition declare_update_management_task_info_table() {
    return {"update_management_task_info",
            {id(), enumeration("task_state"), integer("task_start_time"), integer("task_finish_time"),
             enumeration("task_type")}};
}

table_definition declare_update_management_settings_table() {
    return {"update_management_settings",
            {id(), integer("number_of_updates_to_keep"), integer("max_task_info_storage_time_days"),
             enumeration("auto_update_state")}};
}

table_definition declare_update_initial_package_id_table() {
    return {"update_initial_package_id", {id(), reference("initial_update_id", "update_packages_list", "id")}};
}

table_definition declare_update_current_package_id_table() {
    return {"update_current_package_id", {id(), reference("current_update_id", "update_packages_list", "id")}};
}

table_definition declare_update_management_task_schedule_table() {
    // reference() yields an integer column, but update_management_source.alias is text, so the
    // type is overwritten on the next line to match it.
    column_definition source_alias = reference("source_parameters_alias", "update_management_source", "alias");
    source_alias.type = persistence::text_column_type();
    return {"update_management_task_schedule",
            {id(), text("cron_string"), text("schedule_alias", persistence::unique), std::move(source_alias),
             integer("predefined")}};
}

namespace {

// Models 0 and 1 hold the same eight tables; the upgrade from 0 to 1 only changed the version.
std::vector<persistence::table_declaration> older_declarations() {
    // This is the current model's order with update_utils_list left out and the version 0 packages
    // table in first place.
    return {declare_update_packages_list_table_v0,       declare_update_packages_engine_info_table,
            declare_update_management_task_info_table,   declare_update_management_source_table,
            declare_update_management_settings_table,    declare_update_initial_package_id_table,
            declare_update_current_package_id_table,     declare_update_management_task_schedule_table};
}

}  // namespace

std::shared_ptr<persistence::db_model_impl> make_current_db_model() {
    ULVO_TRACE_SCOPE("ulvo::details::make_current_db_model");
    // Nine tables, with update_utils_list placed right after the packages table it references;
    // unlike the older models, this one is returned as a shared_ptr.
    return std::make_shared<persistence::db_model_impl>(
        2, std::vector<persistence::table_declaration>{
               declare_update_packages_list_table, declare_update_utils_list_table,
               declare_update_packages_engine_info_table, declare_update_management_task_info_table,
               declare_update_management_source_table, declare_update_management_settings_table,
               declare_update_initial_package_id_table, declare_update_current_package_id_table,
               declare_update_management_task_schedule_table});
}

// Versions 0 and 1 differ only in the number passed here.
std::unique_ptr<persistence::db_model> make_db_model_v0() {
    ULVO_TRACE_SCOPE("ulvo::details::make_db_model_v0");
    return std::make_unique<persistence::db_model_impl>(0, older_declarations());
}

std::unique_ptr<persistence::db_model> make_db_model_v1() {
    ULVO_TRACE_SCOPE("ulvo::details::make_db_model_v1");
    return std::make_unique<persistence::db_model_impl>(1, older_declarations());
}

// The current model takes ownership of older.
void register_older_db_model(persistence::db_model_impl& current, std::uint16_t version,
                             std::unique_ptr<persistence::db_model> older) {
    ULVO_TRACE_SCOPE("ulvo::details::register_older_db_model");
    current.register_older_model(version, std::move(older));
}

}  // namespace ulvo::details
