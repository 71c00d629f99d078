#include <string>
#include <vector>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "updates_management/cron_utils.h"
#include "updates_management/settings_texts.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {
namespace {

constexpr unsigned schedule_alias_column = 2;

const std::wstring& alias_of(const schedule_item_t& item) { return std::get<2>(item); }

}  // namespace

schedule_item_t update_service_impl::find_schedule_item(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::find_schedule_item");
    const std::vector<schedule_item_t> found = schedule_items.filter_objects_by_field(schedule_alias_column, alias);
    if (found.empty()) {
        ULVO_THROW(common::application_exception(common::make_application_error_code(5451)), L"Item alias: ", alias);
    }
    if (found.size() > 1) {
        ULVO_THROW(common::application_exception(common::make_application_error_code(5450)), L"Found ",
                   found.size(), L" items with alias: ", alias);
    }
    return found.front();
}

void update_service_impl::create_schedule_item(const schedule_item_t& item) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::create_schedule_item");
    cron_utils::details::parse_expression(std::get<1>(item));
    const prepared_audit_event event = audit.prepare_config_change(L"", update_schedule_item_to_string(item));
    // The count and the insert share one transaction, so two creations at once leave one item.
    storage->execute_transaction([&](persistence::sqlite_storage&) {
        if (schedule_items.size() != 0) {
            ULVO_THROW(common::application_exception(common::make_application_error_code(5450)));
        }
        schedule_item_t row = item;
        std::get<0>(row) = 0;
        schedule_items.create_item(row);
    });
    event.queue();
}

void update_service_impl::update_schedule_item(const schedule_item_t& item) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::update_schedule_item");
    cron_utils::details::parse_expression(std::get<1>(item));
    schedule_item_t stored = find_schedule_item(alias_of(item));
    schedule_item_t changed = item;
    std::get<0>(changed) = std::get<0>(stored);
    if (changed == stored) return;
    ULVO_LOG(trace) << L"Updating schedule item with alias: " << alias_of(item);
    const prepared_audit_event event =
        audit.prepare_config_change(update_schedule_item_to_string(stored), update_schedule_item_to_string(item));
    schedule_items.update_item(changed);
    event.queue();
}

void update_service_impl::delete_schedule_item(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::delete_schedule_item");
    const schedule_item_t stored = find_schedule_item(alias);
    ULVO_LOG(trace) << L"Deleting update schedule item with alias: " << alias;
    const prepared_audit_event event = audit.prepare_config_change(update_schedule_item_to_string(stored), L"");
    schedule_items.delete_item(stored);
    event.queue();
}

schedule_item_t update_service_impl::get_schedule_item(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_schedule_item");
    schedule_item_t item = find_schedule_item(alias);
    std::get<0>(item) = 0;
    return item;
}

std::vector<std::wstring> update_service_impl::list_schedule_items() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::list_schedule_items");
    std::vector<std::wstring> aliases;
    schedule_items.for_each([&](const schedule_item_t& item) { aliases.push_back(alias_of(item)); });
    return aliases;
}

}  // namespace management::updates::details
