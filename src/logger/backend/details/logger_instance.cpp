#include "logger/backend/logger_instance.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "logger/backend/archiving.h"
#include "logger/backend_hooks.h"
#include "logger/debug_output.h"
#include "logger/backend/details/logger.h"
#include "logger/backend/file_queries.h"
#include "logger/backend/history_log.h"

namespace cpplogger {
namespace details {
namespace {

// The history's byte limit as the installed logger's settings give it; read for every message.
constinit std::atomic<std::uint64_t> published_max_buffer_size{default_logger_settings.max_buffer_size};

// Stands in before cpplogger::initialize: default settings, no files; a message handed to it
// explicitly goes to the debug output.
class fake_impl final : public logger_interface {
public:
    void initialize(const std::wstring& configs_dir, const std::wstring& config_name, const std::wstring& logs_dir,
                    const std::wstring& log_name, bool, const std::function<void(bool)>&) override {
        std::unique_lock lock(lock_);
        configs_dir_ = configs_dir;
        config_name_ = config_name;
        logs_dir_ = logs_dir;
        log_name_ = log_name;
    }
    void stop_watching() override {}
    void reload_settings() override {}
    logger_settings get_settings() const override { return default_logger_settings; }
    std::wstring get_config_file_path() const override {
        std::shared_lock lock(lock_);
        return concatenate_paths(configs_dir_, config_name_);
    }
    std::wstring get_logs_path() const override {
        std::shared_lock lock(lock_);
        return logs_dir_;
    }
    std::wstring get_log_name() const override {
        std::shared_lock lock(lock_);
        return log_name_;
    }
    bool get_initialize_flag() const override { return false; }
    void write(const message& m) override { debug_output::write(m.format(true, true) + L"\n"); }

private:
    mutable std::shared_mutex lock_;
    std::wstring configs_dir_;
    std::wstring config_name_;
    std::wstring logs_dir_;
    std::wstring log_name_;
};

// The process-wide holder. Constant-initialized, so it is usable before any static constructor
// runs; its destructor is the exit step.
struct instance_holder {
    std::shared_mutex init_lock;
    std::shared_mutex instance_lock;
    std::shared_ptr<logger_interface> logger;
    bool initialized = false;

    ~instance_holder() {
        // Statements of exit-time code (destructors of other static objects) leave no trace from
        // here on, so nothing reaches a logger that is going away.
        disable_writing_for_exit();
        std::shared_ptr<logger_interface> released;
        {
            std::unique_lock lock(instance_lock);
            released = std::move(logger);
        }
    }
};

constinit instance_holder holder;

bool thread_alive(std::uint32_t thread_id) noexcept {
    return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(thread_id), 0) == 0 || errno != ESRCH;
}

message_history& process_history() {
    // Deliberately leaked: statements of static destructors may still reach it.
    static message_history* const history = new message_history(message_history::environment{
        &published_max_buffer_size,
        [] {
            const auto instance = get_instance();
            return dump_destination{instance->get_logs_path(), instance->get_log_name(), instance->get_settings()};
        },
        [](const dump_destination& d) {
            archiving::archive_stale_logs(d.logs_dir, d.log_name, d.settings.max_file_size);
        },
        &now_100ns,
        &thread_alive,
    });
    return *history;
}

void to_history(message&& m) { process_history().push(std::move(m)); }

void ascii_to_history(const message_stamp& stamp, std::string_view text) { process_history().push_ascii(stamp, text); }

void trace_to_history(const message_stamp& stamp, const trace_parts& parts) {
    process_history().push_trace(stamp, parts);
}

void to_developer_log(const message& m) { write_message(m); }

// Runs before every ordinary static constructor, so the first statement of any of them already
// reaches the history.
[[gnu::constructor(101)]] void install_back_ends() {
    set_history_hook(&to_history, &ascii_to_history, &trace_to_history);
    set_developer_log_hook(&to_developer_log);
}

}  // namespace

void publish_settings_to_front_end(const logger_settings& settings) noexcept {
    published_max_buffer_size.store(settings.max_buffer_size, std::memory_order_relaxed);
    set_developer_log_enabled(settings.use_developer_log);
}

}  // namespace details

namespace history_log {
void push(message&& m) { details::process_history().push(std::move(m)); }
void clear() { details::process_history().clear(); }
}  // namespace history_log

bool initialize(const std::wstring& configs_dir, const std::wstring& config_name, const std::wstring& logs_dir,
                const std::wstring& log_name, bool watch_config,
                const std::function<void(bool)>& developer_log_switched) {
    using details::holder;
    std::unique_lock init(holder.init_lock);
    if (holder.initialized) return false;
    auto logger = std::make_shared<details::Logger>();
    logger->initialize(configs_dir, config_name, logs_dir, log_name, watch_config, developer_log_switched);
    std::shared_ptr<details::logger_interface> previous;
    {
        std::unique_lock lock(holder.instance_lock);
        previous = std::exchange(holder.logger, logger);
    }
    holder.initialized = true;
    logger->publish_settings();
    previous.reset();
    return true;
}

std::shared_ptr<details::logger_interface> get_instance() {
    using details::holder;
    {
        std::shared_lock lock(holder.instance_lock);
        if (holder.logger) return holder.logger;
    }
    std::unique_lock lock(holder.instance_lock);
    if (!holder.logger) holder.logger = std::make_shared<details::fake_impl>();
    return holder.logger;
}

details::logger_settings get_settings() { return get_instance()->get_settings(); }
std::wstring get_logs_directory() { return get_instance()->get_logs_path(); }
std::wstring get_log_name() { return get_instance()->get_log_name(); }
void write_message(const message& m) { get_instance()->write(m); }

}  // namespace cpplogger

// Referenced from the link line of every program that links the back ends, so this file (and the
// installation above) is never left out of a static link.
extern "C" void ulvo_logger_back_ends_linked() {}
