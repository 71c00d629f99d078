#include "updater_lib/fetchwright_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "audit_log/audit_log.h"
#include "common/process_management.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/process.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "updater_lib/details/fetchwright_output.h"
#include "updater_lib/details/fetchwright_state_machine.h"

using common::app_error;

namespace updater {
namespace {

constexpr std::chrono::seconds cancel_grace{3};
constexpr std::uint32_t cancel_poll_ms = 50;

// One of the worker's output streams: the read end of its pipe and what came through it so far.
// At most one byte more than the limit is kept, which is enough to refuse the run.
struct output_stream {
    handle_holder pipe;  // invalid once the stream ended or passed its limit
    std::string bytes;
    std::size_t limit = 0;

    bool within_limit() const noexcept { return bytes.size() <= limit; }
};

// The write end goes to the worker; the manager keeps the read end.
handle_holder make_output_pipe(output_stream& stream, std::size_t limit) {
    platform::unique_fd read_end;
    platform::unique_fd write_end;
    if (!platform::make_output_pipe(read_end, write_end)) {
        ULVO_THROW(win32::exception("CreatePipe"), L"for redirected output");
    }
    stream.pipe = handle_holder(read_end.release());
    stream.limit = limit;
    return handle_holder(write_end.release());
}

// Takes what the stream's pipe holds now. False once the stream passed its limit.
bool collect(output_stream& stream) {
    if (stream.pipe.is_valid() && platform::read_available(stream.pipe.fd(), stream.bytes, stream.limit + 1) !=
                                      platform::pipe_read_result::open) {
        stream.pipe.reset();
    }
    if (!stream.within_limit()) stream.pipe.reset();
    return stream.within_limit();
}

// The worker's own error as it raised it; a code without a text of ours keeps the bare code. A
// failed download's stack of errors, drawn over several lines for the worker's report, is told in
// one line, as the event that carries it shows text.
common::application_exception worker_exception(const details::worker_error& error) {
    const std::error_code code = common::make_application_error_code(error.code);
    if (!error.message.empty()) {
        return common::application_exception(
            code, error.code == static_cast<int>(app_error::file_download_failed)
                      ? details::download_failure_in_one_line(error.message)
                      : error.message);
    }
    try {
        return common::application_exception(code);
    } catch (const std::exception&) {
        return common::application_exception(code, common::no_text_lookup);
    }
}

}  // namespace

std::chrono::milliseconds worker_run_limit(const update_source_parameters& source) {
    const std::chrono::milliseconds floor = default_worker_run_limit_floor;
    if (source.update_source != update_source_type::https) return floor;
    // Each file's download has its own deadline, retries included, and may be followed by one
    // pause; a run fetches at most the two information files, the package and the utility.
    const std::chrono::seconds per_file{std::chrono::seconds(source.https.file_download_timeout_sec) +
                                        std::chrono::seconds(source.https.time_between_retries_sec)};
    return std::max<std::chrono::milliseconds>(floor, worker_files_per_run * per_file);
}

std::wstring fetchwright_state_to_wstring(fetchwright_state state) {
    switch (state) {
        case fetchwright_state::starting: return L"starting";
        case fetchwright_state::running: return L"running";
        case fetchwright_state::completed: return L"completed";
        case fetchwright_state::canceled: return L"canceled";
        case fetchwright_state::failed: return L"failed";
    }
    common::throw_application_error(app_error::invalid_worker_state, static_cast<std::uint32_t>(state));
}

namespace details {

fetchwright_state fetchwright_state_machine::get() const {
    const auto held = lock();
    return state_;
}

void fetchwright_state_machine::update_state(fetchwright_state next) {
    const auto held = lock();
    if (next == state_) return;
    ULVO_LOG(trace) << L"Switching fetchwright state from " << fetchwright_state_to_wstring(state_) << L" to "
                    << fetchwright_state_to_wstring(next);
    bool allowed = false;
    switch (next) {
        case fetchwright_state::starting: break;
        case fetchwright_state::running: allowed = state_ == fetchwright_state::starting; break;
        case fetchwright_state::completed:
        case fetchwright_state::canceled: allowed = state_ == fetchwright_state::running; break;
        case fetchwright_state::failed:
            allowed = state_ == fetchwright_state::starting || state_ == fetchwright_state::running;
            break;
    }
    if (!allowed) common::throw_application_error(app_error::invalid_state_transition);
    state_ = next;
}

}  // namespace details

class fetchwright_manager::impl {
public:
    impl(fetchwright_request request, const fetchwright_manager_options& options)
        : request_(std::move(request)),
          stop_event_(sync_helpers::open_event_object(request_.stop_event_name)),
          run_limit_(options.run_limit.value_or(worker_run_limit(request_.source))) {
        {
            // The write ends live only until the worker has its copies, so a pipe ends with the
            // worker and whatever it left running.
            const handle_holder output = make_output_pipe(output_, details::max_update_information_size);
            const handle_holder error = make_output_pipe(error_, details::max_error_output_size);
            process_ = details::launch_fetchwright(request_, options.check_worker_file, options.run_groups.get(),
                                                   output, error);
        }
        started_ = std::chrono::steady_clock::now();
        pid_ = process_management::get_process_id(process_);
        ULVO_LOG(info) << L"Fetchwright started, PID: " << pid_;
        state_.update_state(fetchwright_state::running);
    }

