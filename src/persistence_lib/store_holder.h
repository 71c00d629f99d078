// The process-wide holders of the update service's model and store, and the once-per-process
// initializer that fills them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "persistence_lib/model.h"
#include "persistence_lib/sqlite_storage.h"

namespace ulvo::details {

// Atomic replacement: the old object is released after the new one is in place; an empty
// pointer releases it. Any thread may store and load.
void store_db_model(std::shared_ptr<persistence::db_model> model);
std::shared_ptr<persistence::db_model> load_db_model();
void store_storage(std::shared_ptr<persistence::sqlite_storage> storage);
std::shared_ptr<persistence::sqlite_storage> load_storage();

// A new store over the UTF-8 path; `model` must outlive it.
std::shared_ptr<persistence::sqlite_storage> make_storage(const std::string& path, const persistence::db_model& model);

// Runs `initializer` at most once per process. A call from inside the initializer on the same
// thread returns at once; other threads wait until it ends. An exception reaches the caller and
// leaves the initializer to be tried again by the next call.
void execute_once(const std::function<void()>& initializer);

}  // namespace ulvo::details
