// What the worker manager's tests share: a temporary installation with the fake worker (mode
// 0755, signed by the test PKI's publisher) and a message catalogue, a registry file naming it and
// trusting that publisher, a runtime directory for the task's named stop event, a temporary
// directory that must stay empty, and the destination directories the worker writes into.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/product_registry_settings.h"
#include "platform/control_groups.h"
#include "common/sync_helpers.h"
#include "diag_core/string_conversion.h"
#include "support/process_survey.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater_lib/fetchwright_manager.h"

namespace manager_test {

class manager_fixture : public testing::Test {
protected:
    void SetUp() override {
        // The worker's own log directory lies inside the log directory, as the installation makes it.
        for (const char* name : {"install", "run", "tmp", "dest", "utils", "logs", "logs/fetchwright", "configs"}) {
            std::filesystem::create_directory(dir / name);
        }
        std::filesystem::copy_file(ULVO_FAKE_FETCHWRIGHT, worker_path());
        ::chmod(worker_path().c_str(), 0755);
        test_support::sign_file(worker_path(), test_support::test_pki::get().publisher);
        publisher_settings = test_support::write_publisher_settings(dir.path());
        test_support::write_bytes(catalogue_path(), "<messages/>\n");
        ::setenv("ULVO_REGISTRY", (dir / "registry.reg").c_str(), 1);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        ::setenv("ULVO_TEST_RUNTIME_DIR", (dir / "run").c_str(), 1);
        const std::wstring runtime = dir.wide("run");
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
        write_registry();
        stop_event = sync_helpers::create_random_name_event(stop_event_name, nullptr);
        caller_stop = sync_helpers::create_basic_manual_reset_event();
    }

    void TearDown() override {
        // What a failed run's worker left (it works in the installation directory) ends here too.
        test_support::end_processes_in(dir / "install");
        stop_event.reset();
        sync_helpers::set_runtime_directory_provider(nullptr);
        for (const char* name : {"ULVO_REGISTRY", "TMPDIR", "ULVO_TEST_RUNTIME_DIR"}) ::unsetenv(name);
    }

    std::string worker_path() const { return dir / "install/fetchwright"; }
    std::string catalogue_path() const { return dir / "install/messages.xml"; }

    // The product key of the client form (no key provider is set in these tests); `extra` lines are
    // added under it. Unless they name another, the worker account is this process's own, so the
    // tests run as root and as any other user alike.
    void write_registry(const std::string& extra = "") const {
        const passwd* self = ::getpwuid(::geteuid());
        const std::string account = extra.find("\"WorkerAccount\"") == std::string::npos && self != nullptr
                                        ? "\"WorkerAccount\"=\"" + std::string(self->pw_name) + "\"\n"
                                        : "";
        test_support::write_bytes(dir / "registry.reg",
                                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n"
                                  "\"InstallDir\"=\"" + (dir / "install") + "\"\n"
                                  "\"TextResources\"=\"messages.xml\"\n"
                                  "\"LogsDir\"=\"" + (dir / "logs") + "\"\n"
                                  "\"ConfigsDir\"=\"" + (dir / "configs") + "\"\n"
                                  "\"updates_public_key\"=hex:02,ff,10\n" + publisher_settings + account + extra);
    }

    // A run into the destination directories with the worker's settings of the registry, as the
    // update task hands them over; `alias` tells the fake worker what to do.
    updater::fetchwright_request request(const std::wstring& alias) const {
        return {.installation_directory = dir.wide("install"),
                .source = source,
                .destination_directory = dir.wide("dest"),
                .destination_directory_for_utils = dir.wide("utils"),
                .previous_updates_release_date = L"2016-01-01T00:00:00Z",
                .stop_event_name = stop_event_name,
                .copy_info_txt = true,
                .update_task_alias = alias,
                .configs_directory = product_registry_settings::get_configs_dir(),
                .logs_directory = product_registry_settings::get_logs_dir(),
                .updates_public_key = product_registry_settings::get_updates_public_key()};
    }

    // The run in a control group of its own where this process's groups give one, as the service
    // starts it.
    std::unique_ptr<updater::fetchwright_manager_interface> start(const std::wstring& alias) {
        return start(alias, {});
    }

    // The same run guarded or bounded as the test says.
    std::unique_ptr<updater::fetchwright_manager_interface> start(const std::wstring& alias,
                                                                  updater::fetchwright_manager_options options) {
        if (!options.run_groups) options.run_groups = own_groups();
        return std::make_unique<updater::fetchwright_manager>(request(alias), std::move(options));
    }

    // The control groups of this test process, made once over the group it sits in, as the service
    // makes its own at its start.
    static std::shared_ptr<const platform::control_groups> own_groups() {
        static const std::shared_ptr<const platform::control_groups> groups =
            platform::control_groups::of_this_process("");
        return groups;
    }

    // What the fake worker recorded, or "" when it never ran.
    std::string seen() const { return test_support::read_bytes(dir / "dest/seen"); }

    // One line of the record, without its key.
    std::string seen_value(const std::string& key) const {
        const std::string record = seen();
        const std::size_t at = record.find(key + " ");
        if (at == std::string::npos || (at != 0 && record[at - 1] != '\n')) return "<absent>";
        const std::size_t start = at + key.size() + 1;
        return record.substr(start, record.find('\n', start) - start);
    }

    test_support::temp_dir dir;
    std::string publisher_settings;  // the registry lines that trust the test PKI's publisher
    updater::update_source_parameters source;
    std::wstring stop_event_name;
    handle_holder stop_event;
    handle_holder caller_stop;
};

}  // namespace manager_test
