// A server that completes the handshake of "GET /" and never answers: the cancel ends the worker's
// blocked probe at once, long before the session's 30 s time-out would.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "https_run_fixture.h"

namespace {

using namespace std::chrono_literals;
using worker_test::https_run;

TEST_F(https_run, a_cancel_ends_a_probe_that_the_server_never_answers) {
    const updater_test::fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {"/=silent"});
    std::chrono::steady_clock::duration after_cancel{};
    const worker_test::worker_run result = cancel_when(
        https_source(server.port()), [&] { return !server.requests("/").empty(); }, 300ms, after_cancel);
    EXPECT_LT(after_cancel, 25s);  // not the session's 30 s time-out
    EXPECT_EQ(result.exit_code, -3) << result.standard_error;  // 253
    EXPECT_TRUE(result.standard_output.empty());
    EXPECT_TRUE(result.standard_error.empty());
    EXPECT_TRUE(server.requests("/update/0/info2.txt").empty());
    EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
}

}  // namespace
