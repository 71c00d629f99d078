#include "ulvo/service_host.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audit_log/audit_arguments.h"
#include "audit_log/audit_log.h"
#include "audit_log/catalogue_check.h"
#include "common/fs_utils.h"
#include "common/path_failure.h"
#include "diag_core/on_exit.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/registry_helpers.h"
#include "common/security.h"
#include "common/setting_command.h"
#include "common/service_management.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "common/version_info_helper.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/message_format.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "localization/message_language.h"
#include "logger/cpplogger.h"
#include "logger/crash_handler/crash_handler.h"
#include "logger/backend/history_log.h"
#include "logger/backend/logger_instance.h"
#include "persistence_lib/persist_storage.h"
#include "common/details/native_path.h"
#include "platform/accounts.h"
#include "platform/control_groups.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/service_notify.h"
#include "platform/syslog_client.h"
#include "platform/termination_signals.h"
#include "ulvo/rpc_registration.h"
#include "ulvo/runtime_directory.h"
#include "updates_management/update_service_lifecycle.h"

namespace ulvo {
namespace {

constexpr int failed_exit_code = 70;
// In RuntimeDir: the records of worker runs swept while they run.
constexpr const wchar_t* swept_runs_directory = L"runs";
constexpr unsigned service_started_event = 0x4202012C;
constexpr unsigned service_stopped_event = 0x4202012D;
constexpr unsigned developer_log_on_event = 0x42020139;
constexpr unsigned developer_log_off_event = 0x4202013A;
constexpr unsigned missing_group_event = 0x8202013B;
constexpr unsigned unread_value_near_event = 0x82020141;
constexpr unsigned unread_value_event = 0x82020142;
constexpr unsigned database_moved_event = 0xC2020143;
constexpr unsigned database_deleted_event = 0xC2020144;
constexpr unsigned registry_untrusted_event = 0xC2020145;
constexpr unsigned registry_trusted_again_event = 0x42020146;

// The reason of a refused start to the system log, where an administrator looks for a service that
// did not start, as the audit events go there (ident the event source, severity error). A registry
// file that cannot be read, or that another account may change (its reads fail then, see
// judge_registry_file_on_every_read), names no SyslogSocket: the system's own socket is tried.
// Without a listener nothing is sent: standard error has the reason.
void send_to_system_log(const std::string& reason) {
    std::string socket_path = "/dev/log";
    try {
        socket_path = string_conversion::wide_to_utf8(product_registry_settings::get_syslog_socket());
    } catch (const std::exception&) {
    }
    platform::syslog_client client;
    if (!client.connect(socket_path, string_conversion::wide_to_utf8(audit_log::get_event_source_name()))) return;
    constexpr std::uint16_t error_event = 1;
    client.report_event(error_event, reason);
}

// Every failure of the service ends here, whatever step it came from: its reason as one line on
// standard error, which the supervisor keeps (the journal under systemd) whether or not the
// developer log is on, and, where standard error is not the journal's stream (a start from a
// script that drops it), in the system log too. Written last, after the audit log has written what
// it held. The one line that says why is worth a short wait for a suspended terminal or a full
// pipe, never a long one.
int end_in_failure(const std::string& reason) {
    std::string line;
    string_conversion::append_escaped_controls(line, reason, false);
    platform::write_waiting_at_most(2, line + "\n", std::chrono::seconds(2));
    if (!platform::standard_error_is_journal()) send_to_system_log(reason);
    return failed_exit_code;
}

// A service that does not run as root must run as the account ServiceAccount names: a client
// sends to no server end but root's, that account's and its own, so every command of root and the
// administrators would be refused (1396) by a service that looks started. Refused here, before
// anything is made, naming both accounts and the command that names the right one.
void require_named_service_account() {
    platform::credentials self;
    if (!platform::current_credentials(self) || self.who.uid == 0) return;
    const std::string setting = string_conversion::wide_to_utf8(security::get_identity_settings().service_account);
    platform::user_account named;
    const bool exists = platform::find_user(setting, named);
    if (exists && named.who.uid == self.who.uid) return;
    const std::string uid = std::to_string(self.who.uid);
    std::string own_name;
    const bool own_named = platform::find_user_name(self.who.uid, own_name);
    const std::string own = own_named ? "the account " + security::quote_account_name(own_name) + " (uid " + uid + ")"
                                      : "uid " + uid + ", which has no account name";
    std::string names = security::quote_account_name(setting);
    if (exists) {
        names = "the account " + names + " (uid " + std::to_string(named.who.uid) + ")";
    } else {
        const std::string hint = security::describe_missing_account(setting);
        names += ", which is no account" + (hint.empty() ? "" : " (" + hint + ")");
    }
    const std::string fix = own_named ? "name the account the service runs as: " +
                                            setting_command::set_server_text("ServiceAccount", own_name)
                                      : "run the service as an account with a name, and name it in ServiceAccount";
    ULVO_THROW(win32::refusal(win32::make_error_code(win32::error_wrong_target_name),
                              "The service runs as " + own + ", but the setting ServiceAccount names " + names +
                                  ": clients of root and of every other account would refuse to send commands to "
                                  "it (error 1396); " + fix));
}

[[noreturn]] void handle_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        ULVO_LOG(fatal) << L"Error: " << string_conversion::utf8_to_wide_lenient(error.what());
        throw;
    } catch (...) {
        ULVO_LOG(fatal) << L"Unknown exception.";
        throw;
    }
}

