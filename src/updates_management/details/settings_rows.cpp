/*
 * Builds the settings store from a service context and ensures the storage holds its base rows.
 * prepare makes sure exactly one update settings row exists and remembers its id. It also makes
 * sure at least one update source exists, creating defaults when a table is empty. The source and
 * schedule item lists get callbacks into this object that derive copy aliases from each list's own
 * contents.
 */
#include "updates_management/settings_rows.h"

#include <utility>

#include "common/default_update_server.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"

using common::app_error;

namespace management::updates::details {

update_settings_t get_default_update_settings() {
    ULVO_TRACE_SCOPE("management::updates::details::get_default_update_settings");
    // Automatic updates start off, and the other fields take fixed defaults.
    return update_settings_t{0, 3, 30, auto_update_state_t::off};
}

https_downloader_parameters_t get_default_https_downloader_parameters() {
    ULVO_TRACE_SCOPE("management::updates::details::get_default_https_downloader_parameters");
    // The default HTTPS source uses the shared default server host and a direct connection. Proxy
    // authentication is off, and the proxy address and credentials are empty.
    return https_downloader_parameters_t{common::default_update_server_host,
                                         43442,
                                         L"unknown",
                                         1024,
                                         28800,
                                         1,
                                         5000,
                                         proxy_mode_t::direct_connection,
                                         L"",
                                         0,
                                         false,
                                         L"",
                                         L""};
}

update_source_parameters_t get_default_update_source_parameters() {
    ULVO_TRACE_SCOPE("management::updates::details::get_default_update_source_parameters");
    // Id 0, HTTPS source using the defaults above, an empty filesystem part, alias default, not
    // predefined.
    return update_source_parameters_t{
        0, update_source_t::https, get_default_https_downloader_parameters(), filesystem_downloader_parameters_t{},
        L"default", false};
}

// sources_ and schedule_items_ use context_.storage after context_ has been moved in. Members
// initialize in declaration order, so context_ must stay declared before both lists. The lambdas
// capture this to call back for copy aliases.
settings_rows::settings_rows(service_context context, audit_functions audit,
                             update_task_scheduler::callbacks scheduler_calls)
    : context_(std::move(context)),
      audit_(std::move(audit)),
      scheduler_calls_(std::move(scheduler_calls)),
      sources_(context_.storage.get(),
               [this](const std::wstring& alias) { return get_copy_alias_for_sources(alias); }),
      schedule_items_(context_.storage.get(),
                      [this](const std::wstring& alias) { return get_copy_alias_for_schedule_items(alias); }) {}

// The scheduler is released here, before any member of this object is destroyed.
settings_rows::~settings_rows() { drop_scheduler(); }

void settings_rows::prepare() {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::prepare");
    const std::vector<std::int64_t> settings_ids = context_.storage->retrieve_ids<update_settings_t>();
    // No row gets a default row, exactly one is adopted, and several are rejected rather than one
    // being picked.
    if (settings_ids.empty()) {
        settings_row_id_ = context_.storage->create(get_default_update_settings());
    } else if (settings_ids.size() == 1) {
        settings_row_id_ = settings_ids.front();
    } else {
        common::throw_application_error(app_error::invalid_update_service_settings, L"Update settings ids count: ",
                                        settings_ids.size());
    }

    const std::vector<std::int64_t> source_ids = sources_.retrieve_ids();
    // Only an empty source table gets the default source; existing sources are left as they are.
    if (source_ids.empty()) {
        update_source_parameters_t source = get_default_update_source_parameters();
        sources_.create_item(source);
    }
    // The count is taken before the default is created, so a first run logs 0.
    ULVO_LOG(trace) << L"Update source parameters ids count: " << source_ids.size();
}

std::wstring settings_rows::get_copy_alias_for_sources(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::get_copy_alias");
    return settings_list::get_copy_alias(sources_, alias);
}

std::wstring settings_rows::get_copy_alias_for_schedule_items(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::get_copy_alias");
    return settings_list::get_copy_alias(schedule_items_, alias);
}

}  // namespace management::updates::details
