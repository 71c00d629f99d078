/*
 * Keeps one process-wide database model and one storage object behind paired store and load
 * functions. It also builds a storage from a path and a model, and routes initialization through a
 * single shared once-flag. A store replaces the held pointer, and a load hands back a shared
 * pointer to whatever is held at that moment.
 */
#include "persistence_lib/store_holder.h"

#include "common/critical_section.h"
#include "common/guarded_shared_ptr.h"
#include "logger/cpplogger.h"

namespace ulvo::details {

namespace {

common::guarded_shared_ptr<persistence::db_model> current_model;
common::guarded_shared_ptr<persistence::sqlite_storage> current_storage;

constinit sync_helpers::once_flag store_once;

}  // namespace

void store_db_model(std::shared_ptr<persistence::db_model> model) { current_model.store(std::move(model)); }

std::shared_ptr<persistence::db_model> load_db_model() { return current_model.load(); }

void store_storage(std::shared_ptr<persistence::sqlite_storage> storage) {
    current_storage.store(std::move(storage));
}

std::shared_ptr<persistence::sqlite_storage> load_storage() { return current_storage.load(); }

std::shared_ptr<persistence::sqlite_storage> make_storage(const std::string& path, const persistence::db_model& model) {
    ULVO_TRACE_SCOPE("ulvo::details::make_storage");
    return std::make_shared<persistence::sqlite_storage>(path, model);
}

// Every caller shares store_once, so initializers passed in by different callers compete for the
// same flag instead of each getting one of its own.
void execute_once(const std::function<void()>& initializer) { store_once.call(initializer); }

}  // namespace ulvo::details
