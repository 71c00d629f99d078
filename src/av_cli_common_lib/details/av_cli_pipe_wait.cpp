#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "av_cli_common_lib/av_cli_utils.h"
#include "platform/environment.h"
#include "rpc_light/client_channel.h"

namespace av_cli {
namespace {

// Tests of the whole program shorten the wait through ULVO_TEST_CLOCK_SCALE=N: the wait's clock
// runs N times faster and each attempt of the channel's wait takes an N-th of its time, so the
// attempts and their limit keep their shape.
std::int64_t clock_scale() {
    const std::optional<std::string> value = platform::get_environment_variable("ULVO_TEST_CLOCK_SCALE");
    if (!value) return 1;
    try {
        const long scale = std::stol(*value);
        return scale >= 1 ? scale : 1;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace

bool wait_for_pipe() {
    const std::int64_t scale = clock_scale();
    pipe_channel::details::client_settings settings;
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
