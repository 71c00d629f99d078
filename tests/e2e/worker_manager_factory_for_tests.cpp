// The tests' build of `ulvo`: with ULVO_TEST_WORKER_RUN_LIMIT_MS set to a positive number of
// milliseconds, every worker run ends failed after that long, so a worker that never ends costs a
// test seconds, not the shipped quarter of an hour.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "ulvo/worker_manager_factory.h"

namespace ulvo {
namespace {

std::optional<std::chrono::milliseconds> run_limit_for_tests() {
    const std::optional<std::string> value = platform::get_environment_variable("ULVO_TEST_WORKER_RUN_LIMIT_MS");
    if (!value) return std::nullopt;
    std::int64_t milliseconds = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), milliseconds);
    if (error != std::errc() || end != value->data() + value->size() || milliseconds <= 0) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace

updater::fetchwright_manager_factory worker_manager_factory() {
    const std::optional<std::chrono::milliseconds> limit = run_limit_for_tests();
    if (!limit) return updater::get_fetchwright_manager_for_server;
    return [limit](const updater::fetchwright_request& request)
               -> std::unique_ptr<updater::fetchwright_manager_interface> {
        updater::fetchwright_request server = request;
        server.mode = updater::update_mode::server;
        return std::make_unique<updater::fetchwright_manager>(std::move(server),
                                                              updater::fetchwright_manager_options{.run_limit = limit});
    };
}

}  // namespace ulvo
