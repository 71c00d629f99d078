/*
 * Gathers facts about the running program and the machine (OS name, CPU, RAM and the loaded
 * modules with their versions) and writes them as UTF-8 text into a per-program info file in a log
 * directory. write_to_file_info_about_current_process drives the work: it lists the modules, reads
 * the program's version and builds computer_info. format_info then composes the text, and
 * write_to_file_info replaces the file with it. A version comes from the build-time numbers for
 * the running executable, else from a ".so." suffix in the file name, else it is "unknown".
 * Failures to list modules, read versions or write the file are logged and end in placeholder text
 * or an early return.
 */
#include "common/version_info_helper.h"

#include "common/details/native_path.h"
#include "common/path_helpers.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "common/system_traits.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/files.h"
#include "platform/system_info.h"

#ifndef ULVO_VERSION_MAJOR
#error "the program's version must be given at build time"
#endif

namespace version_info_helper {
namespace {

using common::details::native_path;

// The text of the calling thread's last error.
std::wstring last_error_text() {
    return string_conversion::utf8_to_wide_lenient(win32::make_last_error_code().message());
}

std::wstring built_in_version() {
    // Each number is followed by a dot, the last one included: major 1, minor 2, patch 3 and tweak
    // 4 give "1.2.3.4.".
    return std::to_wstring(ULVO_VERSION_MAJOR) + L"." + std::to_wstring(ULVO_VERSION_MINOR) + L"." +
           std::to_wstring(ULVO_VERSION_PATCH) + L"." + std::to_wstring(ULVO_VERSION_TWEAK) + L".";
}

// Linux libraries carry no version resource; what they have is the version their file name ends
// with after ".so." (the soname's, or the release's: "libssl.so.3", "libstdc++.so.6.0.30").
// Empty when the name has none.
std::wstring version_in_file_name(const std::wstring& path) {
    // With no '/' in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    const std::wstring name = path.substr(path.rfind(L'/') + 1);
    // The last ".so." wins, so "a.so.1.so.2" yields "2".
    const std::size_t marker = name.rfind(L".so.");
    if (marker == std::wstring::npos) return {};
    // The 4 skips the ".so." marker itself: "libstdc++.so.6.0.30" gives "6.0.30".
    const std::wstring version = name.substr(marker + 4);
    bool digit_seen = false;
    // Only digits and dots are accepted: "libfoo.so.1a" gives an empty result, and so does
    // "libfoo.so..", which has no digit.
    for (const wchar_t c : version) {
        if (c >= L'0' && c <= L'9') {
            digit_seen = true;
        } else if (c != L'.') {
            return {};
        }
    }
    return digit_seen ? version : std::wstring();
}

}  // namespace

computer_info get_computer_info() {
    ULVO_TRACE_SCOPE("version_info_helper::get_computer_info");
    return computer_info{system_traits::get_os_name(), details::get_cpu_info(), details::get_ram_info()};
}

std::wstring get_file_version(const std::wstring& path) {
    ULVO_TRACE_SCOPE("version_info_helper::get_file_version");
    bool is_program = false;
    // Asks whether `path` is the running executable. If that cannot even be determined, the
    // version is "unknown" and the last error is logged.
    const bool examined = platform::is_running_executable(native_path(path), is_program);
    if (!examined) {
        ULVO_LOG(warn) << L"The version of " << path << L" could not be read: " << last_error_text();
        return L"unknown";
    }
    // The running program reports its compiled-in version instead of anything found on disk.
    if (is_program) return built_in_version();
    std::wstring version = version_in_file_name(path);
    ULVO_LOG(debug) << L"No version data in " << path << L"; "
                    << (version.empty() ? L"its file name carries no version either" : L"its file name says " + version);
    if (version.empty()) version = L"unknown";
    return version;
}

std::vector<std::wstring> get_loaded_modules_path_to_process() {
    ULVO_TRACE_SCOPE("version_info_helper::get_loaded_modules_path_to_process");
    std::vector<std::string> snapshot;
    if (!platform::loaded_modules(snapshot)) {
        ULVO_LOG(warn) << L"CreateToolhelp32Snapshot failed, get_last_error: " << last_error_text();
        // The result is one "unknown" entry rather than an empty list, so format_info still writes
        // a Modules section for it.
        return {L"unknown"};
    }
    return details::get_modules(snapshot);
}

void write_to_file_info_about_current_process(const std::wstring& log_directory) {
    ULVO_TRACE_SCOPE("version_info_helper::write_to_file_info_about_current_process");
    const std::vector<std::wstring> modules = get_loaded_modules_path_to_process();
    const std::wstring program = security::get_current_module_file_name();
    const std::wstring version = get_file_version(program);
    details::write_to_file_info(log_directory, program, get_computer_info(), version, modules);
}

namespace details {

std::wstring get_cpu_info() {
    ULVO_TRACE_SCOPE("version_info_helper::details::get_cpu_info");
    const system_traits::cpu_info cpu = system_traits::get_CPU();
    return L"\tplatform: " + cpu.platform + L"\n\tnumber of logical processors: " +
           std::to_wstring(cpu.number_of_logical_processors) + L"\n\tcore max speed: " +
           std::to_wstring(cpu.max_speed_mhz) + L" MHz\n";
}

std::wstring get_ram_info() {
    ULVO_TRACE_SCOPE("version_info_helper::details::get_ram_info");
    try {
        return std::to_wstring(system_traits::get_ram_mb()) + L" MB";
    } catch (...) {
        // Any exception from get_ram_mb is turned into this placeholder, so the report is still
        // written.
        return L"1 MB";
    }
}

std::vector<std::wstring> get_modules(const std::vector<std::string>& snapshot) {
    ULVO_TRACE_SCOPE("version_info_helper::details::get_modules");
    if (snapshot.empty()) {
        // Sets the thread's last error so that the logged text names "no more files" instead of
        // whatever error was left over.
        win32::set_last_error(win32::error_no_more_files);
        ULVO_LOG(warn) << L"Module32First failed, get_last_error: " << last_error_text();
        return {};
    }
    std::vector<std::wstring> modules;
    modules.reserve(snapshot.size());
    for (const std::string& path : snapshot) modules.push_back(string_conversion::utf8_to_wide_lenient(path));
    return modules;
}

std::string format_info(const computer_info& info, const std::wstring& program_version,
                        const std::vector<std::wstring>& modules) {
    // The report is assembled as wide text and converted to UTF-8 once at the end.
    std::wstring text = L"Product is: Anti-Malware\nOS: " + info.os + L"\nRAM: " + info.ram + L"\nCPU: " + info.cpu +
                        L"\nFile version : " + program_version + L"\n";
    if (!modules.empty()) {
        text += L"\nModules:\n";
        for (const std::wstring& module : modules) {
            // Each module's version is read while formatting, so format_info touches the file
            // system once per module.
            text += L"Path: " + module + L", version: " + get_file_version(module) + L"\n";
        }
    }
    return string_conversion::wide_to_utf8(text);
}

void write_to_file_info(const std::wstring& log_directory, const std::wstring& program_path,
                        const computer_info& info, const std::wstring& program_version,
                        const std::vector<std::wstring>& modules) {
    ULVO_TRACE_SCOPE("version_info_helper::details::write_to_file_info");
    const std::string text = format_info(info, program_version, modules);
    const std::wstring path = path_helpers::concatenate_paths(
        log_directory, L"info_file." + path_helpers::get_base_name(program_path) + L".log");
    // Replaced on every start. What another account may have put at the name (a link, a FIFO, a
    // file of its own) is refused, never written through or waited on.
    platform::own_file_refusal refusal = platform::own_file_refusal::none;
    const platform::unique_fd file =
        platform::open_own_file(native_path(path), platform::open_mode::create_or_truncate, 0640, &refusal);
    if (!file) {
        // A refusal means an existing object at the name was rejected rather than a system call
        // failing, so its reason text is logged instead of the last error.
        if (refusal != platform::own_file_refusal::none) {
            ULVO_LOG(warn) << L"Could not open information file.File name: " << path << L", refused: "
                           << string_conversion::utf8_to_wide_lenient(platform::own_file_refusal_text(refusal));
            return;
        }
        ULVO_LOG(warn) << L"Could not open information file.File name: " << path << L", get_last_error: "
                       << last_error_text();
        return;
    }
    std::size_t written = 0;
    // The data is synced after writing so it is on disk when the function returns. A failed write
    // or a failed sync is only logged.
    if (!platform::write_fully(file.get(), text.data(), text.size(), written) || !platform::sync(file.get())) {
        ULVO_LOG(warn) << L"Could not write information to the file. File name: " << path << L", get_last_error: "
                       << last_error_text();
    }
}

}  // namespace details

}  // namespace version_info_helper
