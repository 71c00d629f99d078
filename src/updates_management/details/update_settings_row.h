// update_service_impl::update_settings_row, for the sources that keep a single-row table.
#pragma once

#include <functional>

#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {

// Makes the table hold exactly one row, built by `row_maker`, and returns that row's id. `result`
// starts at `key`.
template <class Row>
std::int64_t update_service_impl::update_settings_row(std::int64_t key, const std::function<void(Row&)>& row_maker) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::update_settings_row");
    std::int64_t result = key;
    // The count, the check and the write see one state of the table.
    storage->execute_transaction([&](persistence::sqlite_storage& store) {
        // The row is updated in place only when it is the table's single row and has this key.
        // Otherwise every row is replaced, so two rows, or one row with another key, end up as one
        // new row.
        if (store.count_rows<Row>() == 1 && store.exists<Row>(key)) {
            ULVO_LOG(trace) << L"Updating row...";
            Row row = store.get_item<Row>(key);
            row_maker(row);
            // The row's first field is forced back to `key` after `row_maker`, so the maker cannot
            // move the update to another row.
            std::get<0>(persistence::row_fields<Row>::tie(row)) = key;
            store.update(row);
            result = key;
            return;
        }
        ULVO_LOG(trace) << L"Recreating row...";
        // An empty filter matches every row, so this clears the table before the new row is
        // created.
        store.remove(persistence::query_filter<Row>());
        ULVO_LOG(trace) << L"Creating row...";
        Row row{};
        row_maker(row);
        // The new row's id comes from the store and can differ from `key`; callers must use the
        // returned value.
        result = store.create(row);
    });
    return result;
}

}  // namespace management::updates::details
