// A server that completes the handshake of "GET /" and never answers: the cancel ends the worker's
// blocked probe at once, long before the session's 30 s time-out would. A peer that never answers
// the handshake of the run's first connection holds the run no longer than the download limit.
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

TEST_F(https_run, a_first_connection_without_a_handshake_ends_the_run_failed_within_the_download_limit) {
    const updater_test::mute_listener peer;
    updater::update_source_parameters source = https_source(peer.port());
    source.https.file_download_timeout_sec = 20;
    const auto started = std::chrono::steady_clock::now();
    const worker_test::worker_run result = launch(source);
    // The limit and some slack for a loaded machine, far below the information file's own two
    // minutes or three session time-outs of 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.standard_error.rfind("application_exception [code: 5653]\n", 0), 0u) << result.standard_error;
    EXPECT_TRUE(result.standard_output.empty());
    EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
}

}  // namespace
