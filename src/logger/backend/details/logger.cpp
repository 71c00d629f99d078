/*
 * Runs the working logger. initialize reads the settings file, keeping the defaults if the read
 * fails, archives stale logs, builds a new file_logger and, if asked, a watcher thread, then swaps
 * them in under lock_. The watcher thread polls the settings file's last-write time every
 * watch_period_ and calls reload_settings when it changes. reload_settings swaps in the new
 * settings and reports a developer-log switch through the stored callback. write copies the
 * settings and the file logger under a shared lock and passes on messages at or above the
 * configured level. Callbacks and the destruction of replaced objects run outside the lock.
 */
#include "logger/backend/details/logger.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "diag_core/string_conversion.h"
#include "logger/backend/archiving.h"
#include "logger/debug_output.h"
#include "logger/backend/file_queries.h"
#include "platform/crash_signals.h"
#include "platform/files.h"

namespace cpplogger::details {

// The settings watcher thread and its stop signal. Stopping and destroying it joins the thread.
class config_watcher {
public:
    template <class F>
    explicit config_watcher(F&& body) : thread_(std::forward<F>(body)) {}
    // stop comes before join, so a body blocked in wait_for_stop wakes at once instead of sitting
    // out its period.
    ~config_watcher() {
        stop();
        if (thread_.joinable()) thread_.join();
    }
    config_watcher(const config_watcher&) = delete;
    config_watcher& operator=(const config_watcher&) = delete;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            // Setting the flag under the mutex keeps a waiter from checking it and going to sleep
            // between the set and the notify.
            stopped_ = true;
        }
        wake_.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // True when stopped within the period, false when it passed.
    bool wait_for_stop(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, period, [this] { return stopped_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;  // last: starts after the signal exists
};

namespace {

// The settings file may be a link; a directory in its place is no file.
bool names_a_file(const std::wstring& path) {
    platform::file_status status;
    // A failed status query counts as no file, so watch skips that round and tries again next
    // period.
    return platform::query_status(string_conversion::wide_to_utf8(path), status, true) &&
           status.kind != platform::object_kind::directory;
}

void report_read_failure(const std::exception& e) {
    debug_output::write(L"Could not read logger settings. Error: " + string_conversion::utf8_to_wide_lenient(e.what()) +
                        L"\n");
}

}  // namespace

Logger::Logger(std::chrono::milliseconds watch_period) : watch_period_(watch_period) {}

// The objects are moved out under the lock and destroyed after it is released. The watcher's
// thread takes lock_ in watch, so joining it while lock_ is held could deadlock.
Logger::~Logger() {
    std::shared_ptr<file_logger> files;
    std::unique_ptr<config_watcher> watcher;
    {
        std::unique_lock lock(lock_);
        files = std::move(file_logger_);
        watcher = std::move(watcher_);
    }
    files.reset();
    watcher.reset();
}

void Logger::initialize(const std::wstring& configs_dir, const std::wstring& config_name, const std::wstring& logs_dir,
                        const std::wstring& log_name, bool watch_config,
                        const std::function<void(bool)>& developer_log_switched) {
    const std::wstring path = concatenate_paths(configs_dir, config_name);
    logger_settings settings = default_logger_settings;
    std::uint64_t write_time = 0;
    // If the read fails, write_time stays 0, so the watcher sees the real time of any existing
    // file as a change and reloads.
    try {
        settings = read_logger_settings(path);
        write_time = get_file_last_write_time(path);
    } catch (const std::exception& e) {
        report_read_failure(e);
    }
    if (settings.differs_from_default()) check_settings_values(settings, path);
    archiving::archive_stale_logs(logs_dir, log_name, settings.max_file_size);

    // The watcher is declared before the promise: if anything below throws, the promise is broken
    // first (the thread then ends on its own) and only then is the thread joined.
    std::unique_ptr<config_watcher> watcher;
    std::promise<Logger*> ready;
    if (watch_config) {
        // The thread waits on the future until initialize has swapped everything in, so watch
        // never runs before watcher_ and config_file_path_ are set.
        watcher = std::make_unique<config_watcher>([this, future = ready.get_future()]() mutable {
            platform::install_alternate_stack();  // so a crash on this thread is still reported
            Logger* self = nullptr;
            try {
                self = future.get();
            } catch (const std::future_error&) {
                // A broken promise means initialize threw after starting the thread, so the thread
                // ends without watching.
                return;
            }
            try {
                self->watch();
            } catch (const std::exception& e) {
                debug_output::write(string_conversion::utf8_to_wide_lenient(e.what()) + L"\n");
            } catch (...) {
                debug_output::write(std::string_view("An unknown exception was caught.\n"));
            }
        });
    }
    auto files = std::make_shared<file_logger>(logs_dir, log_name);

    std::unique_ptr<config_watcher> previous_watcher;
    std::shared_ptr<file_logger> previous_files;
    bool developer_log = false;
    std::function<void(bool)> callback;
    {
        std::unique_lock lock(lock_);
        // std::exchange puts the new objects in and hands back the old ones, which are destroyed
        // below, after the lock is released.
        previous_watcher = std::exchange(watcher_, std::move(watcher));
        previous_files = std::exchange(file_logger_, std::move(files));
        configs_dir_ = configs_dir;
        config_name_ = config_name;
        watch_config_ = watch_config;
        settings_ = settings;
        config_file_path_ = path;
        config_write_time_ = write_time;
        developer_log_switched_ = developer_log_switched;
        callback = developer_log_switched;
        developer_log = settings.use_developer_log;
        // Once publish_settings has run, a later initialize also pushes its settings to the front
        // end.
        if (publishing_) publish_settings_to_front_end(settings_);
    }
    previous_files.reset();
    previous_watcher.reset();
    // The callback runs outside the lock, so it may call back into this logger. At initialization
    // it only ever receives true.
    if (callback && developer_log) callback(true);
    // This is set last, so the thread starts watching only after the swap and the callback.
    ready.set_value(this);
}

void Logger::watch() {
    config_watcher* watcher = nullptr;
    {
        std::shared_lock lock(lock_);
        watcher = watcher_.get();
    }
    // The watch returns at once if no watcher is installed or the watcher has already been
    // stopped.
    if (watcher == nullptr || watcher->stopped()) return;
    for (;;) {
        std::uint64_t known_time = 0;
        std::wstring path;
        {
            std::shared_lock lock(lock_);
            known_time = config_write_time_;
            path = config_file_path_;
        }
        if (!path.empty() && names_a_file(path)) {
            try {
                const std::uint64_t time = get_file_last_write_time(path);
                // Any change of the time, earlier or later, triggers a reload; for example, a
                // known time of 0 and a file time of 5 gives a reload.
                if (time != known_time) {
                    reload_settings();
                    std::unique_lock lock(lock_);
                    // The time is recorded even when reload_settings returned early on a read
                    // failure or on unchanged settings, so the same file version is not read again
                    // every period.
                    config_write_time_ = time;
                }
            } catch (const std::exception& e) {
                debug_output::write(string_conversion::utf8_to_wide_lenient(e.what()) + L"\n");
            }
        }
        // The thread sleeps at most watch_period_ (3000 ms by default) and returns as soon as
        // stop() is called.
        if (watcher->wait_for_stop(watch_period_)) return;
    }
}

// This only signals the thread; the join happens when the watcher is destroyed.
void Logger::stop_watching() {
    std::shared_lock lock(lock_);
    if (watcher_) watcher_->stop();
}

void Logger::reload_settings() {
    logger_settings current;
    std::wstring path;
    {
        std::shared_lock lock(lock_);
        current = settings_;
        path = config_file_path_;
    }
    logger_settings fresh;
    try {
        fresh = read_logger_settings(path);
    } catch (const std::exception& e) {
        report_read_failure(e);
        return;
    }
    if (fresh == current) {
        debug_output::write(
            std::wstring_view(L"Settings read from configuration file does not differ from the current settings.\n"));
        return;
    }
    if (fresh.differs_from_default()) check_settings_values(fresh, path);
    bool switched = false;
    std::function<void(bool)> callback;
    {
        std::unique_lock lock(lock_);
        // The comparison is against settings_ under the exclusive lock, not the earlier copy, so a
        // change made in between is counted.
        switched = fresh.use_developer_log != settings_.use_developer_log;
        settings_ = fresh;
        callback = developer_log_switched_;
        if (publishing_) publish_settings_to_front_end(settings_);
    }
    if (switched && callback) callback(fresh.use_developer_log);
}

logger_settings Logger::get_settings() const {
    std::shared_lock lock(lock_);
    return settings_;
}

std::wstring Logger::get_config_file_path() const {
    std::shared_lock lock(lock_);
    return config_file_path_;
}

std::wstring Logger::get_logs_path() const {
    std::shared_lock lock(lock_);
    return file_logger_ ? file_logger_->logs_dir() : std::wstring();
}

std::wstring Logger::get_log_name() const {
    std::shared_lock lock(lock_);
    return file_logger_ ? file_logger_->log_name() : std::wstring();
}

bool Logger::get_initialize_flag() const {
    std::shared_lock lock(lock_);
    return watch_config_;
}

void Logger::write(const message& m) {
    logger_settings settings;
    std::shared_ptr<file_logger> files;
    {
        std::shared_lock lock(lock_);
        settings = settings_;
        files = file_logger_;
    }
    // Levels compare as unsigned numbers. Before initialize, files is null and nothing is written.
    if (files && static_cast<std::uint32_t>(m.level) >= static_cast<std::uint32_t>(settings.level)) {
        // The settings copy goes along with the message, so the file logger uses the values that
        // were current at the call.
        files->push(m, settings);
    }
}

void Logger::publish_settings() {
    std::unique_lock lock(lock_);
    // The flag is set and the settings are published under the same exclusive lock, so no reload
    // can slip in between and leave the front end with older settings.
    publishing_ = true;
    publish_settings_to_front_end(settings_);
}

}  // namespace cpplogger::details