    ~impl() {
        try {
            cancel();
        } catch (const std::exception& e) {
            ULVO_LOG(error) << L"Can't cancel fetchwright: " << e.what();
            audit_critical_error(string_conversion::utf8_to_wide_lenient(e.what()));
        }
        end_worker_tree();
        error_.pipe.reset();
        output_.pipe.reset();
        process_.reset();
        stop_event_.reset();
    }

    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    fetchwright_state get_state() { return state_.get(); }

    fetchwright_result get_update_information() {
        const auto lock = state_.lock();
        if (state_.get() != fetchwright_state::completed) {
            common::throw_application_error(app_error::update_information_not_available, L"State: ",
                                            fetchwright_state_to_wstring(state_.get()));
        }
        return result_;
    }

    fetchwright_completion wait_for_completion(const handle_holder& stop_handle) {
        const auto deadline = started_ + run_limit_;
        for (;;) {
            handle_t handles[4] = {process_.get(), stop_handle.get()};
            output_stream* streams[4] = {};
            std::uint32_t count = 2;
            for (output_stream* stream : {&output_, &error_}) {
                if (!stream->pipe.is_valid()) continue;
                streams[count] = stream;
                handles[count++] = stream->pipe.get();
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto timeout = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(left.count(), 0, std::int64_t{sync_helpers::infinite} - 1));
            const auto [signalled, index] = sync_helpers::wait_any(handles, count, timeout);
            if (!signalled) return end_overdue_run();
            if (index == 0) {
                ULVO_LOG(info) << L"Fetchwright exited, PID: " << pid_;
                // The task's run is over: nothing the worker started may stay. What it wrote is
                // all in the pipes now; a descendant that kept a pipe open is gone with the group.
                end_worker_tree();
                if (stop_requested(stop_handle)) return fetchwright_completion::canceled;
                const bool within_limits = collect(output_) && collect(error_);
                if (!within_limits) return refuse_output();
                return handle_exit_code();
            }
            if (index == 1) {
                ULVO_LOG(info) << L"Stop was requested.";
                cancel();
                // A worker that ended just before the stop is not waited for again: the run is over.
                const auto lock = state_.lock();
                if (state_.get() == fetchwright_state::running) state_.update_state(fetchwright_state::canceled);
                return fetchwright_completion::canceled;
            }
            if (index < count && !collect(*streams[index])) return refuse_output();
            if (index >= count) common::throw_application_error(app_error::unexpected_wait_result);
        }
    }

