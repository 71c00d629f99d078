#include "fetchwright/worker_entry.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "localization/message_language.h"
#include "logger/cpplogger.h"
#include "logger/crash_handler/crash_handler.h"
#include "logger/backend/history_log.h"
#include "logger/backend/logger_instance.h"
#include "platform/accounts.h"
#include "platform/descriptor.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "updater_lib/updater_common.h"
#include "updater_lib/updater_parameters.h"
#include "updater_lib/details/updater_parameters.h"

using common::app_error;

namespace fetchwright {
namespace {

constexpr std::wstring_view start_params_prefix = L"Start params: ";
constexpr int standard_output = 1;
constexpr int standard_error = 2;

// Whole or a "WriteFile" error: the service reads the streams only after the worker has ended.
void write_stream(int fd, std::string_view text) {
    std::size_t done = 0;
    if (!platform::write_fully(fd, text.data(), text.size(), done)) ULVO_THROW(win32::exception("WriteFile"));
}

void write_result_lines(const std::vector<std::wstring>& lines) {
    std::string text;
    for (const std::wstring& line : lines) {
        text += string_conversion::wide_to_utf8(line);
        text += '\n';
    }
    write_stream(standard_output, text);
}

void log_start_lines(const updater::fetchwright_parameters& p, const std::wstring& module_path,
                     const std::wstring& process_id) {
    ULVO_LOG(info) << L"Starting up";
    ULVO_LOG(info) << L"Started from: " << module_path;
    ULVO_LOG(info) << L"PID: " << process_id;
    ULVO_LOG(info) << L"update mode: " << updater::update_mode_to_wstring(p.update_mode);
    ULVO_LOG(info) << L"Copy info txt: " << (p.copy_info_txt ? L"1" : L"0");
    ULVO_LOG(info) << L"Destination directory: " << p.destination_directory;
    ULVO_LOG(info) << L"Previous update release string: " << p.previous_updates_release_date;
    ULVO_LOG(info) << L"Task alias: " << p.update_task_alias;
    ULVO_LOG(info) << L"Version of update compability: " << p.version_of_update_compatibility;
}

// The service names the directories the worker writes so that no other process of the worker
// account (another instance's worker among them) finds them and changes what the worker leaves
// there before the service takes it. The worker's logs and their dumps are that account's to read,
// so every line shows each directory as its parent and "******", as the start record shows the
// proxy password; the task alias says which run it was.
void mask_destination_directories(const std::vector<std::wstring>& items) {
    std::vector<std::wstring> directories;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const bool destination =
            items[i] == updater::destination_parameter_name || items[i] == updater::utils_destination_parameter_name;
        if (destination && !items[i + 1].empty()) {
            directories.push_back(items[i + 1]);
        }
    }
    // The shorter first: one inside another is then masked with it.
    std::sort(directories.begin(), directories.end(),
              [](const std::wstring& a, const std::wstring& b) { return a.size() < b.size(); });
    std::vector<std::pair<std::wstring, std::wstring>> masks;
    for (std::wstring directory : directories) {
        while (directory.size() > 1 && directory.back() == L'/') directory.pop_back();
        const bool inside = std::any_of(masks.begin(), masks.end(), [&directory](const auto& mask) {
            return directory == mask.first || directory.starts_with(mask.first + L"/");
        });
        if (inside || directory == L"/") continue;
        const std::size_t slash = directory.rfind(L'/');
        masks.emplace_back(directory, (slash == std::wstring::npos ? L"" : directory.substr(0, slash + 1)) + L"******");
    }
    cpplogger::mask_in_messages(std::move(masks));
}

// Steps 2 to 12 of the start; a failure outside a step leaves as an exception of its own.
int run_worker(const update_function& run_update, bool& can_log) {
    const std::wstring module_path = security::get_current_module_file_name();
    const std::wstring process_id = std::to_wstring(platform::current_process_id());

    std::vector<std::wstring> items;
    updater::logger_parameters logger;
    run_step(L" parse start parameters", [&] {
        items = read_start_parameters(handle_holder(platform::take_standard_input().release()));
        logger = updater::deserialize_logger_parameters(items);
    });
    can_log = true;

    if (!cpplogger::initialize(logger.configs_path, logger.main_config_name, logger.logs_path,
                               path_helpers::get_base_name(module_path), true, nullptr)) {
        cpplogger::history_log::clear();
    }
    mask_destination_directories(items);
    log_start_parameters(items);
    crash_handler::install(logger.logs_path, crash_handler::log_report);

    updater::fetchwright_parameters parameters;
    run_step(L" deserialize start parameters",
             [&] { parameters = updater::deserialize_fetchwright_parameters(items, logger); });
    run_step(L" check start parameters", [&] { updater::check_parameters(parameters); });

    ULVO_TRACE_SCOPE("main");
    log_start_lines(parameters, module_path, process_id);

    run_step(L" set update_mode for product", [&] {
        if (parameters.update_mode == updater::update_mode::server) {
            product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        }
        // The cancel event's directory and the message catalogue are found through these.
        product_registry_settings::install_setting_providers();
    });
    localization::set_product_languages_for_process_for_application();

    int result = updater::exit_code_failure;
    run_step(L" update", [&] {
        try {
            const updater::update_result outcome = run_update(parameters, updater::get_binary_public_key);
            write_result_lines(outcome.lines);
            result = outcome.exit_code;
        } catch (const common::application_exception& e) {
            // The service reports the text in the job's event; the worker's own log keeps it too,
            // beside the lines of the run that led to it.
            ULVO_LOG(warn) << L"The update failed: " << string_conversion::utf8_to_wide_lenient(e.what());
            write_stream(standard_error, format_application_exception(e));
            throw break_working_process_t{updater::exit_code_failure, {}};
        }
    });
    return result;
}

}  // namespace

