// The download of one file against nginx, tinyproxy and the scripted fault server on 127.0.0.1:
// resume after a drop, restarts, retries, the error stack, the size limit, certificates and
// proxies, and the cancel and the time limit ending a download that the network blocks.
#include <Poco/Net/SSLManager.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/sync_helpers.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader.h"
#include "updater_lib/worker/https_downloader_exception.h"
#include "https_download_fixture.h"

namespace {

using namespace std::chrono_literals;
using updater::proxy_mode_type;
using updater::proxy_parameters;
using updater::details::internal_downloader_exception;
using updater_test::download_test;
using updater_test::fault_server;

TEST(error_stack, newest_first_with_one_more_dot_for_each_older_entry) {
    using updater::details::format_error_stack;
    EXPECT_EQ(format_error_stack({}), L"");
    EXPECT_EQ(format_error_stack({L"a"}), L". a");
    EXPECT_EQ(format_error_stack({L"a", L"b", L"c"}), L"\n\\-> c\n.\\-> b\n..\\-> a");
}

TEST_F(download_test, nginx_serves_the_file_whole) {
    parameters.block_size = 65536;
    EXPECT_EQ(download(nginx_url()), local_path());
    EXPECT_EQ(local_file(), package);
}

// The default block size of 1 KiB, and the download's connection after the reachability probe's:
// it resumes the TLS session the probe got instead of a second full handshake.
TEST_F(download_test, small_blocks_give_the_whole_file_over_a_resumed_tls_session) {
    const test_support::log_capture log;
    parameters.block_size = 1024;
    EXPECT_EQ(download(nginx_url()), local_path());
    EXPECT_EQ(local_file(), package);
    EXPECT_TRUE(log.contains(L"The TLS session was resumed"));
}

// Each row: a plan for the package, the Range headers of the package requests in order ("" for
// none; "resume" for a range from where the first answer broke off, at most its half) and how much
// shorter than the package the file ends.
struct fault_row {
    std::vector<std::string> plan;
    std::vector<std::string> ranges;
    std::uint64_t size_less = 0;
};

// The rows are four tests, so that CTest runs them side by side: each row starts a fault server
// of its own, which takes long on a loaded machine.
class fault_rows : public download_test {
protected:
    void check(const std::vector<fault_row>& rows) {
        for (const fault_row& r : rows) {
            SCOPED_TRACE(r.plan.front());
            const fault_server server(dir, pki(), www(), r.plan, "fault_row");
            EXPECT_EQ(download(url_of(server.port())), local_path());
            const std::string got = local_file();
            EXPECT_EQ(got.size(), package.size() - r.size_less);
            EXPECT_TRUE(got == package.substr(0, got.size()));
            const auto requests = server.requests("/update/0/package.bin");
            ASSERT_EQ(requests.size(), r.ranges.size());
            for (std::size_t i = 0; i < requests.size(); ++i) {
                if (r.ranges[i] != "resume") {
                    EXPECT_EQ(requests[i].range, r.ranges[i]);
                    continue;
                }
                // What the first answer delivered before it broke, no more, is not asked for again.
                const std::uint64_t first = std::strtoull(requests[i].range.c_str() + 6, nullptr, 10);
                EXPECT_EQ(requests[i].range, "bytes=" + std::to_string(first) + "-");
                EXPECT_GT(first, 0u);
                EXPECT_LE(first, requests[0].sent);
            }
            std::remove((dir / "package.bin.part").c_str());
        }
    }

