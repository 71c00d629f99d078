// A server that completes the handshake of "GET /" and never answers: the cancel ends the probe's
// blocked read at once, long before the session's 30 s time-out would.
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

}  // namespace
