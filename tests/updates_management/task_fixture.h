// What the tests of update tasks share: a started service whose installation lies in the test's
// directory (registry values for the configuration, bases and runtime directories, the worker
// account as this process's own user), the cancel events under its runtime directory, and waits
// for a task to end.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync_helpers.h"
#include "service_fixture.h"

namespace service_test {

class task_fixture : public started_service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        for (const char* name : {"run", "configs", "install", "bases", "bases/0", "bases/0/utils"}) {
            std::filesystem::create_directories(dir / name);
        }
        add_registry_values(installation_values());
        const std::wstring runtime = dir.wide("run");
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
        open_storage();
        start(config());
    }

    void TearDown() override {
        started_service_fixture::TearDown();
        sync_helpers::set_runtime_directory_provider(nullptr);
    }

    std::string installation_values() const {
        const passwd* self = ::getpwuid(::geteuid());
        return "\"WorkerAccount\"=\"" + std::string(self != nullptr ? self->pw_name : "root") + "\"\n" +
               "\"RuntimeDir\"=\"" + (dir / "run") + "\"\n\"ConfigsDir\"=\"" + (dir / "configs") + "\"\n" +
               "\"LogsDir\"=\"" + (dir / "logs") + "\"\n" +
               "\"InstallDir\"=\"" + (dir / "install") + "\"\n\"BasesDir\"=\"" + (dir / "bases") + "\"\n" +
               "\"IndexPath\"=\"" + (dir / "index.html") + "\"\n";
    }

    // Adds lines under the product key (the last key of the file).
    void add_registry_values(const std::string& lines) const {
        std::ofstream(registry_path(), std::ios::app) << lines;
    }

    std::string events_directory() const { return dir / "run/events"; }

    // The task's state once it is final; fails the test after `limit`.
    management::updates::task_state_t wait_until_final(std::int64_t task_id,
                                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
        using management::updates::task_state_t;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const task_state_t state = service->get_task_state(task_id);
            if (state != task_state_t::queued && state != task_state_t::running) return state;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "task " << task_id << " did not end";
                return state;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

}  // namespace service_test
