// The state of one worker run and the transitions it may take:
// starting -> running -> completed | canceled | failed, and starting -> failed.
//
// Guarded by a recursive mutex, so a step that already holds lock() may change the state. Any
// thread.
#pragma once

#include <mutex>

#include "updater_lib/fetchwright_manager.h"

namespace updater::details {

class fetchwright_state_machine {
public:
    fetchwright_state get() const;
    // The same state again changes nothing. Otherwise logs "Switching fetchwright state from <old>
    // to <new>" at TRACE and takes the new state when the table allows it: 5395 when it does not,
    // 5393 for a value that is no state.
    void update_state(fetchwright_state next);
    // Holds the state still across a compound step.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

private:
    mutable std::recursive_mutex mutex_;
    fetchwright_state state_ = fetchwright_state::starting;
};

}  // namespace updater::details
