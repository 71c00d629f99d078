// The one way a task undoes a step after a failure. A compensation runs while an error is already
// on its way to the task's caller, so it must never throw (a scope guard that throws ends the
// process): each step catches and logs its own failure, and the next step runs regardless.
// Any thread.
#pragma once

#include <exception>

#include "logger/cpplogger.h"
#include "updates_management/details/exception_text.h"

namespace management::updates::details {

// Runs `step`; a failure is logged as "Undoing a failed <task>: <what> failed: <text>" and
// swallowed.
template <class Step>
void compensate(const wchar_t* task, const wchar_t* what, Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        try {
            ULVO_LOG(error) << L"Undoing a failed " << task << L": " << what << L" failed: " << exception_text(e);
        } catch (...) {
        }
    } catch (...) {
        try {
            ULVO_LOG(error) << L"Undoing a failed " << task << L": " << what << L" failed.";
        } catch (...) {
        }
    }
}

}  // namespace management::updates::details