    void cancel() {
        if (!process_management::is_running(process_)) {
            end_worker_tree();
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + cancel_grace;
        ULVO_LOG(debug) << L"Stopping fetchwright with PID: " << pid_;
        {
            // A run that ended meanwhile keeps its outcome; a running one ends canceled. The state
            // changes before the worker can see the signal, so no exit it makes after the signal
            // can claim the run.
            const auto lock = state_.lock();
            if (state_.get() == fetchwright_state::running) state_.update_state(fetchwright_state::canceled);
        }
        sync_helpers::set_event(stop_event_);
        do {
            ULVO_LOG(trace) << L"Waiting for fetchwright completion, PID: " << pid_;
            if (sync_helpers::wait(process_.get(), cancel_poll_ms)) {
                end_worker_tree();
                return;
            }
        } while (std::chrono::steady_clock::now() < deadline);

        ULVO_LOG(debug) << L"The fetchwright with PID " << pid_
                        << L" did not finish during specified time. Terminating the fetchwright's process.";
        try {
            process_management::terminate_process_group(process_);
        } catch (const std::system_error& e) {
            ULVO_LOG(debug) << L"TerminateProcess failed with error: " << std::hex << std::showbase
                            << e.code().value() << std::dec << L" for PID: " << pid_;
            return;
        }
        sync_helpers::wait(process_.get(), cancel_poll_ms);
        end_worker_tree();
    }

private:
    // Ends every process the run started, the worker included: its control group at once, or,
    // where the service could not make one, the worker's group and, once the worker has ended,
    // every process its tree left, one that left the group too; nothing else, whoever else runs
    // as the worker account. Tries for a bounded time: a tree that outlasts it is named in a WARN
    // and left to the worker's release, which tries once more. Never throws: it runs on every way
    // out of a run.
    void end_worker_tree() noexcept {
        if (tree_ended_) return;
        try {
            const bool worker_ended = !process_management::is_running(process_);
            if (!process_management::terminate_process_tree(process_, process_management::tree_end_bound)) {
                ULVO_LOG(warn) << L"The processes of the fetchwright run of task " << request_.update_task_alias
                               << L" (PID " << pid_ << L") did not all end within "
                               << std::chrono::duration_cast<std::chrono::seconds>(process_management::tree_end_bound)
                                      .count()
                               << L" s";
                tree_ended_ = true;
                return;
            }
            tree_ended_ = worker_ended;
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Can't end the fetchwright's processes, PID: " << pid_ << L". Error: " << e.what();
        }
    }

    // A stop asked for while the run was ending: the run is canceled, whatever the worker said.
    bool stop_requested(const handle_holder& stop_handle) {
        if (!sync_helpers::wait(stop_handle.get(), 0)) return false;
        ULVO_LOG(info) << L"Stop was requested.";
        const auto lock = state_.lock();
        if (state_.get() == fetchwright_state::running) state_.update_state(fetchwright_state::canceled);
        return true;
    }

    // More output than the run may give: the worker is ended and the run refused.
    fetchwright_completion refuse_output() {
        end_worker_tree();
        const auto lock = state_.lock();
        if (state_.get() == fetchwright_state::running) state_.update_state(fetchwright_state::failed);
        // The size is what had come when the run was refused.
        if (!output_.within_limit()) {
            common::throw_application_error(app_error::unexpected_worker_output, L"file_size = ", output_.bytes.size(),
                                            L"; max_file_size = ", details::max_update_information_size);
        }
        ULVO_LOG(debug) << L"The fetchwright's error output is longer than " << details::max_error_output_size
                        << L" bytes; the run is refused, PID: " << pid_;
        return fetchwright_completion::failed;
    }

    // The run took longer than any download it was given may take.
    fetchwright_completion end_overdue_run() {
        ULVO_LOG(warn) << L"The fetchwright with PID " << pid_ << L" ran longer than its limit of "
                       << std::chrono::duration_cast<std::chrono::seconds>(run_limit_).count()
                       << L" s. Ending its process group.";
        end_worker_tree();
        {
            const auto lock = state_.lock();
            if (state_.get() == fetchwright_state::running) state_.update_state(fetchwright_state::failed);
        }
        common::throw_application_error(app_error::update_task_timeout, L"Fetchwright PID: ", pid_);
    }

    fetchwright_completion handle_exit_code() {
        const std::int32_t exit_code = process_management::get_process_exit_code(process_);
        const auto lock = state_.lock();
        // A cancel that reached the worker decides the outcome, whatever the worker did after it.
        if (state_.get() == fetchwright_state::canceled) {
            ULVO_LOG(debug) << L"Fetchwright was canceled; its exit code " << exit_code << L" is not used";
            return fetchwright_completion::canceled;
        }
        switch (exit_code) {
            case 0:
                try {
                    result_ = details::read_update_information(
                        output_.bytes, {request_.destination_directory, request_.destination_directory_for_utils});
                } catch (...) {
                    result_ = {};
                    state_.update_state(fetchwright_state::failed);
                    throw;
                }
                state_.update_state(fetchwright_state::completed);
                return fetchwright_completion::update_ready;
            case -2:
                state_.update_state(fetchwright_state::completed);
                return fetchwright_completion::up_to_date;
            case -3:
                state_.update_state(fetchwright_state::canceled);
                return fetchwright_completion::canceled;
            case -1:
                state_.update_state(fetchwright_state::failed);
                if (const auto error = details::parse_error_output(error_.bytes)) {
                    ULVO_THROW(worker_exception(*error), L"Fetchwright failed with error ", error->code);
                }
                return fetchwright_completion::failed;
            default:
                ULVO_LOG(debug) << L"Fetchwright ended with the unexpected exit code " << exit_code;
                state_.update_state(fetchwright_state::failed);
                return fetchwright_completion::failed;
        }
    }

    details::fetchwright_state_machine state_;
    fetchwright_result result_;  // guarded by state_'s lock
    const fetchwright_request request_;
    handle_holder stop_event_;
    output_stream output_;
    output_stream error_;
    handle_holder process_;
    std::uint32_t pid_ = 0;
    std::atomic<bool> tree_ended_{false};  // nothing of the run is left to end
    const std::chrono::milliseconds run_limit_;
    std::chrono::steady_clock::time_point started_;
};

fetchwright_manager_interface::~fetchwright_manager_interface() = default;

fetchwright_manager::fetchwright_manager(fetchwright_request request, fetchwright_manager_options options) {
    ULVO_TRACE_SCOPE("updater::fetchwright_manager::fetchwright_manager");
    impl_ = std::make_unique<impl>(std::move(request), options);
}

fetchwright_manager::~fetchwright_manager() {
    ULVO_TRACE_SCOPE("updater::fetchwright_manager::~fetchwright_manager");
    impl_.reset();
}

void fetchwright_manager::cancel() {
    ULVO_TRACE_SCOPE("updater::fetchwright_manager::cancel");
    impl_->cancel();
}

fetchwright_completion fetchwright_manager::wait_for_completion(const handle_holder& stop_handle) {
    ULVO_TRACE_SCOPE("updater::fetchwright_manager::wait_for_completion");
    return impl_->wait_for_completion(stop_handle);
}

fetchwright_state fetchwright_manager::get_state() {
    ULVO_TRACE_SCOPE("updater::fetchwright_manager::get_state");
    return impl_->get_state();
}

fetchwright_result fetchwright_manager::get_update_information() {
    ULVO_TRACE_SCOPE("updater::fetchwright_manager::get_update_information");
    return impl_->get_update_information();
}

std::unique_ptr<fetchwright_manager_interface> get_fetchwright_manager_for_server(const fetchwright_request& request) {
    ULVO_TRACE_SCOPE("updater::get_fetchwright_manager_for_server");
    fetchwright_request server = request;
    server.mode = update_mode::server;
    return std::make_unique<fetchwright_manager>(std::move(server));
}

void audit_critical_error(const std::wstring& text) noexcept {
    try {
        ULVO_TRACE_SCOPE("updater::audit_critical_error");
        try {
            const auto [sid, session_id] = security::get_current_process_sid_and_session_id();
            audit_log::raise_critical_error(session_id, sid, text);
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Can't write an event to the audit log. Error: " << e.what();
        }
    } catch (...) {
    }
}

}  // namespace updater
