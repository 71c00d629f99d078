// The `ulvo` program for the tests of the whole program: the same host, with the seams the tests
// give through the environment. ULVO_TEST_START_DELAY_MS=N holds the service N ms before it builds
// the update service; ULVO_TEST_CLOCK_SCALE=N makes the client's wait for the socket N times
// faster; ULVO_TEST_WORKER_RUN_LIMIT_MS=N ends every worker run failed after N ms, so a worker that
// never ends costs a test seconds, not the shipped quarter of an hour. A value that is not a
// number is ignored.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "ulvo/service_host.h"

namespace {

std::optional<std::int64_t> number_in(const char* name) {
    const std::optional<std::string> value = platform::get_environment_variable(name);
    if (!value) return std::nullopt;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return number;
}

}  // namespace

int main(int argc, char** argv) {
    ulvo::program_seams seams;
    seams.start_delay = std::chrono::milliseconds(number_in("ULVO_TEST_START_DELAY_MS").value_or(0));
    seams.client_clock_scale = number_in("ULVO_TEST_CLOCK_SCALE").value_or(1);
    if (const std::optional<std::int64_t> limit = number_in("ULVO_TEST_WORKER_RUN_LIMIT_MS"); limit && *limit > 0)
        seams.worker_run_limit = std::chrono::milliseconds(*limit);
    return ulvo::run_program(argc, argv, seams);
}
