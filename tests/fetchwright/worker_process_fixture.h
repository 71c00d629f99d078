// A worker program started for real: through the worker manager (server mode), or directly with a
// parameter text on its standard input and files on its standard output and error, as the manager
// connects them. Over the manager's fixture, plus the worker's logger settings (developer log at
// TRACE) and the settings the run reads under both product keys.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_management.h"
#include "common/sync_helpers.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "updater_lib/manager_fixture.h"

namespace worker_test {

struct worker_run {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

class worker_process_fixture : public manager_test::manager_fixture {
protected:
    // The built-in key the run must see in each mode.
    static constexpr const char* client_builtin_key = "02aa";

    void SetUp() override {
        manager_fixture::SetUp();
        test_support::write_bytes(dir / "configs/fetchwright.xml",
                                  "<log_settings><developer_log use_developer_log=\"true\" level=\"TRACE\" "
                                  "max_backup_index=\"4\" max_file_size=\"1048576\"/>"
                                  "<history_log max_buffer_size=\"1048576\"/></log_settings>");
        write_worker_registry();
    }

    // Both product keys with the same directories; the client key also serves the manager, whose
    // worker runs as `worker_account` (default: this process's user).
    void write_worker_registry(const std::string& worker_account = "",
                               const std::string& updates_public_key = "hex:02,ff,10",
                               const std::string& server_builtin_key = "hex:03,bb") const {
        const passwd* self = ::getpwuid(::geteuid());
        const std::string account = worker_account.empty() && self != nullptr ? self->pw_name : worker_account;
        const std::string common = "\"InstallDir\"=\"" + (dir / "install") + "\"\n"
                                   "\"TextResources\"=\"messages.xml\"\n"
                                   "\"LogsDir\"=\"" + (dir / "logs") + "\"\n"
                                   "\"ConfigsDir\"=\"" + (dir / "configs") + "\"\n"
                                   "\"RuntimeDir\"=\"" + (dir / "run") + "\"\n"
                                   "\"updates_public_key\"=" + updates_public_key + "\n" + publisher_settings;
        test_support::write_bytes(dir / "registry.reg",
                                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n" +
                                      common + "\"WorkerAccount\"=\"" + account + "\"\n\"BuiltinPublicKey\"=hex:02,aa\n"
                                      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n" +
                                      common + "\"BuiltinPublicKey\"=" + server_builtin_key + "\n");
    }

    // Lets another account pass through the test directory, write its log and its files, and wait
    // on the stop event, as the installation lets the worker account.
    void open_to_worker_account() const {
        ::chmod(dir.path().c_str(), 0711);
        for (const char* writable : {"dest", "utils", "logs", "logs/fetchwright"}) {
            ::chmod((dir / writable).c_str(), 0777);
        }
        ::chmod((dir / "run").c_str(), 0711);
        ::chmod((dir / "run/events").c_str(), 0711);
        for (const auto& fifo : std::filesystem::directory_iterator(dir / "run/events")) {
            ::chmod(fifo.path().c_str(), 0666);
        }
    }

    // A client-mode record as the service would write it, over the fixture's directories.
    updater::fetchwright_parameters client_parameters(const std::wstring& alias) const {
        updater::fetchwright_parameters p;
        p.configs_path = dir.wide("configs");
        p.main_config_name = L"fetchwright.xml";
        p.logs_path = dir.wide("logs");
        p.update_mode = updater::update_mode::client;
        p.source.update_source = updater::update_source_type::directory;
        p.source.filesystem.source_directory = dir.wide("source");
        p.source.https.block_size = 1024;
        p.destination_directory = dir.wide("dest");
        p.stop_event_name = stop_event_name;
        p.update_task_alias = alias;
        p.public_key = {0x02, 0x01};
        return p;
    }

    // Runs the installed worker with `text` on its standard input, until it ends.
    worker_run run_with_input(const std::wstring& text) const {
        const handle_holder input = process_management::prepare_redirected_input_handle(text);
        const handle_holder output(::open((dir / "stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const handle_holder error(::open((dir / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const handle_holder process = process_management::start_process(
            dir.wide("install/fetchwright"), L"", dir.wide("install"), input.get(), output.get(), error.get());
        sync_helpers::wait(process.get(), sync_helpers::infinite);
        return {process_management::get_process_exit_code(process), test_support::read_bytes(dir / "stdout"),
                test_support::read_bytes(dir / "stderr")};
    }

    worker_run run(const updater::fetchwright_parameters& p) const {
        return run_with_input(updater::details::join_parameters(updater::serialize_fetchwright_parameters(p)).text);
    }

    std::string log_text() const { return test_support::read_bytes(dir / "logs/fetchwright.log"); }

    // The texts of the log file's lines at `level` ("FATAL"), without date, thread and indent.
    std::vector<std::string> log_lines_at(const std::string& level) const {
        std::vector<std::string> found;
        std::istringstream lines(log_text());
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find(" " + level + " ");
            if (at == std::string::npos) continue;
            const std::size_t text = line.find_first_not_of(' ', at + level.size() + 1);
            found.push_back(text == std::string::npos ? "" : line.substr(text));
        }
        return found;
    }
};

}  // namespace worker_test
