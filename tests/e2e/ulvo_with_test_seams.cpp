// The `ulvo` program for the tests of the whole program: the same host, with the seams the tests
// give through the environment. ULVO_TEST_START_DELAY_MS=N holds the service N ms before it builds
// the update service; ULVO_TEST_CLOCK_SCALE=N makes the client's wait for the socket N times
// faster. A value that is not a number is ignored.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "ulvo/service_host.h"

namespace {

std::int64_t number_in(const char* name, std::int64_t otherwise) {
    const std::optional<std::string> value = platform::get_environment_variable(name);
    if (!value) return otherwise;
    try {
        return std::stoll(*value);
    } catch (const std::exception&) {
        return otherwise;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ulvo::program_seams seams;
    seams.start_delay = std::chrono::milliseconds(number_in("ULVO_TEST_START_DELAY_MS", 0));
    seams.client_clock_scale = number_in("ULVO_TEST_CLOCK_SCALE", 1);
    return ulvo::run_program(argc, argv, seams);
}
