/*
 * Keeps the table of update schedule items, addressed by alias, and allows at most one row in it.
 * Each change first checks that its cron expression parses and comes due. It then prepares an
 * audit event from the old and new text, writes the row, and queues the event only after the
 * write. If the write fails, no audit record is queued. Every lookup by alias goes through
 * find_schedule_item. Callers' ids are replaced, and items handed back carry id 0.
 */
#include <string>
#include <vector>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "updates_management/cron_utils.h"
#include "updates_management/settings_texts.h"
#include "updates_management/settings_rows.h"

using common::app_error;

namespace management::updates::details {
namespace {

// Index of the alias field in a schedule item row, used as the filter column for lookups by alias.
constexpr unsigned schedule_alias_column = 2;

const std::wstring& alias_of(const schedule_item_t& item) { return field::schedule_alias(item); }

}  // namespace

// Returns the single row whose alias matches. No match raises schedule_item_not_found, and two or
// more raise unsupported_scheduler_configuration, so callers get exactly one row or an exception.
schedule_item_t settings_rows::find_schedule_item(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::find_schedule_item");
    const std::vector<schedule_item_t> found = schedule_items_.filter_objects_by_field(schedule_alias_column, alias);
    if (found.empty()) {
        common::throw_application_error(app_error::schedule_item_not_found, L"Item alias: ", alias);
    }
    if (found.size() > 1) {
        common::throw_application_error(app_error::unsupported_scheduler_configuration, L"Found ", found.size(),
                                        L" items with alias: ", alias);
    }
    return found.front();
}

void settings_rows::create_schedule_item(const schedule_item_t& item) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::create_schedule_item");
    // Validation runs before any storage access, so an expression that does not parse or never
    // comes due leaves the table untouched.
    cron_utils::details::check_comes_due(cron_utils::details::parse_expression(field::cron_string(item)));
    const prepared_audit_event event = audit_.prepare_config_change(L"", update_schedule_item_to_string(item));
    // The count and the insert share one transaction, so two creations at once leave one item.
    context_.storage->execute_transaction([&](persistence::sqlite_storage&) {
        if (schedule_items_.size() != 0) {
            common::throw_application_error(app_error::unsupported_scheduler_configuration);
        }
        schedule_item_t row = item;
        // The caller's id is discarded, and the row is inserted with id 0.
        field::id(row) = 0;
        schedule_items_.create_item(row);
    });
    // Queued only after the transaction returns. If the count check throws, the prepared event is
    // dropped without being queued.
    event.queue();
}

void settings_rows::update_schedule_item(const schedule_item_t& item) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::update_schedule_item");
    cron_utils::details::check_comes_due(cron_utils::details::parse_expression(field::cron_string(item)));
    // The alias is the lookup key, so an update cannot rename an item. A missing alias throws
    // before anything is written.
    schedule_item_t stored = find_schedule_item(alias_of(item));
    schedule_item_t changed = item;
    // Copying the stored id makes the comparison below cover content only. Resubmitting an
    // unchanged item therefore writes nothing and audits nothing.
    field::id(changed) = field::id(stored);
    if (changed == stored) return;
    ULVO_LOG(trace) << L"Updating schedule item with alias: " << alias_of(item);
    const prepared_audit_event event =
        audit_.prepare_config_change(update_schedule_item_to_string(stored), update_schedule_item_to_string(item));
    schedule_items_.update_item(changed);
    event.queue();
}

void settings_rows::delete_schedule_item(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::delete_schedule_item");
    const schedule_item_t stored = find_schedule_item(alias);
    ULVO_LOG(trace) << L"Deleting update schedule item with alias: " << alias;
    const prepared_audit_event event = audit_.prepare_config_change(update_schedule_item_to_string(stored), L"");
    schedule_items_.delete_item(stored);
    event.queue();
}

schedule_item_t settings_rows::get_schedule_item(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::get_schedule_item");
    schedule_item_t item = find_schedule_item(alias);
    // The row id is cleared so it is not handed out of this class.
    field::id(item) = 0;
    return item;
}

std::vector<std::wstring> settings_rows::list_schedule_items() {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::list_schedule_items");
    std::vector<std::wstring> aliases;
    // One alias per stored row, in the order for_each visits them. An empty table gives an empty
    // list.
    schedule_items_.for_each([&](const schedule_item_t& item) { aliases.push_back(alias_of(item)); });
    return aliases;
}

}  // namespace management::updates::details
