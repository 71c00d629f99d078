#include "persistence_lib/store_holder.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "logger/cpplogger.h"

namespace ulvo::details {

namespace {

std::atomic<std::shared_ptr<persistence::db_model>> current_model;
std::atomic<std::shared_ptr<persistence::sqlite_storage>> current_storage;

std::atomic<bool> initialized{false};
std::recursive_mutex once_section;
int once_entries = 0;  // under once_section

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

void execute_once(const std::function<void()>& initializer) {
    if (initialized.load()) return;
    std::exception_ptr failure;
    {
        const std::lock_guard<std::recursive_mutex> lock(once_section);
        ++once_entries;
        if (!initialized.load() && once_entries == 1) {
            try {
                initializer();
                initialized.store(true);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        --once_entries;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvo::details
