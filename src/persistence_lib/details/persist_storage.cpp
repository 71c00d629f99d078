#include "persistence_lib/persist_storage.h"

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"
#include "persistence_lib/store_holder.h"
#include "persistence_lib/update_tables.h"

namespace ulvo {

namespace persist_storage {

std::shared_ptr<persistence::sqlite_storage> get_storage() {
    details::execute_once(details::do_init);
    return details::load_storage();
}

void stop_service() {
    ULVO_TRACE_SCOPE("ulvo::persist_storage::stop_service");
    details::store_db_model(nullptr);
    details::store_storage(nullptr);
}

}  // namespace persist_storage

namespace details {

std::wstring get_database_path() {
    return product_registry_settings::get_configs_dir() + L"/" + product_names::get_database_file_name();
}

void do_init() {
    ULVO_TRACE_SCOPE("ulvo::details::do_init");
    const std::wstring path = get_database_path();
    std::shared_ptr<persistence::db_model_impl> model = make_current_db_model();
    register_older_db_model(*model, 0, make_db_model_v0());
    register_older_db_model(*model, 1, make_db_model_v1());
    store_db_model(model);
    std::shared_ptr<persistence::sqlite_storage> opened = make_storage(string_conversion::wide_to_utf8(path), *model);
    // The store borrows its model; tying the model to the store's last owner keeps a copy of the
    // store that outlives stop_service from reading a released model.
    persistence::sqlite_storage* const raw = opened.get();
    store_storage(std::shared_ptr<persistence::sqlite_storage>(
        raw, [opened = std::move(opened), model = std::move(model)](persistence::sqlite_storage*) mutable {
            opened.reset();
            model.reset();
        }));
}

}  // namespace details
}  // namespace ulvo
