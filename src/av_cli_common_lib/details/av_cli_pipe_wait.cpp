/*
 * Waits for the management pipe with the clock and the channel's retry settings scaled by one
 * factor, so the wait can run faster than real time.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "av_cli_common_lib/av_cli_utils.h"
#include "rpc_light/client_channel.h"

namespace av_cli {

bool wait_for_pipe(std::int64_t clock_scale) {
    const std::int64_t scale = std::max<std::int64_t>(clock_scale, 1);
    pipe_channel::details::client_settings settings;
    // With scale 10 the clock reads ten times the real milliseconds and retries last a tenth as
    // long; a scale below 1 counts as 1.
    settings.open_retry_limit_ms = static_cast<std::uint32_t>(settings.open_retry_limit_ms / scale);
    settings.open_retry_sleep_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(settings.open_retry_sleep_ms / scale, 1));
    return details::wait_for_pipe(details::pipe_wait_environment{
        [settings](const std::wstring& name, const std::function<bool()>& interrupted) {
            pipe_channel::wait_for_named_pipe(name, interrupted, settings);
        },
        [scale] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()) * scale;
        }});
}

}  // namespace av_cli