// How long the start waits for both sockets to accept.
constexpr std::uint32_t sockets_ready_wait_ms = 60000;
// Descriptors kept for everything but RPC connections (the database, logs, tasks and their cancel
// events, the worker's pipes), so that a full users' socket never starves them; and the limit the
// service asks for, which the unit grants.
constexpr unsigned long long descriptor_reserve = 1024;
constexpr unsigned long long wanted_descriptor_limit = 4096;

// The RPC sockets are bounded; the limit must hold them and the reserve.
void ensure_descriptor_reserve() {
    const unsigned long long needed =
        administrators_socket_connections + users_socket_connections + descriptor_reserve;
    unsigned long long limit = 0;
    if (!platform::raise_open_file_limit(wanted_descriptor_limit, limit)) {
        ULVO_LOG(warn) << L"Could not read the limit of open descriptors";
        return;
    }
    if (limit < needed) {
        ULVO_LOG(warn) << L"The limit of open descriptors is " << limit << L", below the " << needed
                       << L" the service's sockets and its reserve need; raise LimitNOFILE";
    }
}

// A warning or error event of the start; one that cannot be written is logged, and the start goes on.
void write_warning_event(unsigned message_id, const std::wstring& sid, const std::vector<std::wstring>& arguments) {
    try {
        audit_log::details::write_event_message(message_id, false, sid,
                                                audit_log::details::reposition_arguments(arguments, message_id));
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Can't write an event to the audit log. Error: "
                        << string_conversion::utf8_to_wide_lenient(e.what());
    }
}

// From the start on, every read of the registry file judges who may change it and reads what was
// judged (platform::registry::judge_every_read): the service runs as root on what the file names,
// and checks it again for each job, since the file (a directory above it, a link on its path) may
// be opened to another account while the service runs. A file that another account may change is
// not used: the service keeps the settings it last read while it was trusted, and says so once in
// the developer log and as an error event, and again when the file is trusted once more.
void judge_registry_file_on_every_read() {
    platform::registry::judge_every_read([](const std::string& path, const platform::directory_owner* writer) {
        const std::wstring file = string_conversion::utf8_to_wide_lenient(path);
        std::wstring sid;
        try {
            sid = security::get_current_process_sid();
        } catch (const std::exception&) {
        }
        if (writer == nullptr) {
            ULVO_LOG(info) << L"The registry file " << file
                           << L" may again be changed by root and the service's account alone: the service takes "
                              L"its settings from it again. Another account could change them while it could write "
                              L"the file: check the values the file holds";
            write_warning_event(registry_trusted_again_event, sid, {file});
            return;
        }
        const std::wstring reason =
            string_conversion::utf8_to_wide_lenient(security::describe_registry_file_writer(path, *writer));
        ULVO_LOG(error) << L"The registry file " << file << L" may now be changed by an account other than root and "
                        << L"the service's own (" << reason
                        << L"): the service takes no setting from it, nor writes it, and keeps the settings it last "
                           L"read from it";
        write_warning_event(registry_untrusted_event, sid, {file, reason});
    });
}

