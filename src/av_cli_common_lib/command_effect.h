// What the command of this run has done that stays done, whatever becomes of its output: a job
// made, a setting changed. A handler reports it once its change is made, before it prints; the
// host reads it when standard output could not be written (a full disk), to say what was done and
// what was lost, so that a script does not take the command for one that never ran, and run it
// again.
//
// Main thread only: the client runs one command per process.
#pragma once

#include <optional>
#include <string>

namespace av_cli {

struct command_effect {
    std::wstring done;  // what was done, as a clause: "update job 6 was queued"
    std::wstring lost;  // what of the output tells it: "its id", or "the command's output"
};

// Records what the command has done; a later report replaces an earlier one.
void report_command_effect(std::wstring done, std::wstring lost = L"the command's output");
// What was reported since the start (or the last forget), if anything.
const std::optional<command_effect>& reported_command_effect() noexcept;
// Forgets what was reported (tests run several commands in one process).
void forget_command_effect() noexcept;

}  // namespace av_cli
