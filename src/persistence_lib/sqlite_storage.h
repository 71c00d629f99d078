// The object store of one SQLite database file.
//
// Constructing a store opens (or creates) the file, switches foreign keys on and brings the
// schema in line with the current model: an empty database gets every table, an older version is
// upgraded, the current version is verified. A file that cannot be used (not a database, corrupt,
// or with tables missing) is moved aside to "<path>.backup" (with its journal) and a fresh
// database takes its place. A file written by a newer version, or one that another process holds
// locked, is left untouched and the store is not created.
//
// One store is shared by every thread of the service; see storage_internals for the locking.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "persistence_lib/details/storage_internals.h"
#include "persistence_lib/model.h"
#include "persistence_lib/storage_exception.h"

namespace persistence {

class sqlite_storage {
public:
    // `model` is borrowed and must outlive the store.
    sqlite_storage(const std::string& path, const db_model& model);
    ~sqlite_storage();
    sqlite_storage(const sqlite_storage&) = delete;
    sqlite_storage& operator=(const sqlite_storage&) = delete;

    // Runs `functor` with this store in one transaction; the store's write operations called from
    // it nest inside. Whatever it throws reaches the caller after the rollback.
    void execute_transaction(const std::function<void(sqlite_storage&)>& functor);

    // std::logic_error "Storage internals object is not initialized." once closed.
    details::storage_internals& get_internals() const;

    void deinit_internals();

private:
    void try_del_db_and_init_again(const std::string& path);

    std::unique_ptr<details::storage_internals> internals_;
    const db_model* model_;
};

}  // namespace persistence
