#include "audit_log/catalogue_check.h"

#include <exception>
#include <string>

#include "audit_log/audit_log.h"
#include "common/fs_utils.h"
#include "common/product_registry_settings.h"
#include "common/security.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/message_format.h"
#include "logger/cpplogger.h"

namespace audit_log {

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
    ULVO_THROW(localization::localization_exception("Localization .dll file doesn't exist."), L"File path for found: ",
               path);
}

}  // namespace audit_log
