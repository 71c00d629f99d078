#include "audit_log/catalogue_check.h"

#include <exception>
#include <string>

#include "audit_log/audit_log.h"
#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/security.h"
#include "common/setting_command.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/message_format.h"
#include "logger/cpplogger.h"

namespace audit_log {
namespace {

// The file name the package installs the catalogue under, in InstallDir.
constexpr const wchar_t* installed_catalogue = L"ulvo_messages.xml";

std::string escaped(const std::wstring& text) {
    return string_conversion::wide_to_utf8(string_conversion::escape_controls(text));
}

// Why a catalogue that the settings name is missing, in the words of the settings an administrator
// changes: the path looked for, the two settings it is made of, and the fix where one is plain.
std::string missing_catalogue_text(const std::wstring& path) {
    std::string text = "The message catalogue " + escaped(path) + " does not exist";
    std::wstring install_dir;
    std::wstring name;
    try {
        install_dir = product_registry_settings::get_install_path();
        name = product_names::get_localization_dll_name();
    } catch (const std::exception&) {
        // The path was made of both a moment ago; a registry file changed since says no more.
        return text +
               ": it is the file that the setting TextResources names in the directory of the setting InstallDir";
    }
    std::wstring quoted_name;
    string_conversion::append_escaped_controls(quoted_name, name, true);
    text += ": it is the file that the setting TextResources (\"" + string_conversion::wide_to_utf8(quoted_name) +
            "\") names in the directory of the setting InstallDir (" + escaped(install_dir) + ")";
    if (!fs_utils::directory_exists(install_dir)) return text + ", and that directory does not exist";
    const std::wstring installed = path_helpers::concatenate_paths(install_dir, installed_catalogue);
    if (name != installed_catalogue && fs_utils::file_exists(installed)) {
        return text + "; the catalogue the package installs is there: " +
               setting_command::set_server_text("TextResources", string_conversion::wide_to_utf8(installed_catalogue));
    }
    return text;
}

}  // namespace

void require_message_catalogue() {
    ULVO_TRACE_SCOPE("audit_log::require_message_catalogue");
    const std::wstring path = product_registry_settings::get_localization_dll_path();
    if (fs_utils::file_exists(path)) return;
    try {
        const auto [sid, session_id] = security::get_current_process_sid_and_session_id();
        raise_critical_error(session_id, sid, L"File not found: " + path);
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't write an event to the audit log. Error: " << e.what();
    }
    ULVO_THROW(localization::localization_exception(missing_catalogue_text(path)), L"File path for found: ", path);
}

}  // namespace audit_log
