// The process's logger instance: initialized once per process from its XML settings file, it owns
// the developer log's file and, in the service, a thread that reloads the settings when the file
// changes. Before cpplogger::initialize a fallback instance with the default settings stands in
// (developer log off: messages reach only the histories).
//
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "logger/backend/logger_settings.h"
#include "logger/message.h"

namespace cpplogger {
namespace details {

class logger_interface {
public:
    virtual ~logger_interface() = default;
    virtual void initialize(const std::wstring& configs_dir, const std::wstring& config_name,
                            const std::wstring& logs_dir, const std::wstring& log_name, bool watch_config,
                            const std::function<void(bool)>& developer_log_switched) = 0;
    virtual void stop_watching() = 0;
    virtual void reload_settings() = 0;
    virtual logger_settings get_settings() const = 0;
    virtual std::wstring get_config_file_path() const = 0;
    virtual std::wstring get_logs_path() const = 0;
    virtual std::wstring get_log_name() const = 0;
    virtual bool get_initialize_flag() const = 0;
    virtual void write(const message& m) = 0;
};

}  // namespace details

// Makes and installs the process's logger: settings from configs_dir joined with config_name, the
// log file log_name ".log" in logs_dir, a settings watcher when watch_config (the callback hears
// every switch of use_developer_log). True when this call installed it; false when a logger was
// installed already (nothing changes; callers then clear the histories). Failures throw and
// install nothing; the call may be repeated.
bool initialize(const std::wstring& configs_dir, const std::wstring& config_name, const std::wstring& logs_dir,
                const std::wstring& log_name, bool watch_config,
                const std::function<void(bool)>& developer_log_switched);

// The current instance; installs the fallback first when there is none.
std::shared_ptr<details::logger_interface> get_instance();
details::logger_settings get_settings();
std::wstring get_logs_directory();
std::wstring get_log_name();
// Hands the message to the current instance (written when its level is at least the configured one).
void write_message(const message& m);

}  // namespace cpplogger
