// A client of the channel in a process of its own, so that a test can make one call as another
// account: "pipe_channel_peer <pipe name>" sends one request and writes "ok" or the code of the
// failure to standard output. The registry file comes from ULVO_REGISTRY, as for the programs.
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptor.h"
#include "rpc_light/details/pipe_channel_details.h"

int main(int argc, char** argv) {
    platform::ensure_standard_descriptors();
    if (argc != 2) return 2;
    const std::string name = argv[1];
    pipe_channel::details::client_settings settings;
    settings.open_retry_limit_ms = 2000;
    settings.open_retry_sleep_ms = 20;
    settings.transact_timeout_ms = 10000;
    const std::vector<std::uint8_t> request{2, 0, 0, 0};
    try {
        pipe_channel::details::call_named_pipe(std::wstring(name.begin(), name.end()), request.data(), request.size(),
                                               {}, settings);
        std::printf("ok");
    } catch (const std::system_error& e) {
        std::printf("%d", e.code().value());
    } catch (const std::exception& e) {
        std::printf("exception %s", e.what());
    }
    return 0;
}
