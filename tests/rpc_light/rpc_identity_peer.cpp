// An RPC client in a process of its own, so that a test can call as another account:
// "rpc_identity_peer <pipe name> <function>" calls the function (no argument, a wide-string
// result) and writes the result, or "error <code>", to standard output. The registry file comes
// from ULVO_REGISTRY, as for the programs.
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "common/rpc_light.h"
#include "common/rpc_light_exceptions.h"
#include "diag_core/string_conversion.h"
#include "platform/descriptor.h"
#include "rpc_light/client_channel.h"

int main(int argc, char** argv) {
    platform::ensure_standard_descriptors();
    if (argc != 3) return 2;
    const std::string name = argv[1];
    pipe_channel::details::client_settings settings;
    settings.open_retry_limit_ms = 2000;
    settings.open_retry_sleep_ms = 20;
    settings.transact_timeout_ms = 20000;
    try {
        pipe_channel::client_channel channel(std::wstring(name.begin(), name.end()), {}, settings);
        const std::wstring result = rpc_light::details::invoke_remote<std::wstring>(
            channel, argv[2], &rpc_light::application_exceptions_thrower, &rpc_light::application_category_resolver);
        std::printf("%s", string_conversion::wide_to_utf8(result).c_str());
    } catch (const std::system_error& e) {
        std::printf("error %d", e.code().value());
    } catch (const std::exception& e) {
        std::printf("error %s", e.what());
    }
    return 0;
}
