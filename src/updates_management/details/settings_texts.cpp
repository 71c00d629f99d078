/*
 * Turns update settings rows and their enumerations into localized text for logs and audit
 * records. Each enumeration value maps to a message id equal to a first id plus the value. A range
 * check comes first and throws that enumeration's own error. The stream operators build the log
 * renderings, and the details functions build the audit descriptions. Neither shows the proxy
 * password: logs mask it, and audit text reports only whether it changed. Boolean fields use
 * separate true/false message pairs for logs and for audit.
 */
#include "updates_management/settings_texts.h"

#include <vector>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "localization/message.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace management::updates {

namespace {

// The localized name of an enumeration value, or the enumeration's error with "<label><value>".
template <class Enum>
std::wstring enumeration_text(Enum value, std::uint32_t count, std::uint32_t first_id, app_error error_code,
                              const wchar_t* label) {
    // Example: a proxy mode of 2 gives message proxy_mode_first + 2. A value of 3, with count 3,
    // throws invalid_proxy_mode with the text "Proxy mode: 3". The count passed in must equal the
    // number of consecutive message ids starting at first_id.
    const auto number = static_cast<std::uint32_t>(value);
    if (number >= count) {
        common::throw_application_error(error_code, label, number);
    }
    return localization::get_message(first_id + number);
}

std::wstring task_state_text(task_state_t state) {
    return enumeration_text(state, 5, text_ids::task_state_first, app_error::invalid_task_state, L"Task state: ");
}

std::wstring auto_update_state_text(auto_update_state_t state) {
    return enumeration_text(state, 2, text_ids::auto_update_state_first, app_error::invalid_auto_update_state,
                            L"Automatic update state: ");
}

std::wstring update_source_text(update_source_t source, const wchar_t* label) {
    return enumeration_text(source, 2, text_ids::update_source_first, app_error::invalid_update_source, label);
}

std::wstring proxy_mode_text(proxy_mode_t mode) {
    return enumeration_text(mode, 3, text_ids::proxy_mode_first, app_error::invalid_proxy_mode, L"Proxy mode: ");
}

std::wstring flag_text(bool flag, std::uint32_t true_id, std::uint32_t false_id) {
    return localization::get_message(flag ? true_id : false_id);
}

// Any non-empty password becomes six asterisks, whatever its length. An empty one stays empty, so
// the log still shows that none is set.
std::wstring masked_password(const std::wstring& password) { return password.empty() ? password : L"******"; }

}  // namespace

std::wostream& operator<<(std::wostream& stream, task_state_t state) { return stream << task_state_text(state); }

std::wostream& operator<<(std::wostream& stream, auto_update_state_t state) {
    return stream << auto_update_state_text(state);
}

std::wostream& operator<<(std::wostream& stream, update_source_t source) {
    return stream << update_source_text(source, L"Update source: ");
}

std::wostream& operator<<(std::wostream& stream, proxy_mode_t mode) { return stream << proxy_mode_text(mode); }

std::wostream& operator<<(std::wostream& stream, const https_downloader_parameters_t& p) {
    const auto& [host, port, user_name, block_size, timeout, between_retries, retry_count, proxy_mode, proxy_address,
                 proxy_port, proxy_authentication, proxy_user_name, proxy_password] = p;
    return stream << localization::get_message_with_args(
               text_ids::https_parameters_rendering, host, port, user_name, block_size, timeout, between_retries,
               retry_count, proxy_mode_text(proxy_mode), proxy_address, proxy_port,
               flag_text(proxy_authentication, text_ids::log_true, text_ids::log_false), proxy_user_name,
               masked_password(proxy_password));
}

std::wostream& operator<<(std::wostream& stream, const update_source_parameters_t& row) {
    const auto& [id, source, https, filesystem, alias, predefined] = row;
    (void)id;
    std::wostringstream https_text;
    // The qualified call picks this namespace's HTTPS operator. It renders into a separate stream
    // so the result can be passed as a single message argument.
    management::updates::operator<<(https_text, https);
    // The row id is left out of the log text, and each source ends with a newline.
    return stream << localization::get_message_with_args(
                         text_ids::source_rendering, alias, flag_text(predefined, text_ids::log_true, text_ids::log_false),
                         update_source_text(source, L"Update source: "), https_text.str(), field::updates_source_directory(filesystem))
                  << L'\n';
}

std::wostream& operator<<(std::wostream& stream, const schedule_item_t&) { return stream; }

namespace details {

std::wstring update_source_to_string(update_source_t source) { return update_source_text(source, L"Source: "); }

std::wstring proxy_mode_to_string(proxy_mode_t mode) { return proxy_mode_text(mode); }

// Returns 1 when the proxy password differs and 2 when it is the same.
// audit_password_change_to_string turns these codes into audit true and false. This function never
// returns 0.
int was_password_changed(const update_source_parameters_t& old_row, const update_source_parameters_t& new_row) {
    return field::proxy_password(field::https_downloader_parameters(old_row)) !=
                   field::proxy_password(field::https_downloader_parameters(new_row))
               ? 1
               : 2;
}

// Code 0 means no password change is reported and gives an empty string. Any code outside 0 to 2
// throws invalid_audit_password_change.
std::wstring audit_password_change_to_string(int value) {
    switch (value) {
        case 0:
            return std::wstring();
        case 1:
            return localization::get_message(text_ids::audit_true);
        case 2:
            return localization::get_message(text_ids::audit_false);
        default:
            common::throw_application_error(app_error::invalid_audit_password_change, L"Value: ", value);
    }
}

std::wstring update_source_parameters_to_string(const update_source_parameters_t& row, int password_change) {
    ULVO_TRACE_SCOPE("management::updates::details::update_source_parameters_to_string");
    const auto& [id, source, https, filesystem, alias, predefined] = row;
    (void)id;
    (void)predefined;
    const auto& [host, port, user_name, block_size, timeout, between_retries, retry_count, proxy_mode, proxy_address,
                 proxy_port, proxy_authentication, proxy_user_name, proxy_password] = https;
    (void)proxy_password;
    // Code 0 selects source_state_description instead of source_description. The password itself
    // is never an argument, only the change text.
    return localization::get_message_with_args(
        password_change == 0 ? text_ids::source_state_description : text_ids::source_description, alias,
        update_source_to_string(source), host, port, user_name, block_size,
        timeout, between_retries, retry_count, proxy_mode_to_string(proxy_mode), proxy_address, proxy_port,
        flag_text(proxy_authentication, text_ids::audit_true, text_ids::audit_false), proxy_user_name,
        audit_password_change_to_string(password_change), field::updates_source_directory(filesystem));
}

std::wstring update_settings_to_string(const update_settings_t& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::update_settings_to_string");
    // Only the kept-updates count and the task info storage time are described; the automatic
    // update state is not part of this text.
    return localization::get_message_with_args(text_ids::settings_description,
                                               field::number_of_updates_to_keep(settings),
                                               field::max_task_info_storage_time_days(settings));
}

std::wstring update_schedule_item_to_string(const schedule_item_t& item) {
    ULVO_TRACE_SCOPE("management::updates::details::update_schedule_item_to_string");
    const auto& [id, cron_string, schedule_alias, source_alias, predefined] = item;
    (void)id;
    // predefined is passed as 1 or 0 for the message to format, and the id is left out.
    return localization::get_message_with_args(text_ids::schedule_item_description, schedule_alias,
                                               predefined ? 1 : 0, cron_string, source_alias);
}

}  // namespace details
}  // namespace management::updates
