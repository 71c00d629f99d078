/*
 * Keeps the command effect reported last in one process-wide slot: each report replaces the one
 * before it, and forgetting empties the slot.
 */
#include "av_cli_common_lib/command_effect.h"

#include <utility>

namespace av_cli {

namespace {

std::optional<command_effect>& reported() noexcept {
    static std::optional<command_effect> effect;
    return effect;
}

}  // namespace

void report_command_effect(std::wstring done, std::wstring lost) {
    reported() = command_effect{std::move(done), std::move(lost)};
}

const std::optional<command_effect>& reported_command_effect() noexcept { return reported(); }

void forget_command_effect() noexcept { reported().reset(); }

}  // namespace av_cli
