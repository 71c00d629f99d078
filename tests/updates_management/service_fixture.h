// What the update service's tests share: the audit log's test set-up (a registry file, the fake
// event library's record) with the audit log running, the shipped English catalogue, and a
// database of the service's model in the test's directory; a service started over it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audit_log/audit_fixture.h"
#include "audit_log/audit_log.h"
#include "localization/message_catalogue.h"
#include "persistence_lib/raw_sqlite.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/store_holder.h"
#include "updates_management/update_service_dependencies.h"
#include "updates_management/update_service_impl.h"

namespace service_test {

// Dependencies that do nothing, each present.
inline management::updates::details::update_service_dependencies present_dependencies() {
    management::updates::details::update_service_dependencies d;
    d.check_engine = [](std::int64_t) { return management::updates::scanner_info_t{}; };
    d.config_changed_notification = [] {};
    d.fetchwright_manager_factory = [](const updater::fetchwright_request&) {
        return std::unique_ptr<updater::fetchwright_manager_interface>();
    };
    d.is_package_in_use = [](std::int64_t) { return false; };
    d.update_finished_notification = [] {};
    d.set_iis_virtual_directory = [](const std::wstring&) {};
    return d;
}

class service_fixture : public audit_test::audit_fixture {
protected:
    void SetUp() override {
        audit_fixture::SetUp();
        localization::set_catalogue_path_provider([] { return std::string(ULVO_MESSAGE_CATALOGUE); });
        localization::details::reset_catalogue_for_tests();
        audit_log::details::set_event_library_name_for_tests(ULVO_FAKE_EVENT_LIBRARY);
        audit_log::initialize_audit_logging(L"Basewellsvc");
    }

    void TearDown() override {
        storage.reset();
        audit_fixture::TearDown();
        localization::set_catalogue_path_provider(nullptr);
        localization::details::reset_catalogue_for_tests();
    }

    virtual std::string database_path() const { return dir / "ulvo_config.sqlite3"; }

    // Opens (or reopens) the store over the test's database.
    std::shared_ptr<persistence::sqlite_storage> open_storage() {
        storage.reset();
        storage = ulvo::details::make_storage(database_path(), *model);
        return storage;
    }

    // The recorded calls once every queued event has been written.
    std::vector<std::string> written_calls() {
        audit_log::uninitialize_audit_logging();
        return calls();
    }

    static management::updates::details::update_service_dependencies present_dependencies() {
        return service_test::present_dependencies();
    }

    // The service's context over the test's store, with the seams below.
    management::updates::details::update_service_config config() const {
        management::updates::details::service_context context;
        context.storage = storage;
        context.clock = [this] { return clock ? clock() : std::chrono::system_clock::now(); };
        context.on_step = [this](const std::wstring& step) {
            if (step_hook) step_hook(step);
        };
        context.max_queued_tasks = max_queued_tasks;
        context.run_mutex = run_mutex;
        return {context, 1, {}};
    }

    std::shared_ptr<persistence::db_model_impl> model = test_support::service_model();
    std::shared_ptr<persistence::sqlite_storage> storage;
    // Seams of the services config() builds: the clock of task rows (set before any task runs),
    // the step hook (set while no task runs), the bound of waiting tasks (read when the service is
    // built) and the lock a task body holds, to stand for a running task.
    std::function<std::chrono::system_clock::time_point()> clock;
    management::updates::details::step_hook step_hook;
    std::size_t max_queued_tasks = 256;
    std::shared_ptr<std::mutex> run_mutex = std::make_shared<std::mutex>();
};

// A service started over the test's database, and the configuration changes it audits.
class started_service_fixture : public service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        open_storage();
        start(config());
    }
    void TearDown() override {
        service.reset();
        service_fixture::TearDown();
    }

    // Replaces the running service by one built with `with`.
    void start(const management::updates::details::update_service_config& with) {
        service.reset();
        service = std::make_unique<management::updates::details::update_service_impl>(present_dependencies(), with);
    }

    // The configuration-change events written so far (every queued event flushed).
    std::vector<std::string> config_changes() {
        std::vector<std::string> found;
        for (const std::string& call : written_calls()) {
            if (call.find("\t0x02020132\t") != std::string::npos) found.push_back(call);
        }
        return found;
    }

    std::unique_ptr<management::updates::details::update_service_impl> service;
};

}  // namespace service_test
