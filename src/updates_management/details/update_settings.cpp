/*
 * Reads and writes the single row of common update settings. Settings come back without their
 * storage id. A write checks ranges, prepares an audit event holding the old and new text, stores
 * the row, and queues the event only after the store succeeds. The write reports whether the
 * kept-package count changed, so its caller can start removing surplus packages.
 */
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"
#include "updates_management/settings_texts.h"
#include "updates_management/settings_rows.h"

using common::app_error;

namespace management::updates::details {
namespace {

// Compares only the three settings values and ignores the id, so a request that differs from the
// stored row only in its id counts as no change.
bool same_values(const update_settings_t& a, const update_settings_t& b) {
    return field::number_of_updates_to_keep(a) == field::number_of_updates_to_keep(b) &&
           field::max_task_info_storage_time_days(a) == field::max_task_info_storage_time_days(b) &&
           field::auto_update_state(a) == field::auto_update_state(b);
}

// Upper bounds for the two counts; each range starts at 1, and 0 is refused.
constexpr std::uint32_t most_packages_kept = 100000;
constexpr std::uint32_t most_days_jobs_kept = 10000;

// The catalogue's texts of these codes say neither which value nor what is allowed; the person who
// set it reads both in the refusal.
[[noreturn]] void throw_out_of_range(app_error code, const char* what, std::uint32_t most, std::uint32_t given) {
    // Example: a kept count of 0 gives "The number of update packages to keep must be from 1 to
    // 100000, not 0.".
    ULVO_THROW(common::application_exception(common::make_error_code(code),
                                             std::string(what) + " must be from 1 to " + std::to_string(most) +
                                                 ", not " + std::to_string(given) + "."));
}

void validate_update_settings(const update_settings_t& settings) {
    const std::uint32_t kept = field::number_of_updates_to_keep(settings);
    if (kept == 0 || kept > most_packages_kept) {
        throw_out_of_range(app_error::invalid_kept_package_count, "The number of update packages to keep",
                           most_packages_kept, kept);
    }
    const std::uint32_t days = field::max_task_info_storage_time_days(settings);
    if (days == 0 || days > most_days_jobs_kept) {
        throw_out_of_range(app_error::invalid_task_keep_time, "The number of days an update job's information is kept",
                           most_days_jobs_kept, days);
    }
    // Stored, any other state would keep scheduled updates off without a word.
    const auto state = static_cast<std::uint32_t>(field::auto_update_state(settings));
    // Any value above `on` is refused, by its numeric value.
    if (state > static_cast<std::uint32_t>(auto_update_state_t::on)) {
        common::throw_application_error(app_error::invalid_auto_update_state, L"Automatic update state: ", state);
    }
}

}  // namespace

update_settings_t settings_rows::get_update_settings() {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::get_update_settings");
    // The id is loaded at each read rather than fixed when the object is built.
    update_settings_t settings = context_.storage->get_item<update_settings_t>(settings_row_id_.load());
    // Callers never see the storage id; `set_update_settings` puts it back before writing.
    field::id(settings) = 0;
    return settings;
}

bool settings_rows::set_update_settings(const update_settings_t& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::set_update_settings");
    const update_settings_t old = get_update_settings();
    bool kept_number_changed = false;
    // Validation runs only on a change, so resubmitting the stored values succeeds without a check
    // or an audit event.
    if (!same_values(settings, old)) {
        validate_update_settings(settings);
        const prepared_audit_event event =
            audit_.prepare_config_change(update_settings_to_string(old), update_settings_to_string(settings));
        update_settings_t row = settings;
        field::id(row) = settings_row_id_.load();
        context_.storage->update(row);
        event.queue();
        // Example: a stored count of 3 and a new count of 5 give true; changing only the days
        // gives false.
        kept_number_changed = field::number_of_updates_to_keep(settings) != field::number_of_updates_to_keep(old);
    }
    return kept_number_changed;
}

}  // namespace management::updates::details
