// The update service's database: one store per process over "<ConfigsDir>/ulvo_config.sqlite3",
// opened on first use with the current model (version 2) and its two older versions, and released
// at the end of the service.
//
// get_storage may be called from any thread; the first call opens the database while later ones
// wait, and every caller gets the one shared store. A store handed out stays usable (with its
// model) until its last copy is released, also after stop_service.
#pragma once

#include <memory>
#include <string>

#include "persistence_lib/sqlite_storage.h"

namespace ulvo::persist_storage {

// The process's store, opened on the first call (do_init). A failure to open reaches the caller
// and leaves the next call to try again. Empty after stop_service.
std::shared_ptr<persistence::sqlite_storage> get_storage();

// Drops the process's references to the model and the store; the database closes when the last
// copy of the store goes.
void stop_service();

}  // namespace ulvo::persist_storage

namespace ulvo::details {

// Opens the database and fills the process-wide model and store.
void do_init();

// ConfigsDir (read from the registry now, no fallback) joined with the database's file name.
std::wstring get_database_path();

}  // namespace ulvo::details