// A group setting that names no group fails nothing at once, but shuts the administrators out or
// leaves the published files to a group the web server is not in: said at every start, as a
// warning event and in the developer log.
void warn_of_missing_groups(const std::wstring& sid) {
    const security::identity_settings settings = security::get_identity_settings();
    const struct {
        std::wstring setting;
        const std::wstring& group;
        const wchar_t* effect;
    } checks[] = {
        {product_names::get_admin_group_value_name(), settings.admin_group,
         L"Only root can use the administrators' socket and read the logs."},
        {product_names::get_web_group_value_name(), settings.web_group,
         L"The published bases get no group, and the web server may not be able to read them."},
    };
    for (const auto& check : checks) {
        std::uint32_t gid = 0;
        if (platform::find_group(string_conversion::wide_to_utf8(check.group), gid)) continue;
        ULVO_LOG(warn) << L"The setting " << check.setting << L" names the group " << check.group
                       << L", which does not exist. " << check.effect;
        write_warning_event(missing_group_event, sid, {check.setting, check.group, check.effect});
    }
}

// A value under the product's keys that no program reads is ignored, and the setting it was meant
// for keeps its default (a RuntimeDir spelt with a look-alike letter binds /run/ulvo): said at every
// start, as a warning event and in the developer log, with the name it most likely stands for.
void warn_of_unread_values(const std::wstring& sid) {
    for (const product_registry_settings::unread_value& value : product_registry_settings::find_unread_values()) {
        // Quoted with codes, so that a look-alike (the Kelvin sign, a no-break space) shows what it is.
        const std::wstring name = string_conversion::quote_with_codes(value.name);
        std::vector<std::wstring> arguments{value.key_path, name};
        if (!value.nearest.empty()) arguments.push_back(value.nearest);
        const unsigned event = value.nearest.empty() ? unread_value_event : unread_value_near_event;
        ULVO_LOG(warn) << L"The registry key " << value.key_path << L" holds the value " << name
                       << L", which no program reads: it is ignored." << (value.nearest.empty() ? L"" : L" Did you mean ")
                       << value.nearest << (value.nearest.empty() ? L"" : L"?");
        write_warning_event(event, sid, arguments);
    }
}

// The database, or a failure that names its file. A file the store could not use and replaced by
// an empty database is said as an error event: every package, source, schedule item and job it
// held is no longer seen, and the developer log, where the store says so too, is off by default.
std::shared_ptr<persistence::sqlite_storage> open_database(const std::wstring& sid) {
    std::shared_ptr<persistence::sqlite_storage> storage;
    try {
        storage = persist_storage::get_storage();
    } catch (const std::exception& e) {
        // A missing ConfigsDir (or a directory above it) is what the administrator mends, not the
        // store's own words for it.
        const std::wstring database = details::get_database_path();
        const std::string missing = path_failure::missing_on_path(database);
        const bool directory_missing = !missing.empty() && missing != "it does not exist";
        ULVO_THROW(std::runtime_error(
            "The database " + string_conversion::wide_to_utf8(database) + " (in " +
            string_conversion::wide_to_utf8(product_names::get_configs_dir_value_name()) +
            ") could not be opened: " + (directory_missing ? missing : std::string(e.what()))));
    }
    if (const auto& replaced = storage->replaced()) {
        const std::wstring database = details::get_database_path();
        const std::wstring reason = string_conversion::utf8_to_wide_lenient(replaced->reason);
        if (replaced->moved_to.empty()) {
            ULVO_LOG(error) << L"The database " << database << L" could not be used (" << reason
                            << L") nor moved aside, and was deleted";
            write_warning_event(database_deleted_event, sid, {database, reason});
        } else {
            const std::wstring moved_to = string_conversion::utf8_to_wide_lenient(replaced->moved_to);
            ULVO_LOG(error) << L"The database " << database << L" could not be used (" << reason << L"): it was moved to "
                            << moved_to;
            write_warning_event(database_moved_event, sid, {database, moved_to, reason});
        }
    }
    return storage;
}

// What the start adds to its containment line when another instance runs worker runs as this
// service's worker account now (only a service running as root has one of its own); else nothing.
std::string shared_bound_note() {
    platform::credentials self;
    if (!platform::current_credentials(self) || self.who.uid != 0) return {};
    const std::optional<platform::user_account> worker = security::find_worker_account();
    if (!worker || worker->who.uid == 0 || platform::other_services_with_runs(worker->who.uid) == 0) return {};
    return "; another instance runs worker runs as " + worker->name +
           " now: instances sharing the worker account share its process limit (RLIMIT_NPROC), so each instance "
           "whose runs must never fail for another's needs its own WorkerAccount";
}

