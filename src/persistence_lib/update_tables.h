// The tables of the update service's database: one declaration per table, the binding of each row
// record to its table, and the three model versions built from them.
#pragma once

#include <memory>

#include "common/updates_management_types.h"
#include "persistence_lib/model.h"
#include "persistence_lib/row_traits.h"

namespace ulvo::details {

// The current form (model 2, with package_version_string) and the form of models 0 and 1.
persistence::table_definition declare_update_packages_list_table();
persistence::table_definition declare_update_packages_list_table_v0();
persistence::table_definition declare_update_utils_list_table();
persistence::table_definition declare_update_packages_engine_info_table();
persistence::table_definition declare_update_management_source_table();
persistence::table_definition declare_update_management_task_info_table();
persistence::table_definition declare_update_management_settings_table();
persistence::table_definition declare_update_initial_package_id_table();
persistence::table_definition declare_update_current_package_id_table();
persistence::table_definition declare_update_management_task_schedule_table();

// Version 2 (nine tables) without its older models; version 0 and version 1 (eight tables each).
std::shared_ptr<persistence::db_model_impl> make_current_db_model();
// Older models come back as unique_ptr so that register_older_db_model can take them over, while
// the current model is shared.
std::unique_ptr<persistence::db_model> make_db_model_v0();
std::unique_ptr<persistence::db_model> make_db_model_v1();
// Takes ownership of `older` and attaches it to `current` under `version`; make_current_db_model
// leaves these older models for the caller to add.
void register_older_db_model(persistence::db_model_impl& current, std::uint16_t version,
                             std::unique_ptr<persistence::db_model> older);

}  // namespace ulvo::details

namespace persistence {

// Specializes persistence::table_traits for one row type so that its declare() returns the
// matching declaration from ulvo::details. The fully qualified name lets the expansion work inside
// namespace persistence, and each use supplies the closing semicolon.
#define ULVO_DETAIL_BIND_TABLE(row, declaration)                                 \
    template <>                                                                  \
    struct table_traits<row> {                                                   \
        static table_definition declare() { return ::ulvo::details::declaration(); } \
    }

// Package rows bind to the current model 2 form; the v0 declaration is bound to no row type here.
ULVO_DETAIL_BIND_TABLE(management::updates::update_package_info_t, declare_update_packages_list_table);
ULVO_DETAIL_BIND_TABLE(management::updates::update_util_info_t, declare_update_utils_list_table);
ULVO_DETAIL_BIND_TABLE(management::updates::engine_info_t, declare_update_packages_engine_info_table);
ULVO_DETAIL_BIND_TABLE(management::updates::task_info_t, declare_update_management_task_info_table);
ULVO_DETAIL_BIND_TABLE(management::updates::update_source_parameters_t, declare_update_management_source_table);
ULVO_DETAIL_BIND_TABLE(management::updates::update_settings_t, declare_update_management_settings_table);
ULVO_DETAIL_BIND_TABLE(management::updates::details::internal_initial_package_id_t,
                       declare_update_initial_package_id_table);
ULVO_DETAIL_BIND_TABLE(management::updates::details::internal_current_package_id_t,
                       declare_update_current_package_id_table);
ULVO_DETAIL_BIND_TABLE(management::updates::schedule_item_t, declare_update_management_task_schedule_table);

#undef ULVO_DETAIL_BIND_TABLE

// Ties the initial-package-id row's fields as references, id first and then initial_update_id. The
// non-const overload lets a reader assign through the tuple, and the const one exposes a stored
// row's values without copying them.
template <>
struct row_fields<management::updates::details::internal_initial_package_id_t> {
    static auto tie(management::updates::details::internal_initial_package_id_t& row) {
        return std::tie(row.id, row.initial_update_id);
    }
    static auto tie(const management::updates::details::internal_initial_package_id_t& row) {
        return std::tie(row.id, row.initial_update_id);
    }
};

// Does the same for the current-package-id row: id, then current_update_id, in that order for both
// the reading and the writing overloads.
template <>
struct row_fields<management::updates::details::internal_current_package_id_t> {
    static auto tie(management::updates::details::internal_current_package_id_t& row) {
        return std::tie(row.id, row.current_update_id);
    }
    static auto tie(const management::updates::details::internal_current_package_id_t& row) {
        return std::tie(row.id, row.current_update_id);
    }
};

}  // namespace persistence
