#include "av_cli_common_lib/av_cli_utils.h"

#include "rpc_light/client_channel.h"

namespace av_cli {

bool wait_for_pipe() {
    return details::wait_for_pipe(details::pipe_wait_environment{
        [](const std::wstring& name, const std::function<bool()>& interrupted) {
            pipe_channel::wait_for_named_pipe(name, interrupted);
        },
        [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
        }});
}

}  // namespace av_cli
