// A service process for the rollback kill test: over the installation that ULVO_REGISTRY names,
// with its database and runtime directory in <directory>, it queues a rollback to <target> and,
// when the rollback reaches <step>, writes "<directory>/paused" and waits there to be killed. For
// the step "switched back" the rollback is first made to fail at "index page", so that it is
// undoing itself when it stops. The step "replacing <name>" stops inside the replace of the file
// <name>, once its temporary file is written and before the rename. The step "package rows
// removed" keeps one package and removes the others instead of queuing a rollback, and stops once
// the first removal has committed its rows (the target is not used).
//
//   rollback_child <directory> <step> <target package id>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/fs_utils.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "localization/message_catalogue.h"
#include "service_fixture.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: rollback_child <directory> <step> <target package id>\n";
        return 2;
    }
    try {
        const std::string directory = argv[1];
        const std::wstring step = string_conversion::utf8_to_wide(argv[2]);
        const std::int64_t target = std::stoll(argv[3]);
        const std::wstring runtime = string_conversion::utf8_to_wide(directory + "/run");
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
        localization::set_catalogue_path_provider([] { return std::string(ULVO_MESSAGE_CATALOGUE); });

        const auto model = test_support::service_model();
        const std::string paused = directory + "/paused";
        const auto stop = [&paused] {
            test_support::write_bytes(paused, "");
            for (;;) ::pause();
        };
        // Armed once the service is built: its start-up runs no step of the task under test.
        std::atomic<bool> armed{false};
        management::updates::details::update_service_config config;
        config.context.storage = ulvo::details::make_storage(directory + "/ulvo_config.sqlite3", *model);
        config.context.on_step = [&](const std::wstring& reached) {
            if (!armed.load()) return;
            if (step == L"switched back" && reached == L"index page") throw std::runtime_error("injected fault");
            if (reached == step) stop();
        };
        management::updates::details::update_service_impl service(service_test::present_dependencies(), config);
        armed.store(true);
        const std::wstring replacing = L"replacing ";
        if (step.starts_with(replacing)) {
            const std::wstring name = L"/" + step.substr(replacing.size());
            fs_utils::details::set_replace_file_fault_hook([name, stop](const std::wstring& path) {
                if (path.ends_with(name)) stop();
                return 0;
            });
        }
        if (step == L"package rows removed") {
            management::updates::update_settings_t settings = service.get_update_settings();
            management::updates::field::number_of_updates_to_keep(settings) = 1;
            service.set_update_settings(settings);
            service.remove_old_update_packages();
        } else {
            service.start_update_version_change_task(target);
        }
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::cerr << "the rollback never reached its step\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
    }
    return 1;
}