std::wstring error_code_value_to_hex(std::int32_t value) {
    wchar_t text[16];
    std::swprintf(text, sizeof text / sizeof text[0], L"0x%08X", static_cast<unsigned>(value));
    return text;
}

std::string format_application_exception(const common::application_exception& exception) {
    return "application_exception [code: " + std::to_string(exception.code().value()) + "]\n" + exception.what();
}

void run_step(const std::wstring& step_name, const std::function<void()>& action) {
    try {
        action();
    } catch (const break_working_process_t&) {
        throw;
    } catch (const std::system_error& e) {
        throw break_working_process_t{
            updater::exit_code_failure,
            L"Error" + step_name + L": [" + string_conversion::utf8_to_wide_lenient(e.code().category().name()) +
                L": " + error_code_value_to_hex(e.code().value()) + L"] " +
                string_conversion::utf8_to_wide_lenient(e.what())};
    } catch (const std::exception& e) {
        throw break_working_process_t{updater::exit_code_failure,
                                      L"Error" + step_name + L": " + string_conversion::utf8_to_wide_lenient(e.what())};
    } catch (...) {
        throw break_working_process_t{updater::exit_code_failure, L"Unknown error" + step_name};
    }
}

std::vector<std::wstring> read_start_parameters(handle_holder input, std::size_t max_size) {
    ULVO_TRACE_SCOPE("read_start_parameters");
    std::vector<std::uint8_t> bytes = process_management::read_from_redirected_input(input, max_size);
    input.reset();
    if (bytes.empty()) common::throw_application_error(app_error::no_command_line_parameters);
    bytes.resize(bytes.size() - 2);  // the two zero bytes the reader ends the text with
    if (bytes.size() % 2 != 0)
        common::throw_application_error(app_error::invalid_parameters_list, L"odd byte count: ", bytes.size());
    const std::wstring text = string_conversion::utf16le_to_wide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::vector<std::wstring> items = process_management::split_command_line(text);
    if (items.size() % 2 != 0)
        common::throw_application_error(app_error::invalid_parameters_list, L"items count: ", items.size());
    return items;
}

std::wstring format_start_parameters(const std::vector<std::wstring>& items) {
    std::wstring text(start_params_prefix);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (i != 0) {
            text += L'\n';
            text.append(start_params_prefix.size(), L' ');
        }
        const bool masked = items[i] == updater::secret_parameter_name && !items[i + 1].empty();
        text += L"- " + items[i] + L": " + (masked ? std::wstring(L"******") : items[i + 1]);
    }
    return text;
}

void log_start_parameters(const std::vector<std::wstring>& items) {
    ULVO_TRACE_SCOPE("log_start_parameters");
    ULVO_LOG(trace) << format_start_parameters(items);
}

int worker_main(const update_function& run_update) {
    bool can_log = false;
    try {
        return run_worker(run_update, can_log);
    } catch (const break_working_process_t& stop) {
        if (can_log && !stop.message.empty()) ULVO_LOG(fatal) << stop.message;
        return stop.exit_code;
    } catch (...) {
        // The logger, the crash handler or the start lines failed: a failure with nothing reported.
        if (can_log) cpplogger::log_current_exception(cpplogger::log_level::fatal, L"The worker could not start");
        return updater::exit_code_failure;
    }
}

void load_openssl_configuration() {
    // Started as the worker account by root, the program runs in the C library's secure mode, in
    // which OpenSSL reads no variable of its environment. That environment is the service's own
    // (no one else could set it), so its configuration file is the one to load, as it would be in
    // a program started by its user. A file that cannot be loaded is passed over, as OpenSSL
    // passes over its default.
    const std::optional<std::string> file = platform::get_environment_variable("OPENSSL_CONF");
    if (!file || file->empty()) return;
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    if (settings == nullptr) return;
    OPENSSL_INIT_set_config_filename(settings, file->c_str());
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
    OPENSSL_INIT_free(settings);
    ERR_clear_error();
}

int program_main(const update_function& run_update) {
    // Before anything of the parameters (the proxy password among them) is read: other processes
    // of the worker account, another instance's worker included, may then neither trace this
    // process nor read its memory. It writes no core file either, which its account could read.
    const std::uint32_t service = platform::parent_process_id();
    if (!platform::make_memory_private()) return updater::exit_code_failure;
    // The service starts the worker to end with it; the start as the worker account lost that.
    if (!platform::end_with_parent(service)) return updater::exit_code_failure;
    platform::ensure_standard_descriptors();
    if (!platform::ignore_write_failure_signals()) return updater::exit_code_failure;
    load_openssl_configuration();
    return worker_main(run_update);
}

}  // namespace fetchwright
