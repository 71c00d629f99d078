/*
 * Puts the audit log on the platform event library, which is loaded by name at run time.
 * Construction loads it, resolves all seven entry points, and registers the event source, in that
 * order; if any step fails, the module is unloaded again before the exception leaves. Each later
 * call checks the handle and its entry point, turns strings into UTF-16, and passes the user's SID
 * in canonical text. A zero return from the library is turned into a thrown exception, using the
 * errno that was cleared just before the call. The destructor deregisters the source before it
 * unloads the module that holds the deregister function.
 */
#include <cerrno>
#include <iomanip>
#include <limits>
#include <sstream>

#include "audit_log/audit_arguments.h"
#include "audit_log/details/logging_strategy.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "platform/dynamic_library.h"

using common::app_error;

namespace audit_log::details {
namespace {

constexpr std::uint16_t category = 1;
// Passed to the library in place of a session id when the caller says it has none.
constexpr std::int32_t no_session_id = -2;

// The library reports a failure through errno; take it before anything else can change it.
[[noreturn]] void throw_library_failure(int error_number, const char* function) {
    // The caller reads errno right after the library call and hands it in here; it becomes the
    // last error before the exception is built.
    win32::set_last_error_from_errno(error_number);
    ULVO_THROW(win32::exception(function));
}

std::wstring address_text(void* address) {
    std::wostringstream text;
    // Used only in the debug list of entry points, where a missing one shows as 0x0.
    text << L"0x" << std::hex << reinterpret_cast<std::uintptr_t>(address);
    return text.str();
}

// The insertion strings as the library takes them: UTF-16 and an array of pointers into them.
struct library_strings {
    explicit library_strings(const std::vector<std::wstring>& params) {
        // The count is checked before any conversion, so more than 65535 strings fail without
        // doing any work.
        if (params.size() > std::numeric_limits<std::uint16_t>::max())
            common::throw_application_error(app_error::too_many_arguments);
        texts.reserve(params.size());
        for (const std::wstring& param : params) texts.push_back(string_conversion::wide_to_utf16(param));
        // The pointers are taken only after every text is in place, and they point into this
        // object's own texts. They stay valid only while this object lives and is not copied or
        // moved.
        for (const std::u16string& text : texts) pointers.push_back(text.c_str());
    }
    std::uint16_t count() const { return static_cast<std::uint16_t>(pointers.size()); }
    // An empty list is passed as a null pointer rather than as the data of an empty vector.
    const char16_t* const* data() const { return pointers.empty() ? nullptr : pointers.data(); }

