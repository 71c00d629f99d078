// What the update service is built over, made by its host and given to each part of the service:
// the storage, a clock, the step hook, the claimer of directories, the bound of waiting tasks and
// the lock a task body holds;
// and the settings of the installation, read through a snapshot that a task takes when it starts.
//
// A snapshot reads each value once, on its first use, and then keeps it: a registry change takes
// effect at the next task (or the next call that takes a snapshot), never halfway through one. A
// value that cannot be read fails the step that needs it, as a direct read would. One snapshot is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace persistence {
class sqlite_storage;
}

namespace management::updates::details {

class settings_snapshot {
public:
    // ConfigsDir: where the staging directories and the lists of the start-up recovery live.
    const std::wstring& configs_dir();
    // BasesDir: the served tree.
    const std::wstring& bases_dir();
    // InstallDir: where the worker is installed.
    const std::wstring& install_dir();
    // IndexPath: the clients' index page.
    const std::wstring& index_path();
    // WebGroup: the group the served directories are given.
    const std::wstring& web_group();
    // The largest package or utility the service copies, in bytes.
    std::uint64_t max_package_size();
    // LogsDir: the worker writes its logs in its own subdirectory.
    const std::wstring& logs_dir();
    // updates_public_key: the key the worker verifies packages with.
    const std::vector<std::uint8_t>& updates_public_key();

private:
    std::optional<std::wstring> configs_dir_, bases_dir_, install_dir_, index_path_, web_group_, logs_dir_;
    std::optional<std::uint64_t> max_package_size_;
    std::optional<std::vector<std::uint8_t>> updates_public_key_;
};

// Where the scheduler keeps how far the schedule has been served (OnTimeUpdateLastStartTime).
std::time_t read_last_scheduled_start();
void write_last_scheduled_start(std::time_t value);

using step_hook = std::function<void(const std::wstring& step)>;

struct service_context {
    std::shared_ptr<persistence::sqlite_storage> storage;
    // The time of task rows and of their pruning.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    // Called with the name of each step of an update run as it is reached ("fetched", "list
    // written", "copied", "renamed", "committed", "information files", "index page", "notified")
    // and of a rollback ("checked", "switched", "information files", "index page", "notified", and
    // "switched back" while a failed rollback is undone; "package rows removed" once a package
    // removal has committed, before its files go); what it throws fails the task at that step (in
    // "switched back" it is logged as a failed compensation). Empty in the shipped service.
    step_hook on_step;
    // Claims a directory (its setting for texts, its path) for this instance before an update makes
    // or writes anything in it, so that no second instance publishes there too; throws the refusal.
    // Empty where no instance claims (a program that is no service): nothing is claimed.
    std::function<void(const std::wstring& setting, const std::wstring& path)> claim_directory;
    // Tasks waiting to start at most.
    std::size_t max_queued_tasks = 256;
    // Held while a task body runs; a test may hold it to stand for a running task.
    std::shared_ptr<std::mutex> run_mutex = std::make_shared<std::mutex>();

    // The settings as they are now.
    settings_snapshot take_settings_snapshot() const { return {}; }
    void claim(const std::wstring& setting, const std::wstring& path) const {
        if (claim_directory) claim_directory(setting, path);
    }
    void reach_step(const wchar_t* step) const {
        if (on_step) on_step(step);
    }
    std::int64_t now_seconds() const {
        return static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(clock()));
    }
};

}  // namespace management::updates::details
