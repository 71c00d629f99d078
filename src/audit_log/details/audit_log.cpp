#include "audit_log/audit_log.h"

#include <atomic>
#include <iomanip>
#include <utility>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "audit_log/audit_arguments.h"
#include "audit_log/details/logging_strategy.h"
#include "common/background_task_runner.h"
#include "diag_core/on_exit.h"
#include "logger/cpplogger.h"

namespace audit_log {
namespace details {
namespace {

constexpr const char* default_event_library = "libDoDuvOri.so";
constexpr unsigned critical_error_message_id = 0xC1000093;

using strategy_list = std::vector<std::shared_ptr<logging_strategy>>;
using strategies_ptr = std::shared_ptr<const strategy_list>;
using processor_ptr = std::shared_ptr<logging_items_processor_interface>;

// The process's audit state. Never destroyed, so an item or a caller that outlives main finds it.
// The flag, the sinks and the queue change together under the exclusive lock and are read under
// the shared one. Each initialization makes its own sinks and queue, and an item is written with
// the sinks of the initialization it was queued under, so the sinks are only ever called from the
// writer thread of their own queue, also while an old queue drains beside a new one.
struct audit_state {
    std::shared_mutex lock;
    bool initialized = false;  // guarded by lock
    strategies_ptr strategies;  // guarded by lock
    processor_ptr processor;    // guarded by lock
    std::mutex library_name_mutex;
    std::string library_name = default_event_library;
};

audit_state& state() {
    static audit_state* const instance = new audit_state;
    return *instance;
}

std::string event_library_name() {
    audit_state& s = state();
    std::lock_guard guard(s.library_name_mutex);
    return s.library_name;
}

class async_items_processor final : public logging_items_processor_interface {
public:
    async_items_processor() { ULVO_TRACE_SCOPE("audit_log::details::async_items_processor::async_items_processor"); }

    ~async_items_processor() override {
        ULVO_TRACE_SCOPE("audit_log::details::async_items_processor::~async_items_processor");
        runner_.wait_for_completion();
        runner_.stop();
    }

    void process_item(work_item item) override {
        ULVO_TRACE_SCOPE("audit_log::details::async_items_processor::process_item");
        // A sink that stalls must not make callers fill the memory: past the bound, items are
        // only counted.
        if (unfinished_.fetch_add(1) >= max_queued_audit_items) {
            unfinished_.fetch_sub(1);
            dropped_.fetch_add(1);
            return;
        }
        runner_.enqueue_task([this, item = std::move(item)] {
            const common::on_exit finished([this] { item_finished(); });
            item();
        });
    }

private:
    // On the writer thread; the last item of a full queue reports what was dropped meanwhile.
    void item_finished() {
        if (unfinished_.fetch_sub(1) != 1) return;
        const std::uint64_t dropped = dropped_.exchange(0);
        if (dropped == 0) return;
        try {
            ULVO_LOG(warn) << L"The audit queue was full: " << dropped << L" items were dropped.";
        } catch (...) {
            // A log line that cannot be written must not end the writer.
        }
    }

