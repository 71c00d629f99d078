// The `ulvo` program for the tests of the whole program: the same host, with the seams the tests
// give through the environment. ULVO_TEST_START_DELAY_MS=N holds the service N ms before it builds
// the update service; ULVO_TEST_CLOCK_SCALE=N makes the client's wait for the socket N times
// faster; ULVO_TEST_WORKER_RUN_LIMIT_MS=N ends every worker run failed after N ms, so a worker that
// never ends costs a test seconds, not the shipped quarter of an hour; ULVO_TEST_WITHOUT_TRACE=1
// takes the right to trace other processes (CAP_SYS_PTRACE) from every thread, as the shipped
// unit's capability set leaves it out, so a root service cannot read which program another
// process runs. A value that is not a number is ignored.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/capabilities.h"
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
    // Before any thread exists: every thread inherits the effective set of the one that makes it.
    if (number_in("ULVO_TEST_WITHOUT_TRACE").value_or(0) == 1) {
        platform::capability_sets sets;
        constexpr unsigned capability_sys_ptrace = 19;
        if (!platform::get_thread_capabilities(sets) ||
            !platform::set_thread_effective_capabilities(sets.effective &
                                                         ~platform::capability_bit(capability_sys_ptrace))) {
            return 71;
        }
    }
    ulvo::program_seams seams;
    seams.start_delay = std::chrono::milliseconds(number_in("ULVO_TEST_START_DELAY_MS").value_or(0));
    seams.client_clock_scale = number_in("ULVO_TEST_CLOCK_SCALE").value_or(1);
    if (const std::optional<std::int64_t> limit = number_in("ULVO_TEST_WORKER_RUN_LIMIT_MS"); limit && *limit > 0)
        seams.worker_run_limit = std::chrono::milliseconds(*limit);
    return ulvo::run_program(argc, argv, seams);
}