    std::vector<std::u16string> texts;
    std::vector<const char16_t*> pointers;
};

// The user's SID in its canonical text: the caller's SID text checked, or this process's user.
std::u16string user_sid_text(const std::wstring& sid) {
    ULVO_TRACE_SCOPE("audit_log::details::user_sid_text");
    // An empty SID means the user of this process; any other text is parsed and then written out
    // again, so the library always gets the canonical form.
    const security::sid_ptr value =
        sid.empty() ? security::get_current_process_user_sid() : security::get_sid_from_str(sid);
    return string_conversion::wide_to_utf16(string_conversion::utf8_to_wide(value->to_string()));
}

}  // namespace

normal_logging_strategy::normal_logging_strategy(const std::wstring& source_name, const std::string& library_name)
    : source_name_(source_name) {
    ULVO_TRACE_SCOPE("audit_log::details::normal_logging_strategy::normal_logging_strategy");
    // An empty name is rejected before the library is loaded, so nothing is left to unload.
    if (source_name.empty()) common::throw_application_error(app_error::empty_event_source_name);

    std::uint32_t error = 0;
    std::string loader_text;
    // On failure, load_library fills in the error number and the loader's text, and both go into
    // the thrown exception.
    module_ = platform::load_library(library_name, error, &loader_text);
    if (module_ == nullptr) {
        ULVO_THROW(win32::exception(win32::make_error_code(static_cast<int>(error)), std::string("LoadLibrary")),
                   L"not found library: '", library_name, L"' (", loader_text, L")");
    }

    const auto find = [this](const char* name) { return platform::find_symbol(module_, name); };
    void* const entries[] = {find("TvRegisterEventSourceEx"), find("TvWriteEvent"),
                             find("TvRaiseAlertEx"),          find("TvNotifyConfigChanged"),
                             find("TvNotifyStateChanged"),    find("TvNotifyCommandCompleted"),
                             find("TvDeregisterEventSource")};
    static constexpr const wchar_t* names[] = {L"TvRegisterEventSourceEx", L"TvWriteEvent",
                                               L"TvRaiseAlertEx",          L"TvNotifyConfigChanged",
                                               L"TvNotifyStateChanged",    L"TvNotifyCommandCompleted",
                                               L"TvDeregisterEventSource"};
    bool complete = true;
    // Every entry point is looked up first, so the debug list can show all of the missing ones at
    // once, not just the first.
    for (void* entry : entries) complete = complete && entry != nullptr;
    if (!complete) {
        // The module is unloaded and module_ is cleared before the throw; the destructor does not
        // run after a constructor throws.
        platform::free_library(module_);
        module_ = nullptr;
        std::wostringstream list;
        list << L"Failed to initialize TV event API:\n";
        for (std::size_t i = 0; i < std::size(entries); ++i) {
            list << names[i] << L": " << address_text(entries[i]) << (i + 1 < std::size(entries) ? L"\n" : L"");
        }
        ULVO_LOG(debug) << list.str();
        common::throw_application_error(app_error::event_api_initialization_failed);
    }
    // The casts follow the order of the entries and names arrays; the three lists must stay
    // aligned.
    register_event_source_ = reinterpret_cast<TvRegisterEventSourceEx_t>(entries[0]);
    write_event_ = reinterpret_cast<TvWriteEvent_t>(entries[1]);
    raise_alert_ = reinterpret_cast<TvRaiseAlertEx_t>(entries[2]);
    notify_config_changed_ = reinterpret_cast<TvNotifyConfigChanged_t>(entries[3]);
    notify_state_changed_ = reinterpret_cast<TvNotifyStateChanged_t>(entries[4]);
    notify_command_completed_ = reinterpret_cast<TvNotifyCommandCompleted_t>(entries[5]);
    deregister_event_source_ = reinterpret_cast<TvDeregisterEventSource_t>(entries[6]);

    ULVO_LOG(debug) << L"Registering event source...";
    try {
        const std::u16string product = u"AV";
        const std::u16string source = string_conversion::wide_to_utf16(source_name);
        // Cleared so that a zero handle is reported with the library's own errno and not one left
        // over from earlier.
        errno = 0;
        event_source_ = register_event_source_(product.c_str(), source.c_str());
        if (event_source_ == 0) throw_library_failure(errno, "TvRegisterEventSourceEx");
    } catch (...) {
        platform::free_library(module_);
        module_ = nullptr;
        throw;
    }
    ULVO_LOG(debug) << L"Event source was successfully registered";
    // Only the first read; write_event_message reads the level again for each event.
    audit_level_ = get_audit_level_from_registry();
}

normal_logging_strategy::~normal_logging_strategy() {
    ULVO_TRACE_SCOPE("audit_log::details::normal_logging_strategy::~normal_logging_strategy");
    if (module_ == nullptr) return;
    // The source is deregistered while the module is still loaded. A failure is only logged,
    // because a destructor must not throw.
    if (event_source_ != 0) {
        errno = 0;
        if (deregister_event_source_(event_source_) == 0) {
            const std::uint32_t error = win32::errno_to_win32(errno);
            ULVO_LOG(debug) << L"TvDeregisterEventSource failed with error: " << error;
        }
    }
    if (!platform::free_library(module_)) {
        ULVO_LOG(debug) << L"FreeLibrary failed with error: " << win32::get_last_error();
    }
}

void normal_logging_strategy::write_event_message(std::uint32_t message_id, bool /*audit_flag*/,
                                                  const std::wstring& sid, const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::normal_logging_strategy::write_event_message");
    if (event_source_ == 0) common::throw_application_error(app_error::event_source_not_initialized);
    if (write_event_ == nullptr) common::throw_application_error(app_error::write_event_not_initialized);
    // The strings and the SID are converted before filtering, so a bad SID or too many strings
    // throw even for an event the level would skip.
    const library_strings strings(params);
    const std::u16string user_sid = user_sid_text(sid);
    // The library tells audit outcomes apart itself: an event's type follows its severity alone.
    const std::uint16_t event_type = get_event_type(message_id, false);
    ULVO_LOG(debug) << L"message_id = " << message_id << L", event_type = " << event_type;

    // Read again for each event, so a change to the audit level applies from the next event
    // without rebuilding the strategy.
    audit_level_ = get_audit_level_from_registry();
    if (!filter_message_by_audit_level(audit_level_, event_type)) {
        log_skipped_event(audit_level_, message_id, event_type);
        return;
    }
    errno = 0;
    if (write_event_(event_source_, event_type, category, message_id, user_sid.c_str(), strings.count(), 0,
                     strings.data(), nullptr) == 0) {
        throw_library_failure(errno, "TvWriteEvent");
    }
}

void normal_logging_strategy::raise_alert(std::uint32_t message_id, std::int32_t session_id, bool has_session_id,
                                          const std::wstring& sid, const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::normal_logging_strategy::raise_alert");
    if (event_source_ == 0) common::throw_application_error(app_error::event_source_not_initialized);
    if (raise_alert_ == nullptr) common::throw_application_error(app_error::raise_alert_not_initialized);
    const library_strings strings(params);
    const std::u16string user_sid = user_sid_text(sid);
    const std::uint16_t event_type = get_event_type(message_id, true);
    errno = 0;
    // Alerts pass no audit-level filter at all; with has_session_id false, the session id is
    // replaced by no_session_id.
    if (raise_alert_(event_source_, has_session_id ? session_id : no_session_id, user_sid.c_str(), event_type,
                     category, message_id, strings.count(), 0, strings.data(), nullptr) == 0) {
        throw_library_failure(errno, "TvRaiseAlert");
    }
}

void normal_logging_strategy::notify_state_changed(const std::wstring& text) {
    ULVO_TRACE_SCOPE("audit_log::details::normal_logging_strategy::notify_state_changed");
    if (event_source_ == 0) common::throw_application_error(app_error::event_source_not_initialized);
    if (notify_state_changed_ == nullptr)
        common::throw_application_error(app_error::notify_state_changed_not_initialized);
    // The temporary UTF-16 string lives until the end of the full expression, so the pointer stays
    // valid for the whole call; the call's result is not checked.
    notify_state_changed_(event_source_, string_conversion::wide_to_utf16(text).c_str());
}

void normal_logging_strategy::notify_config_changed(const std::wstring& text) {
    ULVO_TRACE_SCOPE("audit_log::details::normal_logging_strategy::notify_config_changed");
    if (event_source_ == 0) common::throw_application_error(app_error::event_source_not_initialized);
    if (notify_config_changed_ == nullptr)
        common::throw_application_error(app_error::notify_config_changed_not_initialized);
    notify_config_changed_(event_source_, string_conversion::wide_to_utf16(text).c_str());
}

void normal_logging_strategy::notify_command_completed(const std::wstring& command_key, std::uint64_t code) {
    ULVO_TRACE_SCOPE("audit_log::details::normal_logging_strategy::notify_command_completed");
    if (event_source_ == 0) common::throw_application_error(app_error::event_source_not_initialized);
    if (notify_command_completed_ == nullptr)
        common::throw_application_error(app_error::notify_command_completed_not_initialized);
    // Only the low 32 bits of the code reach the library; for example, 0x100000001 arrives as 1.
    notify_command_completed_(event_source_, string_conversion::wide_to_utf16(command_key).c_str(),
                              static_cast<std::uint32_t>(code));
}

}  // namespace audit_log::details
