#include "persistence_lib/sqlite_storage.h"

#include <sqlite3.h>

#include <stdexcept>

#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/details/file_ops.h"

namespace persistence {

namespace {

// Another connection holds the file, or the disk is full or failing: nothing says the database
// is damaged, and replacing it would lose every setting for a condition that passes.
bool leaves_file_alone(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || details::is_resource_code(code);
}

// The files SQLite keeps beside a database: the rollback journal, the write-ahead log and its
// shared index.
constexpr const char* companion_suffixes[] = {"-journal", "-wal", "-shm"};

// Moves the companions of <from> along with its database. A stale one at the target would be
// taken for the new file's own: its hot journal, or a log whose frames are written into it.
void move_companions(const std::string& from, const std::string& to) {
    for (const char* suffix : companion_suffixes) {
        const std::string source = from + suffix;
        const std::string target = to + suffix;
        if (details::file_exists(source)) {
            details::rename_file(source, target);
        } else if (details::file_exists(target)) {
            details::delete_file(target);
        }
    }
}

}  // namespace

sqlite_storage::sqlite_storage(const std::string& path, const db_model& model)
    : internals_(std::make_unique<details::storage_internals>(path)), model_(&model) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::sqlite_storage");
    try {
        internals_->prepare_db(model);
    } catch (const storage_exception& e) {
        if (leaves_file_alone(e.code())) {
            deinit_internals();
            throw;
        }
        ULVO_LOG(debug) << L"Initialize of DB was failed with error '" << e.what() << L"'.";
        try_del_db_and_init_again(path, e.what());
    } catch (...) {
        deinit_internals();
        throw;
    }
}

sqlite_storage::~sqlite_storage() {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::~sqlite_storage");
    deinit_internals();
}

void sqlite_storage::deinit_internals() {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::deinit_internals");
    std::unique_ptr<details::storage_internals> internals = std::move(internals_);
    internals.reset();
}

details::storage_internals& sqlite_storage::get_internals() const {
    if (!internals_) ULVO_THROW(std::logic_error("Storage internals object is not initialized."));
    return *internals_;
}

void sqlite_storage::execute_transaction(const std::function<void(sqlite_storage&)>& functor) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::execute_transaction");
    get_internals().run_in_transaction([this, &functor] { functor(*this); });
}

void sqlite_storage::after_commit(std::function<void()> action) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::after_commit");
    get_internals().add_after_commit_action(std::move(action));
}

void sqlite_storage::try_del_db_and_init_again(const std::string& path, const std::string& reason) {
    ULVO_TRACE_SCOPE("persistence::sqlite_storage::try_del_db_and_init_again");
    if (path.empty()) ULVO_THROW(std::invalid_argument("DB filename must not be empty."));
    deinit_internals();
    std::optional<replaced_database> replaced;
    if (details::file_exists(path)) {
        const std::string backup = path + ".backup";
        replaced = replaced_database{reason, backup};
        // Every source, schedule and setting is gone after this: worth a warning.
        ULVO_LOG(warn) << L"Initialize DB from file '" << path << L"' was failed. File of DB will be renamed to '"
                       << backup << L"'  and DB will be reinitialised again.";
        try {
            details::rename_file(path, backup);
            move_companions(path, backup);
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Rename file was failed. Error is: " << e.what() << L". File will be deleted.";
            if (details::file_exists(path)) {
                replaced->moved_to.clear();
                details::delete_file(path);
            }
            for (const char* suffix : companion_suffixes) details::delete_file(path + suffix);
        } catch (...) {
            ULVO_LOG(debug) << L"Rename DB file failed.";
            throw;
        }
    }
    auto internals = std::make_unique<details::storage_internals>(path);
    try {
        internals->prepare_db(*model_);
    } catch (...) {
        ULVO_LOG(debug) << L"Reinitializing was failed.";
        throw;
    }
    internals_ = std::move(internals);
    replaced_ = std::move(replaced);
    ULVO_LOG(debug) << L"Reinitializing successfully completed.";
}

namespace details {

// A missing row is the caller's to report (the client names the job or package it asked for), and
// any local user may ask for one: at DEBUG, so that no request pattern can push the log's earlier
// lines out of its files.
void throw_missing_object(const std::string& message) {
    ULVO_LOG(debug) << message;
    throw not_exist_value_exception(message);
}

void throw_not_found_after_check() { throw_missing_object("The object with specified id was not found."); }

}  // namespace details
}  // namespace persistence
