#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_commands_common.h"
#include "av_cli_common_lib/av_cli_exceptions.h"
#include "av_cli_common_lib/av_cli_output_formatting.h"
#include "av_cli_common_lib/av_cli_utils.h"
#include "av_cli_common_lib/details/command_output.h"
#include "av_cli_common_lib/output_sink.h"
#include "common/rpc_light_calls.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "localization/message.h"
#include "logger/cpplogger.h"
#include "rpc_light/client_channel.h"

using common::app_error;

namespace av_cli {

namespace fn = rpc_light::functions;
namespace mu = management::updates;

// The kinds differ in their option, id type, remote state function, the exceptions that function
// brings back as themselves, the words of its states and its timeout error.
namespace {

// The job kinds of the other program built on this library; their services bring back only their
// own application errors.
template <class Id, class State>
struct other_program_jobs {
    using id_type = Id;
    static constexpr auto thrower = &rpc_light::application_only_exceptions_thrower;
    static std::wstring state_text(std::uint32_t state) { return to_wstring(State{state}); }
};

}  // namespace

struct quarantine_jobs : other_program_jobs<std::uint64_t, quarantine_job_state> {
    static constexpr const option_description& option = options::quarantine_job_id;
    static constexpr const auto& state_function = fn::quarantine_get_state;
    static constexpr app_error timeout_error = app_error::quarantine_task_timeout;
    static constexpr const wchar_t* timeout_detail = L"Quarantine job timeout";
};

struct scan_jobs : other_program_jobs<std::int64_t, scan_job_state> {
    static constexpr const option_description& option = options::scan_job_id;
    static constexpr const auto& state_function = fn::scan_job_get_state;
    static constexpr app_error timeout_error = app_error::scan_job_timeout;
    static constexpr const wchar_t* timeout_detail = L"Scan job timeout";
};

struct update_jobs {
    using id_type = std::int64_t;
    static constexpr const option_description& option = options::update_job_id;
    static constexpr const auto& state_function = fn::get_task_state;
    static constexpr auto thrower = &rpc_light::application_exceptions_thrower;
    static constexpr app_error timeout_error = app_error::update_task_timeout;
    static constexpr const wchar_t* timeout_detail = L"Update job timeout";
    static std::wstring state_text(std::uint32_t state) { return to_wstring(mu::task_state_t{state}); }
};

namespace {

constexpr std::int32_t longest_wait_seconds = 24 * 3600;
constexpr std::uint32_t wait_kind_unknown_message = 0x42010BE5;  // the option given

template <class Id>
std::wstring ids_text(const std::vector<Id>& ids) {
    std::wostringstream text;
    for (std::size_t i = 0; i < ids.size(); ++i) text << (i == 0 ? L"" : L", ") << ids[i];
    return text.str();
}

// The signal thread sets the event; a wait in progress or about to poll ends with the error the
// pipe wait uses for the same event.
void throw_if_stopped() {
    if (sync_helpers::is_event_set(cli_stop_event())) {
        common::throw_application_error(app_error::pipe_operation_interrupted, L"The wait for a job was stopped");
    }
}

// The channel of a wait: a service whose socket is gone or refuses connections (stopped, killed)
// fails the poll at once rather than after the channel's minute of attempts, and a stop signal
// ends a poll that waits for its answer.
pipe_channel::client_channel open_wait_channel(const std::wstring& pipe_name) {
    pipe_channel::details::client_settings settings;
    settings.open_retry_limit_ms = 0;
    settings.open_retry_sleep_ms = 0;
    return pipe_channel::client_channel(pipe_name, &stop_requested, settings);
}

// Jobs of a service that went away cannot end while this client waits.
[[noreturn]] void throw_service_gone(const win32::exception& e) {
    ULVO_LOG(debug) << L"The service's socket went away during the wait: " << e.what();
    common::throw_application_error(app_error::service_connection_failed, L"The service stopped during the wait");
}

// The jobs of `ids` that have not ended, in their order.
template <class Kind, class Channel>
std::vector<typename Kind::id_type> poll(Channel& channel, const std::vector<typename Kind::id_type>& ids) {
    std::vector<typename Kind::id_type> open;
    for (const auto id : ids) {
        throw_if_stopped();
        std::uint32_t state = 0;
        for (int attempt = 0;; ++attempt) {
            try {
                state = static_cast<std::uint32_t>(rpc_light::call_function(
                    channel, Kind::state_function, Kind::thrower, &rpc_light::application_category_resolver, id));
                break;
            } catch (const win32::exception& e) {
                if (e.code() != win32::make_error_code(win32::error_file_not_found)) throw;
                throw_service_gone(e);
            } catch (const common::application_exception& e) {
                // A service that ends during the call closes without a reply (5155); the next
                // call tells whether it is gone.
                if (attempt > 0 || e.code() != app_error::invalid_pipe_response) throw;
            }
        }
        ULVO_LOG(debug) << L"Job id = " << id << L" is " << Kind::state_text(state);
        if (state == 0 || state == 1) open.push_back(id);
    }
    return open;
}

std::optional<std::int32_t> read_time_limit(const parsed_parameters& parameters) {
    if (!is_parameter_defined(parameters, options::timeout)) return std::nullopt;
    const auto seconds = get_parameter_or_fail<std::int32_t>(parameters, options::timeout);
    if (seconds < 0 || seconds > longest_wait_seconds) {
        ULVO_THROW(invalid_cl_argument(localization::get_message(0x420104B7)));
    }
    return seconds;
}

template <class Kind>
void wait_for(const parsed_parameters& parameters, const pipe_channel_names& pipe_names,
              const details::job_wait_environment& environment) {
    if (wait_job_helper<Kind>(parameters, pipe_names, environment)) {
        common::throw_application_error(Kind::timeout_error, Kind::timeout_detail);
    }
}

}  // namespace

template <class Kind>
bool wait_job_helper(const parsed_parameters& parameters, const pipe_channel_names& pipe_names,
                     const details::job_wait_environment& environment) {
    ULVO_TRACE_SCOPE("av_cli::wait_job_helper");
    using id_type = typename Kind::id_type;
    const std::vector<id_type> ids = get_parameters_or_fail<id_type>(parameters, Kind::option);
    const std::optional<std::int32_t> limit = read_time_limit(parameters);
    pipe_channel::client_channel channel = open_wait_channel(pipe_names.get_pipe_name());
    const auto started = environment.now();

    const bool script = script_mode(parameters);
    const std::wstring waited_for = ids_text(ids);
    if (!script) {
        if (limit) {
            details::print_message(0x420104B8, waited_for, *limit);
        } else {
            details::print_message(0x420104B9, waited_for);
        }
    }

    std::vector<id_type> open = poll<Kind>(channel, ids);
    bool timed_out = false;
    while (!open.empty()) {
        if (limit) {
            // The flag is set before the poll that follows, so the pass in which the limit passes
            // polls once more, and a timeout stays a timeout whatever that poll finds.
            if (timed_out) break;
            timed_out = environment.now() - started > std::chrono::seconds(*limit);
        }
        open = poll<Kind>(channel, open);
        if (open.empty()) break;
        environment.sleep(environment.period);
        throw_if_stopped();
    }
    if (timed_out && !script) details::print_error_message(0x420104BA, waited_for);
    return timed_out;
}

template bool wait_job_helper<quarantine_jobs>(const parsed_parameters&, const pipe_channel_names&,
                                               const details::job_wait_environment&);
template bool wait_job_helper<scan_jobs>(const parsed_parameters&, const pipe_channel_names&,
                                         const details::job_wait_environment&);
template bool wait_job_helper<update_jobs>(const parsed_parameters&, const pipe_channel_names&,
                                           const details::job_wait_environment&);

namespace details {

job_wait_environment real_job_wait_environment() {
    return {[] { return std::chrono::steady_clock::now().time_since_epoch(); },
            [](std::chrono::milliseconds period) {
                sync_helpers::wait(cli_stop_event().get(), static_cast<std::uint32_t>(period.count()));
            },
            std::chrono::milliseconds(500)};
}

void wait_for_a_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names,
                    const job_wait_environment& environment) {
    ULVO_TRACE_SCOPE("av_cli::wait_for_a_job");
    if (is_parameter_defined(parameters, options::quarantine_job_id)) {
        wait_for<quarantine_jobs>(parameters, pipe_names, environment);
    } else if (is_parameter_defined(parameters, options::scan_job_id)) {
        wait_for<scan_jobs>(parameters, pipe_names, environment);
    } else if (is_parameter_defined(parameters, options::update_job_id)) {
        wait_for<update_jobs>(parameters, pipe_names, environment);
    } else {
        ULVO_THROW(invalid_cl_argument(localization::get_message(0x420104B6)));
    }
}

}  // namespace details

void wait_for_a_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names) {
    // The service of this program runs update jobs alone: asked for a scan or quarantine job, it
    // could only answer that it has no such function.
    for (const option_description* other : {&options::quarantine_job_id, &options::scan_job_id}) {
        if (is_parameter_defined(parameters, *other)) {
            ULVO_THROW(invalid_cl_argument(localization::get_message_with_args(wait_kind_unknown_message, other->name)));
        }
    }
    details::wait_for_a_job(parameters, pipe_names, details::real_job_wait_environment());
}

}  // namespace av_cli
