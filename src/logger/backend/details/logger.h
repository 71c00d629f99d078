// The working logger instance (the fallback stands in before it exists). Tests build it directly;
// the process's one is made by cpplogger::initialize.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "logger/backend/details/file_logger.h"
#include "logger/backend/logger_instance.h"

namespace cpplogger::details {

class config_watcher;

class Logger final : public logger_interface {
public:
    static constexpr std::chrono::milliseconds default_watch_period{3000};

    explicit Logger(std::chrono::milliseconds watch_period = default_watch_period);
    // Destroys the file logger, then stops and joins the watcher.
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void initialize(const std::wstring& configs_dir, const std::wstring& config_name, const std::wstring& logs_dir,
                    const std::wstring& log_name, bool watch_config,
                    const std::function<void(bool)>& developer_log_switched) override;
    void stop_watching() override;
    void reload_settings() override;
    logger_settings get_settings() const override;
    std::wstring get_config_file_path() const override;
    std::wstring get_logs_path() const override;
    std::wstring get_log_name() const override;
    bool get_initialize_flag() const override;
    void write(const message& m) override;

    // From now on every change of this instance's settings reaches the front end and the
    // process-wide history (called once it is the process's instance).
    void publish_settings();

private:
    void watch();

    const std::chrono::milliseconds watch_period_;
    mutable std::shared_mutex lock_;
    logger_settings settings_;
    std::wstring config_file_path_;
    std::wstring configs_dir_;
    std::wstring config_name_;
    std::uint64_t config_write_time_ = 0;
    std::function<void(bool)> developer_log_switched_;
    bool watch_config_ = false;
    bool publishing_ = false;
    std::unique_ptr<config_watcher> watcher_;
    std::shared_ptr<file_logger> file_logger_;
};

// Makes the settings the ones the front end and the process-wide history go by.
void publish_settings_to_front_end(const logger_settings& settings) noexcept;

}  // namespace cpplogger::details