    std::atomic<std::size_t> unfinished_{0};  // queued or being written
    std::atomic<std::uint64_t> dropped_{0};
    common::background_task_runner runner_;  // last: its thread stops before the counters go
};

strategy_list populate_strategies(const std::wstring& source_name, unsent_events unsent) {
    ULVO_TRACE_SCOPE("audit_log::details::populate_strategies");
    const std::string library_name = event_library_name();
    strategy_list strategies;
    const std::function<std::shared_ptr<logging_strategy>()> factories[] = {
        [&] { return std::make_shared<normal_logging_strategy>(source_name, library_name); },
        [&] { return std::make_shared<degraded_logging_strategy>(source_name); },
        [unsent] {
            return std::make_shared<last_hope_logging_strategy>(unsent == unsent_events::developer_log_and_standard_error);
        },
    };
    for (const auto& factory : factories) {
        try {
            strategies.push_back(factory());
        } catch (const std::runtime_error& e) {
            ULVO_LOG(debug) << L"An error occurred during populating logging strategies: " << e.what();
        }
    }
    return strategies;
}

// Runs one item on the writer thread: the first sink that takes it ends the chain.
template <class Operation>
void run_item(const strategy_list& strategies, const Operation& operation) {
    ULVO_TRACE_SCOPE("audit_log::details::run_item");
    if (strategies.empty()) {
        ULVO_LOG(debug) << L"The logging strategies are not initialized.";
        return;
    }
    for (const auto& strategy : strategies) {
        try {
            operation(*strategy);
            return;
        } catch (const std::runtime_error& e) {
            ULVO_LOG(debug) << L"An error occurred during executing logging strategy: " << e.what();
        }
    }
}

// The current queue, and its sinks into `strategies` when given; null (logged) when the audit log
// is not initialized.
processor_ptr current_queue(strategies_ptr* strategies) {
    audit_state& s = state();
    std::shared_lock guard(s.lock);
    if (!s.initialized) {
        ULVO_LOG(debug) << L"Audit log is not initialized.";
        return nullptr;
    }
    if (strategies != nullptr) *strategies = s.strategies;
    return s.processor;
}

// Queues `operation` for the sinks of the current initialization. The operation goes into the
// work item as it is, so queueing makes one closure, not two.
template <class Operation>
void queue_operation(Operation&& operation) {
    ULVO_TRACE_SCOPE("audit_log::details::queue_operation");
    strategies_ptr strategies;
    if (processor_ptr processor = current_queue(&strategies)) {
        processor->process_item([strategies, operation = std::forward<Operation>(operation)] { run_item(*strategies, operation); });
    }
    // The last owner of an old queue (after an uninitialization) has drained it above, outside the lock.
}

void log_queued(const wchar_t* what, unsigned message_id, const std::vector<std::wstring>& params) {
    ULVO_LOG(trace) << what << L"0x" << std::uppercase << std::hex << std::setw(8) << std::setfill(L'0') << message_id
                    << L", params:";
    for (const std::wstring& param : params) ULVO_LOG(trace) << param;
}

}  // namespace

logging_items_processor_interface::~logging_items_processor_interface() = default;

std::unique_ptr<logging_items_processor_interface> make_items_processor() {
    ULVO_TRACE_SCOPE("audit_log::details::make_items_processor");
    return std::make_unique<async_items_processor>();
}

void push_item_to_logging_queue(work_item item) {
    ULVO_TRACE_SCOPE("audit_log::details::push_item_to_logging_queue");
    if (processor_ptr processor = current_queue(nullptr)) processor->process_item(std::move(item));
}

void write_event_message(unsigned message_id, bool audit_flag, const std::wstring& sid,
                         const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::write_event_message");
    log_queued(L"Write event message with id ", message_id, params);
    queue_operation([message_id, audit_flag, sid, params](logging_strategy& strategy) {
        strategy.write_event_message(message_id, audit_flag, sid, params);
    });
}

void raise_alert(unsigned message_id, int session_id, bool has_session_id, const std::wstring& sid,
                 const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::raise_alert");
    log_queued(L"Raising alert for message with id ", message_id, params);
    queue_operation([message_id, session_id, has_session_id, sid, params](logging_strategy& strategy) {
        strategy.raise_alert(message_id, session_id, has_session_id, sid, params);
    });
}

void set_event_library_name_for_tests(const std::string& name) {
    audit_state& s = state();
    std::lock_guard guard(s.library_name_mutex);
    s.library_name = name.empty() ? default_event_library : name;
}

}  // namespace details

void initialize_audit_logging(const std::wstring& source_name, unsent_events unsent) {
    ULVO_TRACE_SCOPE("audit_log::initialize_audit_logging");
    details::audit_state& s = details::state();
    std::unique_lock guard(s.lock);
    if (s.initialized) {
        ULVO_LOG(debug) << L"Audit logging has been initialized already.";
        return;
    }
    s.strategies = std::make_shared<const details::strategy_list>(details::populate_strategies(source_name, unsent));
    s.processor = details::make_items_processor();
    s.initialized = true;
}

void uninitialize_audit_logging() {
    ULVO_TRACE_SCOPE("audit_log::uninitialize_audit_logging");
    details::audit_state& s = details::state();
    details::strategies_ptr strategies;
    details::processor_ptr processor;
    {
        std::unique_lock guard(s.lock);
        if (!s.initialized) {
            ULVO_LOG(trace) << L"Audit logging is not initialized.";
            return;
        }
        s.initialized = false;
        strategies.swap(s.strategies);
        processor.swap(s.processor);
    }
    // New items are refused from now on; those already queued are written before this returns
    // (unless a caller still holds the queue: then that caller drains it).
    processor.reset();
    // The sinks are released under the lock, as they were built (or by the last item holding them).
    std::unique_lock guard(s.lock);
    strategies.reset();
}

std::wstring get_event_source_name() { return L"Basewellsvc"; }

void raise_critical_error(std::uint32_t session_id, const std::wstring& sid, const std::vector<std::wstring>& strings) {
    ULVO_TRACE_SCOPE("audit_log::raise_critical_error");
    details::raise_alert(details::critical_error_message_id, static_cast<int>(session_id), false, sid,
                         details::reposition_arguments(strings, details::critical_error_message_id));
}

void raise_critical_error(std::uint32_t session_id, const std::wstring& sid, const std::wstring& message) {
    raise_critical_error(session_id, sid, std::vector<std::wstring>{message});
}

}  // namespace audit_log