// The containment of every worker run, decided once: said in the developer log and on standard
// error (the journal under systemd), with what an earlier, killed instance left and was ended.
std::shared_ptr<const platform::control_groups> contain_worker_runs(const runtime_directory& runtime_dir) {
    const int runtime = runtime_dir.directory.get();
    const std::string swept_runs = common::details::native_path(runtime_dir.path + L"/" + swept_runs_directory);
    std::shared_ptr<const platform::control_groups> groups =
        platform::control_groups::of_this_process(swept_runs, runtime);
    const std::string tasks = std::to_string(updater::worker_max_tasks);
    std::string mode;
    if (!groups->runs_get_groups()) {
        mode = "No control group for worker runs (" + groups->reason() + "): what a run leaves running is swept through /proc";
    } else if (groups->bounds_tasks()) {
        mode = "Each worker run in a control group of its own under " + groups->base() + ", at most " + tasks + " tasks";
    } else {
        mode = "Each worker run in a control group of its own under " + groups->base() + ", at most " + tasks +
               " tasks above what the worker account runs (" + groups->unbounded_reason() + ")";
    }
    // Where no group bounds a run, the process limit that does is the worker account's, whoever's
    // runs fill it: said when another instance runs worker runs as that account now.
    if (!groups->runs_get_groups() || !groups->bounds_tasks()) mode += shared_bound_note();
    // A group of its own that cannot be used is a fault; a group that is not its own is not.
    if (groups->owns_group() && !groups->runs_get_groups()) {
        ULVO_LOG(warn) << string_conversion::utf8_to_wide_lenient(mode);
    } else {
        ULVO_LOG(info) << string_conversion::utf8_to_wide_lenient(mode);
    }
    // Never waits: a suspended terminal on standard error must not hold the start.
    platform::write_without_waiting(2, mode + "\n");
    if (!groups->leaf().empty()) {
        ULVO_LOG(info) << L"The service moved into the control group " << string_conversion::utf8_to_wide_lenient(groups->leaf());
    }
    if (groups->leftover_groups_ended() + groups->leftover_processes_ended() > 0) {
        ULVO_LOG(info) << L"Ended what an earlier instance left running: " << groups->leftover_groups_ended()
                       << L" control groups and " << groups->leftover_processes_ended() << L" processes of swept runs";
    }
    if (groups->leftover_groups_left() > 0) {
        ULVO_LOG(warn) << groups->leftover_groups_left() << L" control groups an earlier instance left under "
                       << string_conversion::utf8_to_wide_lenient(groups->base()) << L" still hold processes";
    }
    if (!groups->swept_runs_reason().empty()) {
        ULVO_LOG(warn) << L"Swept worker runs cannot be recorded ("
                       << string_conversion::utf8_to_wide_lenient(groups->swept_runs_reason())
                       << L"): should the service be killed, its next start cannot end what they leave";
    }
    return groups;
}

// Makes each update task's worker manager, in server mode, over the service's control groups.
updater::fetchwright_manager_factory worker_manager_factory(std::shared_ptr<const platform::control_groups> groups,
                                                            std::optional<std::chrono::milliseconds> run_limit) {
    return [groups = std::move(groups), run_limit](const updater::fetchwright_request& request)
               -> std::unique_ptr<updater::fetchwright_manager_interface> {
        updater::fetchwright_request server = request;
        server.mode = updater::update_mode::server;
        return std::make_unique<updater::fetchwright_manager>(
            std::move(server), updater::fetchwright_manager_options{.run_limit = run_limit, .run_groups = groups});
    };
}

void set_state(service_management::service_status_writer& status, service_management::service_state state) {
    try {
        status.set_state(state);
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Can't publish the service state: " << string_conversion::utf8_to_wide_lenient(e.what());
    }
}

class service_application {
public:
    ~service_application() {
        ULVO_TRACE_SCOPE("ulvo::ulvo_service::impl::~impl");
        audit_guard_.reset();
    }

