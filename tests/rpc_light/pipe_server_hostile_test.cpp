// The service's RPC servers against peers that do not play by the rules: broken and oversized
// frames between good calls, every request of the fuzz corpus over a real socket, clients that
// leave before their reply.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "pipe_channel_fixture.h"
#include "pipe_server_support.h"
#include "service_fakes.h"

namespace {

using namespace channel_test;
using server_test_support::admin_pipe;
using server_test_support::call;
using server_test_support::service_servers;
using server_test_support::users_pipe;

const std::string admin_socket = "update_service_management_vazuva";

// A good call that must be answered whatever came before it.
void expect_served(service_servers& servers) {
    const int before = servers.calls.load();
    EXPECT_EQ(call<std::int64_t>(admin_pipe, service_fakes::prefix + "start_update_task"), 42);
    EXPECT_EQ(call<std::int64_t>(users_pipe, service_fakes::prefix + "start_update_task"), 42);
    EXPECT_EQ(servers.calls.load(), before + 2);
}

// The resident set of this process, in KiB.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class pipe_server_hostile : public channel_fixture {
protected:
    static pipe_channel::details::server_settings short_deadline() {
        pipe_channel::details::server_settings settings;
        settings.io_timeout_ms = 300;
        return settings;
    }
};

TEST_F(pipe_server_hostile, broken_clients_reach_no_function_and_good_ones_are_served_between_them) {
    service_servers servers(short_deadline());
    bytes announced_more = frame_header(100);
    announced_more.insert(announced_more.end(), 10, 0xC1);
    bytes over_cap = frame_header(0x100001);
    over_cap.insert(over_cap.end(), 4096, 0xC1);
    const struct {
        const char* what;
        bytes sent;
        bool drip;
    } rows[] = {
        {"a close before the header", {}, false},
        {"a close after 2 header bytes", {5, 0}, false},
        {"a header announcing 100 bytes, 10 sent", announced_more, false},
        {"a header of 1 MiB + 1", over_cap, false},
        {"a slow drip past the deadline", announced_more, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const int calls = servers.calls.load();
        raw_client client(socket_path(admin_socket));
        ASSERT_TRUE(client.connected());
        if (row.drip) {
            // One byte every 100 ms: the deadline of the whole read passes long before the end.
            for (std::uint8_t byte : row.sent) {
                if (!client.send({byte})) break;
                std::this_thread::sleep_for(100ms);
            }
        } else {
            client.send(row.sent);
            client.close_sending();
        }
        bytes received;
        EXPECT_TRUE(client.read_to_end(received));
        EXPECT_TRUE(received.empty());
        client.close();
        EXPECT_EQ(servers.calls.load(), calls);
        expect_served(servers);
    }
}

TEST_F(pipe_server_hostile, oversized_headers_take_no_memory) {
    service_servers servers;
    bytes over_cap = frame_header(0x100001);
    over_cap.resize(4 + 0x100001, 0xC1);
    expect_served(servers);
    const long before = resident_kib();
    constexpr int attempts = 32;
    for (int i = 0; i < attempts; ++i) {
        raw_client client(socket_path(admin_socket));
        ASSERT_TRUE(client.connected());
        client.send(over_cap);  // refused part-way: the server closes after the header
        bytes received;
        EXPECT_TRUE(client.read_to_end(received));
        EXPECT_TRUE(received.empty());
    }
    expect_served(servers);
    // A payload buffer of 1 MiB per attempt would stay resident (freed memory is held back by the
    // sanitizer, and the pages were written).
    EXPECT_LT(resident_kib() - before, attempts * 1024 / 2);
}

TEST_F(pipe_server_hostile, every_request_of_the_fuzz_corpus_gets_a_valid_status_over_a_socket) {
    service_servers servers;
    DIR* dir = ::opendir(ULVO_RPC_REQUEST_CORPUS);
    ASSERT_NE(dir, nullptr);
    int sent = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        SCOPED_TRACE(entry->d_name);
        std::ifstream file(std::string(ULVO_RPC_REQUEST_CORPUS) + "/" + entry->d_name, std::ios::binary);
        const bytes request{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        for (const std::string& socket : {admin_socket, std::string("update_service_management_for_users_vazuva")}) {
            raw_client client(socket_path(socket));
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(frame(request)));
            bytes reply;
            ASSERT_TRUE(client.read_to_end(reply));
            if (request.empty()) {
                EXPECT_TRUE(reply.empty());  // the empty message: closed with nothing
                continue;
            }
            ASSERT_GE(reply.size(), 6u);
            EXPECT_EQ(bytes(reply.begin(), reply.begin() + 4), frame_header(static_cast<std::uint32_t>(reply.size() - 4)));
            EXPECT_EQ(reply[4], 0x01);  // the status tag
            EXPECT_LE(reply[5], 3);
            ++sent;
        }
    }
    ::closedir(dir);
    EXPECT_GT(sent, 20);
    expect_served(servers);
}

TEST_F(pipe_server_hostile, clients_that_leave_before_their_reply_cost_a_warning_only) {
    service_servers servers;
    test_support::log_capture log(true);
    bytes request;
    {
        serialization::binary_stream stream;
        rpc_light::details::write_call_header(stream, service_fakes::prefix + "get_update_packages_list");
        request = frame(bytes(stream.begin(), stream.end()));
    }
    for (int i = 0; i < 16; ++i) {
        raw_client client(socket_path(admin_socket));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(request));
        client.close();
    }
    // Each request came whole, so each is run; its reply goes to a socket nobody reads any more: a
    // failed write, and no SIGPIPE.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (servers.calls.load() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(servers.calls.load(), 16);
    EXPECT_TRUE(log.wait_for(L"Writing data the response in Named Pipe is failed"));
    expect_served(servers);
}

}  // namespace
