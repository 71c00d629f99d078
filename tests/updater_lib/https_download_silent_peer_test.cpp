// A server that completes the handshake of "GET /" and never answers: the cancel ends the probe's
// blocked read at once, long before the session's 30 s time-out would. A peer that takes the TCP
// connection but never answers the TLS handshake is ended the same way, by a cancel or the deadline.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "https_download_fixture.h"

namespace {

using namespace std::chrono_literals;
using updater_test::download_test;
using updater_test::fault_server;

TEST_F(download_test, a_cancel_ends_a_probe_that_the_server_never_answers) {
    const fault_server server(dir, pki(), www(), {"/=silent"});
    const auto took = cancel_when(url_of(server.port()), [&] { return !server.requests("/").empty(); }, 300ms);
    // The probe's read fails, so the variant ends as unreachable; the run reads the token.
    EXPECT_EQ(code, 5653);
    EXPECT_LT(took, 25s);  // not the session's 30 s time-out
    EXPECT_FALSE(local_file_exists());
}

TEST_F(download_test, a_handshake_that_never_completes_ends_by_a_cancel_or_the_deadline) {
    const updater_test::mute_listener peer;
    const auto took = cancel_when(url_of(peer.port()), [] { return true; }, 300ms);
    EXPECT_NE(code, -1);
    EXPECT_LT(took, 10s);

    reset_token();
    timeout_seconds = 2;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(failure(url_of(peer.port())), -1);
    // Within the deadline and well before one session time-out (30 s) per attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(local_file_exists());
}

}  // namespace