    // Start-up of the process: logger, crash handler, audit log, languages. The localization
    // catalogue must exist: without it no message could be shown or audited.
    void initialize() {
        try {
            const std::wstring module_path = security::get_current_module_file_name();
            std::wstring configs_dir = path_helpers::get_directory_path(module_path);
            std::wstring logs_dir = configs_dir;
            const std::wstring log_name = path_helpers::get_base_name(module_path);
            try {
                configs_dir = product_registry_settings::get_configs_dir();
                logs_dir = product_registry_settings::get_logs_dir();
            } catch (const std::exception& e) {
                ULVO_LOG(error) << L"Failed to get settings form registry: "
                                << string_conversion::utf8_to_wide_lenient(e.what());
            }
            crash_handler::install(logs_dir, crash_handler::log_report);
            const bool installed = cpplogger::initialize(
                configs_dir, product_names::get_logger_config_file_name(), logs_dir, log_name, true,
                [](bool developer_log_on) {
                    write_service_audit_event(developer_log_on ? developer_log_on_event : developer_log_off_event,
                                              security::get_current_process_sid());
                });
            if (!installed) cpplogger::history_log::clear();
            ULVO_TRACE_SCOPE("ulvo::ulvo_service::impl::initialize");
            audit_log::initialize_audit_logging(audit_log::get_event_source_name(),
                                                audit_log::unsent_events::developer_log_and_standard_error);
            audit_guard_.emplace(audit_log::uninitialize_audit_logging);

            audit_log::require_message_catalogue();
            ULVO_LOG(info) << L"Starting up";
            localization::set_product_languages_for_process_for_application();
            version_info_helper::write_to_file_info_about_current_process(product_registry_settings::get_logs_dir());
            ULVO_LOG(info) << L"Started from: " << module_path;
            ULVO_LOG(info) << L"Process id: " << platform::current_process_id();
            ULVO_LOG(info) << L"Path for config files: " << configs_dir;
            ULVO_LOG(info) << L"Path for log files: " << logs_dir;
        } catch (...) {
            handle_exception(std::current_exception());
        }
    }

    // The service's life: the database and the update service, both sockets, then the wait for
    // the stop request; everything is released in the reverse order by the exit guards.
    int main(runtime_directory& runtime, const program_seams& seams) {
        ULVO_TRACE_SCOPE("ulvo::ulvo_service::impl::main");
        service_management::service_status_writer& status = *runtime.status;
        try {
            ULVO_LOG(debug) << L"Initializing service life cycle...";
            const std::wstring sid = security::get_current_process_sid();
            warn_of_missing_groups(sid);
            warn_of_unread_values(sid);
            for (const std::string& note : runtime.lock_place_notes) {
                ULVO_LOG(warn) << string_conversion::escape_controls(string_conversion::utf8_to_wide_lenient(note));
                std::string shown;
                string_conversion::append_escaped_controls(shown, note, false);
                // Never waits: a suspended terminal on standard error must not hold the start.
                platform::write_without_waiting(2, shown + "\n");
            }
            updater::report_worker_trust_at_start();
            ensure_descriptor_reserve();
            if (seams.start_delay.count() > 0) std::this_thread::sleep_for(seams.start_delay);
            // Before the first update can start, so that nothing a killed instance left outlives it.
            std::shared_ptr<const platform::control_groups> groups = contain_worker_runs(runtime);
            management::updates::details::update_service_dependencies dependencies;
            dependencies.check_engine = scan_application_directory_for_av_base_testing;
            dependencies.config_changed_notification = config_changed_notification_handler;
            dependencies.fetchwright_manager_factory = worker_manager_factory(std::move(groups), seams.worker_run_limit);
            dependencies.is_package_in_use = is_update_package_currently_in_use;
            dependencies.update_finished_notification = update_finished_notification_handler;
            dependencies.set_iis_virtual_directory = [](const std::wstring&) {};
            management::updates::details::update_service_config config;
            config.context.storage = open_database(sid);
            // The update service ends within main, while the claims the start took still stand.
            config.context.claim_directory = [&locks = *runtime.locks](const std::wstring& setting,
                                                                      const std::wstring& path) {
                locks.claim({setting, path});
            };
            config.caller_identity = caller_identity_of_rpc_request();
            management::updates::details::initialize_service_lifecycle(dependencies, config);
            config.context.storage.reset();

            common::on_exit stop_storage(persist_storage::stop_service);
            common::on_exit stop_services(deinitialize_services);
            pipe_servers servers;
            common::on_exit stop_servers([&servers] { servers.request_stop(); });
            servers = initialize_pipe_servers(runtime.directory.get(), runtime.path);

            // Started and running mean clients can call: only once both sockets accept. A service
            // that cannot serve ends, so that its supervisor and its administrator see it.
            if (!servers.wait_until_serving(sockets_ready_wait_ms)) {
                const std::string cause = servers.loop_failure();
                ULVO_THROW(std::runtime_error(
                    "The sockets of the service in " + string_conversion::wide_to_utf8(runtime.path) +
                    " do not accept connections" + (cause.empty() ? "" : ": " + cause) +
                    "; the service does not start"));
            }
            write_service_audit_event(service_started_event, sid);
            set_state(status, service_management::service_state::running);
            platform::notify_service_manager("READY=1");

            const int signal_number = platform::wait_for_termination_signal();
            ULVO_LOG(info) << L"Stop requested by signal " << signal_number;
            set_state(status, service_management::service_state::stop_pending);
            platform::notify_service_manager("STOPPING=1");

            stop_servers.run();
            servers.release();
            stop_services.run();
            stop_storage.run();
            // The last word: the events of the tasks the stop ended come before it.
            write_service_audit_event(service_stopped_event, sid);
            return 0;
        } catch (...) {
            handle_exception(std::current_exception());
        }
    }

