#include "updater_lib/fetchwright_manager.h"

#include <chrono>
#include <mutex>

#include "audit_log/audit_log.h"
#include "common/fs_utils.h"
#include "common/process_management.h"
#include "common/security.h"
#include "common/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "updater_lib/details/fetchwright_output.h"
#include "updater_lib/details/fetchwright_state_machine.h"

namespace updater {
namespace {

constexpr std::chrono::seconds cancel_grace{3};
constexpr std::uint32_t cancel_poll_ms = 50;

common::application_exception application_error(int code) {
    return common::application_exception(common::make_application_error_code(code));
}

// A capture file for one standard stream: created exclusively, mode 0600, and unlinked at once, so
// it is never reopened by name (a name in a shared temporary directory can be swapped for a link)
// and vanishes with its last descriptor.
handle_holder make_capture_file(const wchar_t* prefix) {
    fs_utils::unique_temp_file file = fs_utils::create_unique_temp_file_with_handle(fs_utils::get_temp_path(), prefix);
    fs_utils::delete_file(file.path);
    return std::move(file.handle);
}

// The worker's own error as it raised it; a code without a text of ours keeps the bare code.
common::application_exception worker_exception(const details::worker_error& error) {
    const std::error_code code = common::make_application_error_code(error.code);
    if (!error.message.empty()) return common::application_exception(code, error.message);
    try {
        return common::application_exception(code);
    } catch (const std::exception&) {
        return common::application_exception(code, common::no_text_lookup);
    }
}

}  // namespace

std::wstring fetchwright_state_to_wstring(fetchwright_state state) {
    switch (state) {
        case fetchwright_state::starting: return L"starting";
        case fetchwright_state::running: return L"running";
        case fetchwright_state::completed: return L"completed";
        case fetchwright_state::canceled: return L"canceled";
        case fetchwright_state::failed: return L"failed";
    }
    ULVO_THROW(application_error(5393), static_cast<std::uint32_t>(state));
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
    if (!allowed) ULVO_THROW(application_error(5395));
    state_ = next;
}

}  // namespace details

class fetchwright_manager::impl {
public:
    explicit impl(details::fetchwright_request request)
        : request_(std::move(request)),
          stop_event_(sync_helpers::open_event_object(request_.stop_event_name)),
          standard_output_(make_capture_file(L"uwo")),
          standard_error_(make_capture_file(L"uwe")),
          process_(details::launch_fetchwright(request_, standard_output_, standard_error_)),
          pid_(process_management::get_process_id(process_)) {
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
        standard_error_.reset();
        standard_output_.reset();
        process_.reset();
        stop_event_.reset();
    }

    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    fetchwright_state get_state() { return state_.get(); }

    fetchwright_result get_update_information() {
        const auto lock = state_.lock();
        if (state_.get() != fetchwright_state::completed) {
            ULVO_THROW(application_error(5392), L"State: ", fetchwright_state_to_wstring(state_.get()));
        }
        return result_;
    }

    fetchwright_completion wait_for_completion(const handle_holder& stop_handle) {
        const handle_t handles[2] = {process_.get(), stop_handle.get()};
        const auto [signalled, index] = sync_helpers::wait_any(handles, 2, sync_helpers::infinite);
        if (signalled && index == 0) {
            ULVO_LOG(info) << L"Fetchwright exited, PID: " << pid_;
            return handle_exit_code();
        }
        if (signalled && index == 1) {
            ULVO_LOG(info) << L"Stop was requested.";
            cancel();
            // A worker that ended just before the stop is not waited for again: the run is over.
            const auto lock = state_.lock();
            if (state_.get() == fetchwright_state::running) state_.update_state(fetchwright_state::canceled);
            return fetchwright_completion::canceled;
        }
        ULVO_THROW(application_error(5260));
    }

    void cancel() {
        if (!process_management::is_running(process_)) return;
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
            if (sync_helpers::wait(process_.get(), cancel_poll_ms)) return;
        } while (std::chrono::steady_clock::now() < deadline);

        ULVO_LOG(debug) << L"The fetchwright with PID " << pid_
                        << L" did not finish during specified time. Terminating the fetchwright's process.";
        try {
            process_management::terminate_process(process_);
        } catch (const std::system_error& e) {
            ULVO_LOG(debug) << L"TerminateProcess failed with error: " << std::hex << std::showbase
                            << e.code().value() << std::dec << L" for PID: " << pid_;
            return;
        }
        sync_helpers::wait(process_.get(), cancel_poll_ms);
    }

private:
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
                        standard_output_, {request_.destination_directory, request_.destination_directory_for_utils});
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
                if (const auto error = details::parse_error_output(standard_error_)) {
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
    const details::fetchwright_request request_;
    handle_holder stop_event_;
    handle_holder standard_output_;
    handle_holder standard_error_;
    handle_holder process_;
    const std::uint32_t pid_;
};

fetchwright_manager_interface::~fetchwright_manager_interface() = default;

fetchwright_manager::fetchwright_manager(update_mode mode, const std::wstring& installation_directory,
                                         const update_source_parameters& source,
                                         const std::wstring& destination_directory,
                                         const std::wstring& destination_directory_for_utils,
                                         const std::wstring& previous_updates_release_date,
                                         const std::wstring& stop_event_name, bool copy_info_txt,
                                         const std::wstring& update_task_alias) {
    ULVO_TRACE_SCOPE("updater::fetchwright_manager::fetchwright_manager");
    impl_ = std::make_unique<impl>(details::fetchwright_request{
        mode, installation_directory, source, destination_directory, destination_directory_for_utils,
        previous_updates_release_date, stop_event_name, copy_info_txt, update_task_alias});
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

std::unique_ptr<fetchwright_manager_interface> get_fetchwright_manager_for_server(
    const std::wstring& installation_directory, const update_source_parameters& source,
    const std::wstring& destination_directory, const std::wstring& destination_directory_for_utils,
    const std::wstring& previous_updates_release_date, const std::wstring& stop_event_name, bool copy_info_txt,
    const std::wstring& update_task_alias) {
    ULVO_TRACE_SCOPE("updater::get_fetchwright_manager_for_server");
    return std::make_unique<fetchwright_manager>(update_mode::server, installation_directory, source,
                                                 destination_directory, destination_directory_for_utils,
                                                 previous_updates_release_date, stop_event_name, copy_info_txt,
                                                 update_task_alias);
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
