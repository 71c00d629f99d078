// A worker manager that runs no process: it places the files a test gives it in the destination
// directories it was handed and reports them, as the worker does, or ends as the test says.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "support/temp_dir.h"
#include "updater_lib/fetchwright_manager.h"

namespace service_test {

struct fake_run {
    updater::fetchwright_completion completion = updater::fetchwright_completion::update_ready;
    std::string release_date = "2021-07-04T10:00:00Z";
    std::string version = "1.0.1";
    std::string package_name = "bases.pkg";
    std::string package_bytes;
    std::string utility_name;  // none when empty
    std::string utility_bytes = "utility";
    std::optional<std::string> info2;  // placed as "info2.txt" when set
    std::optional<std::string> info;   // placed as "info.txt" when set
    // What line 2 and line 3 say, in place of the placed files' paths.
    std::optional<std::wstring> reported_package;
    std::optional<std::wstring> reported_utility;
    bool wait_for_cancel = false;  // ends canceled once the stop handle is set
    int worker_error = 0;          // thrown by wait_for_completion as the worker's own error
    std::function<void(const std::string& package_directory)> before_report;
};

// What the service handed to the factory.
struct fake_call {
    std::wstring installation_directory;
    updater::update_source_parameters source;
    std::wstring package_directory;
    std::wstring utils_directory;
    std::wstring previous_release_date;
    std::wstring stop_event_name;
    bool copy_info_txt = false;
};

class fake_manager final : public updater::fetchwright_manager_interface {
public:
    fake_manager(fake_run run, fake_call call) : run_(std::move(run)), call_(std::move(call)) {}

    void cancel() override {}

    updater::fetchwright_completion wait_for_completion(const handle_holder& stop_handle) override {
        if (run_.wait_for_cancel) {
            return sync_helpers::wait(stop_handle.get(), 20000) ? updater::fetchwright_completion::canceled
                                                                 : updater::fetchwright_completion::failed;
        }
        if (run_.worker_error != 0) {
            throw common::application_exception(common::make_application_error_code(run_.worker_error));
        }
        if (run_.completion != updater::fetchwright_completion::update_ready) {
            if (run_.before_report) run_.before_report(test_support::temp_dir::path_of(call_.package_directory));
            return run_.completion;
        }
        const std::string packages = test_support::temp_dir::path_of(call_.package_directory);
        const std::string utils = test_support::temp_dir::path_of(call_.utils_directory);
        test_support::write_bytes(packages + "/" + run_.package_name, run_.package_bytes);
        std::wstring utility;
        if (!run_.utility_name.empty()) {
            test_support::write_bytes(utils + "/" + run_.utility_name, run_.utility_bytes);
            utility = call_.utils_directory + L"/" + wide(run_.utility_name);
        }
        if (run_.info2) test_support::write_bytes(packages + "/info2.txt", *run_.info2);
        if (run_.info) test_support::write_bytes(packages + "/info.txt", *run_.info);
        if (run_.before_report) run_.before_report(packages);
        result_ = {.release_date = wide(run_.release_date),
                   .package_path =
                       run_.reported_package.value_or(call_.package_directory + L"/" + wide(run_.package_name)),
                   .utility_path = run_.reported_utility.value_or(utility),
                   .version = wide(run_.version)};
        return updater::fetchwright_completion::update_ready;
    }

    updater::fetchwright_state get_state() override { return updater::fetchwright_state::completed; }
    updater::fetchwright_result get_update_information() override { return result_; }

    static std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

private:
    fake_run run_;
    fake_call call_;
    updater::fetchwright_result result_;
};

// A factory that hands out fake managers for the runs queued in it and records each call.
class fake_factory {
public:
    void push(fake_run run) {
        std::lock_guard lock(mutex_);
        runs_.push_back(std::move(run));
    }
    std::vector<fake_call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    updater::fetchwright_manager_factory factory() {
        return [this](const updater::fetchwright_request& request)
                   -> std::unique_ptr<updater::fetchwright_manager_interface> {
            std::lock_guard lock(mutex_);
            fake_call call{request.installation_directory,         request.source,
                           request.destination_directory,          request.destination_directory_for_utils,
                           request.previous_updates_release_date, request.stop_event_name,
                           request.copy_info_txt};
            calls_.push_back(call);
            fake_run run = runs_.empty() ? fake_run{} : runs_.front();
            if (!runs_.empty()) runs_.erase(runs_.begin());
            return std::make_unique<fake_manager>(std::move(run), std::move(call));
        };
    }

private:
    mutable std::mutex mutex_;
    std::vector<fake_run> runs_;
    std::vector<fake_call> calls_;
};

}  // namespace service_test