    void uninitialize() {
        ULVO_TRACE_SCOPE("ulvo::ulvo_service::impl::uninitialize");
        ULVO_LOG(info) << L"Shutting down";
        audit_guard_.reset();
    }

private:
    std::optional<common::on_exit> audit_guard_;  // set once the audit log runs
};

}  // namespace

bool is_service_mode(int argc, const wchar_t* const* argv) {
    for (int i = 0; i < argc && i < 2; ++i) {
        if (std::wstring_view(argv[i]) == L"-service") return true;
    }
    return false;
}

int run_as_service(int, const wchar_t* const*, const program_seams& seams) {
    product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
    product_registry_settings::install_setting_providers();
    runtime_directory runtime;
    judge_registry_file_on_every_read();
    try {
        // Who may change the file is judged before any setting in it is taken, ServiceAccount and
        // SyslogSocket included (its reads fail while it may be changed by another account).
        require_process_files();
        security::require_trusted_registry_file();
        // Before any setting is used: without its file every setting of the Linux layer would take
        // its default, and the start would make /run/ulvo and refuse for another reason.
        registry_helpers::require_registry_file();
        require_named_service_account();
        runtime = prepare_runtime_directory();
    } catch (const std::exception& e) {
        return end_in_failure(e.what());
    }
    std::optional<std::string> failure;
    {
        service_application service;
        bool initialized = false;
        try {
            service.initialize();
            initialized = true;
            service.main(runtime, seams);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Unknown exception.";
        }
        if (initialized) {
            try {
                service.uninitialize();
            } catch (const std::exception& e) {
                if (!failure) failure = e.what();
            } catch (...) {
                if (!failure) failure = "Unknown exception.";
            }
        }
    }  // the audit log has ended here, with everything it held written
    return failure ? end_in_failure(*failure) : 0;
}

management::updates::scanner_info_t scan_application_directory_for_av_base_testing(std::int64_t) {
    ULVO_TRACE_SCOPE("ulvo::scan_application_directory_for_av_base_testing");
    return {};
}

void config_changed_notification_handler() { ULVO_TRACE_SCOPE("ulvo::config_changed_notification_handler"); }

bool is_update_package_currently_in_use(std::int64_t) {
    ULVO_TRACE_SCOPE("ulvo::is_update_package_currently_in_use");
    return false;
}

void update_finished_notification_handler() { ULVO_TRACE_SCOPE("ulvo::update_finished_notification_handler"); }

void deinitialize_services() {
    ULVO_LOG(trace) << L"Deinitializing internal services...";
    management::updates::details::stop_service();
    ULVO_LOG(trace) << L"Deinitializing was completed.";
}

void write_service_audit_event(unsigned message_id, const std::wstring& sid) {
    audit_log::details::write_event_message(message_id, false, sid,
                                            audit_log::details::reposition_arguments({}, message_id));
}

}  // namespace ulvo
