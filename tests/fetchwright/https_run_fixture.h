// The real worker over an HTTPS source, started as the manager starts it: the scripted fault server
// or nginx serves the information files and a signed package of 2 MiB under update/0, and the
// worker trusts the test CA through TrustedCaFile. A run sets the stop event itself, reads the
// exit status, both output streams and the worker's logs; a worker still running when a test
// ends is killed by its pid.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process_management.h"
#include "common/product_registry_settings.h"
#include "directory_run_fixture.h"
#include "support/random_bytes.h"
#include "support/scoped_environment.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "updater_lib/https_test_servers.h"

namespace worker_test {

class https_run : public directory_run {
protected:
    static constexpr std::size_t package_data_size = std::size_t{2} << 20;

    void SetUp() override {
        directory_run::SetUp();
        updater_test::make_shared_test_pki(ULVO_TEST_PKI_DIR);
        std::filesystem::create_directories(dir / "www/update");
        std::filesystem::rename(dir / "source", dir / "www/update/0");
        test_support::write_bytes(package_source_path(),
                                  package_bytes(0, false, test_support::random_bytes(package_data_size, 41)));
        std::string registry = test_support::read_bytes(dir / "registry.reg");
        const std::string client_key = "Client\\Wardline]\n";
        registry.insert(registry.find(client_key) + client_key.size(),
                        "\"TrustedCaFile\"=\"" + std::string(ULVO_TEST_PKI_DIR) + "/ca.pem\"\n");
        // A client-mode run verifies with the client key's built-in key.
        const std::string builtin = "\"BuiltinPublicKey\"=hex:02,aa";
        registry.replace(registry.find(builtin), builtin.size(),
                         "\"BuiltinPublicKey\"=" + registry_hex(test_support::second_test_key.compressed));
        test_support::write_bytes(dir / "registry.reg", registry);
        // The test CA is trusted through TrustedCaFile alone: the default locations, which the
        // worker inherits, hold nothing (which also spares each session a parse of the system's
        // whole bundle). No proxy comes from the environment unless a test sets one.
        test_support::write_bytes(dir / "no_default_cas.pem", "");
        std::filesystem::create_directory(dir / "no_default_cas");
        environment.set("SSL_CERT_FILE", dir / "no_default_cas.pem");
        environment.set("SSL_CERT_DIR", dir / "no_default_cas");
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy"}) environment.set(name, std::nullopt);
    }

    std::string www() const { return dir / "www"; }
    std::string package_source_path() const { return dir / (std::string("www/update/0/") + package_name); }
    std::string package() const { return test_support::read_bytes(package_source_path()); }
    std::string placed_package() const { return test_support::read_bytes(dir / (std::string("dest/") + package_name)); }
    static std::string package_request_path() { return std::string("/update/0/") + package_name; }

    // An HTTPS source at 127.0.0.1:`port`, 16 KiB blocks, no pause.
    static updater::update_source_parameters https_source(std::uint16_t port) {
        updater::update_source_parameters source;
        source.update_source = updater::update_source_type::https;
        source.https.host_domain_name = L"127.0.0.1";
        source.https.service_port = port;
        source.https.block_size = 16384;
        source.https.file_download_timeout_sec = 60;
        source.https.time_between_retries_sec = 0;
        source.https.max_retry_count = 3;
        return source;
    }

    // A worker launched by the manager's launch function, killed by its pid unless it has ended.
    class running_worker {
    public:
        explicit running_worker(handle_holder process) : process_(std::move(process)) {}
        ~running_worker() {
            if (process_.is_valid() && process_management::is_running(process_)) {
                process_management::terminate_process(process_);
                sync_helpers::wait(process_.get(), sync_helpers::infinite);
            }
        }
        running_worker(running_worker&&) = default;
        const handle_holder& process() const { return process_; }
        pid_t pid() const { return static_cast<pid_t>(process_management::get_process_id(process_)); }
        // The exit code once the worker ended within `limit`, else nullopt.
        std::optional<int> wait(std::chrono::milliseconds limit) const {
            if (!sync_helpers::wait(process_.get(), static_cast<std::uint32_t>(limit.count()))) return std::nullopt;
            return process_management::get_process_exit_code(process_);
        }

    private:
        handle_holder process_;
    };

    // Starts a client-mode run over `source` with the settings of the registry, as the manager
    // would. With a file size limit, every file the worker writes ends there (the limit is this
    // process's own only while the worker starts, so the worker alone keeps it).
    running_worker start_worker(const updater::update_source_parameters& source,
                                std::optional<rlim_t> file_size_limit = std::nullopt,
                                const std::wstring& previous_release_date = L"2016-01-01T00:00:00Z") const {
        updater::fetchwright_request request;
        request.mode = updater::update_mode::client;
        request.installation_directory = dir.wide("install");
        request.source = source;
        request.destination_directory = dir.wide("dest");
        request.previous_updates_release_date = previous_release_date;
        request.stop_event_name = stop_event_name;
        request.update_task_alias = L"https source";
        request.configs_directory = product_registry_settings::get_configs_dir();
        request.logs_directory = product_registry_settings::get_logs_dir();
        request.updates_public_key = product_registry_settings::get_updates_public_key();
        const handle_holder output(::open((dir / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const handle_holder error(::open((dir / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        rlimit own{};
        ::getrlimit(RLIMIT_FSIZE, &own);
        if (file_size_limit) {
            const rlimit lowered{*file_size_limit, own.rlim_max};
            if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
        }
        try {
            running_worker worker(
                updater::details::launch_fetchwright(request, certificate::check_program_file, nullptr, output, error));
            ::setrlimit(RLIMIT_FSIZE, &own);
            return worker;
        } catch (...) {
            ::setrlimit(RLIMIT_FSIZE, &own);
            throw;
        }
    }

    // The run once the worker ended (a generous bound, so a hang fails the test).
    worker_run finish(const running_worker& worker) const {
        const std::optional<int> code = worker.wait(std::chrono::seconds(60));
        if (!code) ADD_FAILURE() << "the worker did not end within 60 s";
        return {code.value_or(-100), test_support::read_bytes(dir / "stdout"), test_support::read_bytes(dir / "stderr")};
    }

    worker_run launch(const updater::update_source_parameters& source) const { return finish(start_worker(source)); }

    // Starts the worker, sets the stop event once `ready` holds and `delay` passed, and returns the
    // run; `after_cancel` is how long the worker went on after the event was set.
    worker_run cancel_when(const updater::update_source_parameters& source, const std::function<bool()>& ready,
                           std::chrono::milliseconds delay, std::chrono::steady_clock::duration& after_cancel) const {
        const running_worker worker = start_worker(source);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready() && std::chrono::steady_clock::now() < give_up && !worker.wait(std::chrono::milliseconds(10))) {
        }
        std::this_thread::sleep_for(delay);
        const auto canceled_at = std::chrono::steady_clock::now();
        sync_helpers::set_event(stop_event);
        worker_run result = finish(worker);
        after_cancel = std::chrono::steady_clock::now() - canceled_at;
        return result;
    }

    // Every line of every file in the log directory and the worker's own inside it.
    std::string all_worker_logs() const {
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "logs")) {
            if (entry.is_regular_file()) text += test_support::read_bytes(entry.path());
        }
        return text;
    }

    void empty_destination() const {
        std::filesystem::remove_all(dir / "dest");
        std::filesystem::create_directory(dir / "dest");
    }

    test_support::scoped_environment environment;
};

}  // namespace worker_test