    const std::string end = "bytes=" + std::to_string(package.size()) + "-";
};

TEST_F(fault_rows, drops_restarts_and_retries_end_with_the_whole_file) {
    check({
        {{"package.bin=drop_abrupt@50%,ok"}, {"", "resume"}},
        {{"package.bin=drop_notify@50%,ok"}, {"", "resume"}},
        // No ranges: the partial file goes, the next request asks for everything.
        {{"package.bin=no_accept_ranges,drop_abrupt@50%,ok"}, {"", ""}},
        // A whole file for a range request starts the file again.
        {{"package.bin=drop_notify@50%,ignore_range"}, {"", "resume"}},
        // The file changed on the server: the range is refused by its date, the file restarts.
        {{"package.bin=lastmod_change,drop_abrupt@50%,ok"}, {"", "resume", ""}},
        {{"package.bin=drop_abrupt@50%,status:416,ok"}, {"", "resume", ""}},
        // Too long a length ends short: never complete, the range beyond the end restarts it.
        {{"package.bin=wrong_length:+1000,ok"}, {"", end, ""}},
        {{"package.bin=status:500*3,ok"}, {"", "", "", ""}},
    });
}

TEST_F(fault_rows, interim_answers_odd_statuses_and_bad_lengths_end_with_the_whole_file) {
    check({
        // Interim answers before the final one are skipped, however many; 101 ends the attempt,
        // since no request asks to switch protocols.
        {{"package.bin=interim:103"}, {""}},
        {{"package.bin=interim:100+102+103+103+199+103"}, {""}},
        {{"package.bin=interim:101,ok"}, {"", ""}},
        // A status no HTTP server may send fails that attempt only.
        {{"package.bin=status:999,status:600,status:99,ok"}, {"", "", "", ""}},
        // A length that frames nothing fails its attempt like a reset, never as an empty file.
        {{"package.bin=bad_length:-5,ok"}, {"", ""}},
        {{"package.bin=bad_length:abc,ok"}, {"", ""}},
        {{"package.bin=bad_length:99999999999999999999,ok"}, {"", ""}},
        {{"package.bin=bad_length:+5,ok"}, {"", ""}},
    });
}

TEST_F(fault_rows, chunked_bodies_and_codings_end_with_the_whole_file) {
    check({
        // A chunked body is whole only up to its last chunk; a size line that frames nothing, or a
        // chunk longer than its size, fails the attempt and the file starts again.
        {{"package.bin=chunked"}, {""}},
        {{"package.bin=bad_chunk:-1,ok"}, {"", ""}},
        {{"package.bin=bad_chunk:,ok"}, {"", ""}},
        {{"package.bin=bad_chunk:10000000000000000,ok"}, {"", ""}},
        {{"package.bin=bad_chunk:1,ok"}, {"", ""}},
        {{"package.bin=long_chunk,ok"}, {"", ""}},
        // The request asks for no coding: "chunked" alone (in any case) frames the body; any other
        // coding, list or repetition fails the attempt instead of storing the raw framing.
        {{"package.bin=te:CHUNKED"}, {""}},
        {{"package.bin=te:gzip+chunked,ok"}, {"", ""}},
        {{"package.bin=te:chunked;q=1,ok"}, {"", ""}},
        {{"package.bin=te:identity,ok"}, {"", ""}},
        {{"package.bin=te:\"chunked\",ok"}, {"", ""}},
        {{"package.bin=te:chunked+chunked,ok"}, {"", ""}},
        {{"package.bin=te:chunked|chunked,ok"}, {"", ""}},
    });
}

TEST_F(fault_rows, doubtful_framing_ends_with_the_whole_file_or_the_length_said) {
    check({
        // Transfer-Encoding and Content-Length together, or two lengths, leave the end in doubt.
        {{"package.bin=chunked_length:-1000,ok"}, {"", ""}},
        {{"package.bin=chunked_length:+0,ok"}, {"", ""}},
        {{"package.bin=chunked_length:+1000,ok"}, {"", ""}},
        {{"package.bin=two_lengths:-1000,ok"}, {"", ""}},
        {{"package.bin=two_lengths:+1000,ok"}, {"", ""}},
        // Too short a length is all the server says there is; the package reader has the last word.
        {{"package.bin=wrong_length:-1000"}, {""}, 1000},
    });
}

// The chunked decoder's own reason, not a bare short read, reaches the attempt's log line and,
// for the last attempt, the error stack.
TEST_F(download_test, a_broken_chunked_body_fails_with_the_decoder_s_reason) {
    const fault_server server(dir, pki(), www(), {"package.bin=long_chunk"});
    parameters.max_retry_count = 1;
    const test_support::log_capture log;
    EXPECT_EQ(failure(url_of(server.port())), 5629);
    const std::wstring reason = L"A chunk is longer than its size";
    EXPECT_TRUE(log.contains(L"Failed to download file. Error: Malformed message: " + reason));
    EXPECT_NE(message.find("Malformed message: A chunk is longer than its size"), std::string::npos) << message;
    EXPECT_EQ(message.find("Unexpected amount of data"), std::string::npos) << message;
    EXPECT_FALSE(local_file_exists());
}

TEST_F(download_test, attempts_used_up_end_with_the_stack_of_the_last_attempt) {
    const fault_server server(dir, pki(), www(), {"package.bin=status:500"});
    parameters.max_retry_count = 2;
    EXPECT_EQ(failure(url_of(server.port())), 5629);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/update/0/package.bin";
    EXPECT_EQ(message, "Error file download. Stack errors:\n\\-> Maximum retry count was reached.\n"
                       ".\\-> Unexpected HTTP status: Internal Server Error (500). URL: " + url);
    EXPECT_EQ(server.requests("/update/0/package.bin").size(), 2u);
    EXPECT_FALSE(local_file_exists());

    parameters.max_retry_count = 0;
    EXPECT_EQ(failure(url_of(server.port())), 5629);
    EXPECT_EQ(message, "Error file download. Stack errors:. Maximum retry count was reached.");
    EXPECT_EQ(server.requests("/update/0/package.bin").size(), 2u);
}

TEST_F(download_test, two_failing_variants_give_the_whole_stack_newest_first) {
    const fault_server server(dir, pki(), www(), {"package.bin=status:500"});
    parameters.max_retry_count = 1;
    EXPECT_EQ(failure(url_of(server.port()), {parameters.proxy, parameters.proxy}), 5629);
    const std::string refused = "Unexpected HTTP status: Internal Server Error (500). URL: https://127.0.0.1:" +
                                std::to_string(server.port()) + "/update/0/package.bin";
    EXPECT_EQ(message, "Error file download. Stack errors:\n\\-> Maximum retry count was reached.\n"
                       ".\\-> " + refused + "\n"
                       "..\\-> Maximum retry count was reached.\n"
                       "...\\-> " + refused);
}

TEST_F(download_test, a_missing_file_ends_at_once_without_the_next_variant) {
    const fault_server server(dir, pki(), www(), {});
    const fault_server proxy(dir, "tunnel");
    proxy_parameters through_proxy = parameters.proxy;
    through_proxy.proxy_mode = proxy_mode_type::custom_proxy;
    through_proxy.proxy_address = L"127.0.0.1";
    through_proxy.proxy_port = proxy.port();
    remote_name = L"missing.bin";
    EXPECT_EQ(failure(url_of(server.port()), {parameters.proxy, through_proxy}), 5655);
    EXPECT_TRUE(skip_other_proxies);
    EXPECT_EQ(server.requests("/update/0/missing.bin").size(), 1u);
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_FALSE(local_file_exists());
}

TEST_F(download_test, an_information_file_stops_at_its_limit_and_is_not_retried) {
    for (const std::string plan : {"big_info.txt=ok", "big_info.txt=endless"}) {
        SCOPED_TRACE(plan);
        const fault_server server(dir, pki(), www(), {plan}, "fault_row");
        remote_name = L"big_info.txt";
        max_file_size = 65536;
        EXPECT_EQ(failure(url_of(server.port())), 5316);
        EXPECT_TRUE(skip_other_proxies);
        EXPECT_EQ(server.requests("/update/0/big_info.txt").size(), 1u);
        EXPECT_FALSE(local_file_exists());
    }
}

TEST_F(download_test, refused_certificates_end_the_variant_before_anything_is_written) {
    const fault_server proxy(dir, "tunnel");
    proxy_parameters through_proxy = parameters.proxy;
    through_proxy.proxy_mode = proxy_mode_type::custom_proxy;
    through_proxy.proxy_address = L"127.0.0.1";
    through_proxy.proxy_port = proxy.port();
    for (const std::string certificate : {"self_signed", "unknown_ca", "expired", "other_address"}) {
        SCOPED_TRACE(certificate);
        EXPECT_EQ(failure(nginx_url(certificate)), 5653);
        EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
        EXPECT_NE(message.find(") answered, but its certificate was refused. Direct access without proxy"),
                  std::string::npos)
            << message;
        EXPECT_EQ(failure(nginx_url(certificate), {through_proxy}), 5654);
        EXPECT_NE(message.find(") answered, but its certificate was refused. Through proxy server (address: 127.0.0.1"),
                  std::string::npos)
            << message;
        EXPECT_FALSE(local_file_exists());
    }
}

TEST_F(download_test, proxies_that_work_and_proxies_that_refuse) {
    const updater_test::tinyproxy_server open_proxy(dir, "open");
    const updater_test::tinyproxy_server closed_proxy(dir, "closed", "ulvo", "Secret-4711");
    const fault_server refusing(dir, "407");
    const std::uint16_t nobody = updater_test::free_port();
    struct row {
        std::uint16_t port;
        std::string user;
        std::string password;
        int code;  // -1: downloaded
    };
    const row rows[] = {
        {open_proxy.port(), "", "", -1},
        {closed_proxy.port(), "ulvo", "Secret-4711", -1},
        {closed_proxy.port(), "ulvo", "Wrong-Secret-4711", 5654},
        {refusing.port(), "ulvo", "Wrong-Secret-4711", 5654},
        {nobody, "", "", 5652},
    };
    const test_support::log_capture log(true);
    for (const row& r : rows) {
        SCOPED_TRACE(r.port);
        parameters.proxy.proxy_mode = proxy_mode_type::custom_proxy;
        parameters.proxy.proxy_address = L"127.0.0.1";
        parameters.proxy.proxy_port = r.port;
        parameters.proxy.auth_required = !r.user.empty();
        parameters.proxy.proxy_user_name = std::wstring(r.user.begin(), r.user.end());
        parameters.proxy.proxy_password = std::wstring(r.password.begin(), r.password.end());
        if (r.code == -1) {
            EXPECT_EQ(download(nginx_url()), local_path());
            EXPECT_EQ(local_file(), package);
        } else {
            EXPECT_EQ(failure(nginx_url()), r.code);
            EXPECT_FALSE(local_file_exists());
        }
    }
    EXPECT_FALSE(log.contains(L"Secret-4711"));
    EXPECT_FALSE(log.contains(L"dWx2bzpTZWNyZXQtNDcxMQ"));  // nor its Basic form
}

TEST_F(download_test, the_time_limit_ends_a_trickle_in_the_middle_of_a_read) {
    const fault_server server(dir, pki(), www(), {"package.bin=trickle"});
    parameters.block_size = 65536;
    timeout_seconds = 3;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(url_of(server.port())), 5629);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);  // 3 s, not the session's 30 s time-out
    EXPECT_NE(message.find("File download timeout."), std::string::npos) << message;
    EXPECT_FALSE(local_file_exists());
}

TEST_F(download_test, a_cancel_ends_the_body_or_the_pause_at_once) {
    {
        const fault_server server(dir, pki(), www(), {"package.bin=trickle"});
        parameters.block_size = 65536;
        const auto took = cancel_when(url_of(server.port()), [&] { return local_file_exists(); }, 500ms);
        EXPECT_EQ(code, 5629);
        EXPECT_LT(took, 25s);  // not the 30 s time-out or pause
        EXPECT_NE(message.find("The operation was canceled."), std::string::npos) << message;
        EXPECT_FALSE(local_file_exists());
    }
    reset_token();
    {
        const fault_server server(dir, pki(), www(), {"package.bin=status:500"});
        parameters.time_between_retries_sec = 30;
        const auto took = cancel_when(
            url_of(server.port()), [&] { return !server.requests("/update/0/package.bin").empty(); }, 100ms);
        EXPECT_EQ(code, 5629);
        EXPECT_LT(took, 25s);  // not the 30 s time-out or pause
        EXPECT_NE(message.find("The operation was canceled."), std::string::npos) << message;
    }
}

}  // namespace
