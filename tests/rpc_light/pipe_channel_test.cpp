// The channel over real local sockets: a server of the channel on its own thread, the channel's
// client, and raw peers that send any bytes, stall or close part-way.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/security.h"
#include "error_lib/application_exception.h"
#include "logger/log_level.h"
#include "rpc_light/details/pipe_channel_details.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "pipe_channel_fixture.h"

namespace {

using namespace channel_test;
using test_support::code_of;
using test_support::log_capture;

// Which category a thrown code belongs to, with the code.
struct failure {
    // Empty and -1 when the call throws nothing, which is the value failure_of returns after a
    // call that ends normally.
    std::string category;
    int code = -1;
};
// Runs `call` and turns a thrown std::system_error into its category name and value; any other
// exception passes through to the test.
failure failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return {e.code().category().name(), e.code().value()};
    }
    return {};
}

// Replies with as many pattern bytes as the request's first four bytes say.
bytes sized_reply(const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t) {
    // A request shorter than the four-byte size is echoed back unchanged, so a two-byte request
    // such as {5, 0} gets {5, 0} as its reply.
    if (end - begin < 4) return bytes(begin, end);
    // Little-endian, the order frame_header writes: frame_header(5) is {5, 0, 0, 0}, read back as
    // 5, so the reply is pattern(5). The cast on the top byte keeps a byte of 0x80 or more from
    // being shifted into the sign bit of an int.
    const std::uint32_t size = begin[0] | begin[1] << 8 | begin[2] << 16 | static_cast<std::uint32_t>(begin[3]) << 24;
    return pattern(size);
}

// One exchange through a fresh client_channel with no interruption predicate; only the reply is
// returned, and a failure leaves as the channel's exception for code_of or failure_of to read.
bytes call(const std::wstring& name, const bytes& request,
           const pipe_channel::details::client_settings& settings = fast_client()) {
    pipe_channel::client_channel channel(name, {}, settings);
    bytes response;
    channel.send(request.data(), request.data() + request.size(), response);
    return response;
}

class server_test : public channel_fixture {};

// The handler counts calls, keeps the pid it is handed and whether its thread holds a valid token
// while it runs; all three are checked only after every row has been served.
TEST_F(server_test, requests_and_replies_of_every_size_come_back_whole) {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> seen_pid{0};
    std::atomic<bool> impersonated{false};
    test_server server(L"sizes", [&](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t pid) {
        ++calls;
        seen_pid = pid;
        impersonated = security::get_current_thread_token().is_valid();
        return sized_reply(begin, end, pid);
    });
    struct stat st {};
    ASSERT_EQ(::stat(socket_path("sizes").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // A server of plan::users leaves its socket at mode 0666, so any local account may connect.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    const struct {
        std::size_t request;
        std::uint32_t reply;
    } rows[] = {
        {4, 0},
        {4, 0x10000 - 4 - 1},  // frames of 64 KiB - 1, 64 KiB and 64 KiB + 1
        {4, 0x10000 - 4},
        {4, 0x10000 - 4 + 1},
        {4, 0x100000},
        {0x100000, 3},  // a request at the cap is served
    };
    // Each request starts with the reply size it asks for, written over its first four pattern
    // bytes. For the second row the reply is 0x10000 - 4 - 1 = 65531 bytes, which the server
    // frames as 4 + 65531 = 65535 bytes.
    for (const auto& row : rows) {
        bytes request = pattern(row.request, 3);
        const bytes header = frame_header(row.reply);
        std::copy(header.begin(), header.end(), request.begin());
        EXPECT_EQ(call(L"sizes", request), pattern(row.reply)) << row.request << " -> " << row.reply;
    }
    // One handler call per row, and the pid handed over is this process's own, since the client
    // runs in the test process.
    EXPECT_EQ(calls.load(), 6);
    EXPECT_EQ(seen_pid.load(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(impersonated.load());
    // The handler ran on the server's thread; the test's own thread holds no token.
    EXPECT_FALSE(security::get_current_thread_token().is_valid());
}

// The handler reverses the request, so the reply's last byte is the request's first; the reply
// lands after the 0xAA already in `response`.
TEST_F(server_test, the_call_layer_sends_a_stream_and_gets_the_reply_appended) {
    test_server server(L"stream", [](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t) {
        return bytes(std::make_reverse_iterator(end), std::make_reverse_iterator(begin));
    });
    serialization::binary_stream request;
    request.write(std::uint32_t{0x01020304});
    serialization::binary_stream response;
    response.push_back(0xAA);
    pipe_channel::client_channel channel(L"stream", {}, fast_client());
    channel.send(request.begin(), request.end(), response);
    const bytes expected{0xAA, 0x01, 0x02, 0x03, 0x04, request.data()[0]};
    EXPECT_EQ(bytes(response.begin(), response.end()), expected);
    // An empty range sends nothing, and `response` keeps its six bytes.
    channel.send(request.end(), request.end(), response);  // nothing to send
    EXPECT_EQ(response.size(), expected.size());
    EXPECT_EQ(code_of([&] { channel.send(request.end(), request.begin(), response); }), 5150);
}

// The reply is read into the stream's own memory: what was there and what was read of it stay,
// also when the call fails.
TEST_F(server_test, a_stream_keeps_its_bytes_and_read_position_whether_the_call_succeeds_or_fails) {
    std::atomic<bool> slow{false};
    std::atomic<bool> in_handler{false};
    test_server server(L"keep", [&](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t pid) {
        in_handler = true;
        if (slow) std::this_thread::sleep_for(300ms);
        return sized_reply(begin, end, pid);
    });
    serialization::binary_stream request;
    const bytes header = frame_header(5);
    request.append(header.data(), header.size());
    serialization::binary_stream response;
    response.write(std::uint8_t{0xAA});
    response.write(std::uint8_t{0xBB});
    std::uint8_t value = 0;
    response.read(value);
    const bytes before(response.begin(), response.end());

    slow = true;
    // The predicate turns true once the handler has started. The handler then sleeps 300 ms, so
    // the client is interrupted while it waits for the reply.
    pipe_channel::client_channel interrupted(L"keep", [&] { return in_handler.load(); }, fast_client());
    EXPECT_EQ(code_of([&] { interrupted.send(request.begin(), request.end(), response); }), 5488);
    EXPECT_EQ(bytes(response.begin(), response.end()), before);
    EXPECT_EQ(response.read_position(), 2u);

    slow = false;
    pipe_channel::client_channel channel(L"keep", {}, fast_client());
    // This call succeeds and appends pattern(5) after the bytes that were already in the stream.
    channel.send(request.begin(), request.end(), response);
    bytes expected = before;
    const bytes reply = pattern(5);
    expected.insert(expected.end(), reply.begin(), reply.end());
    EXPECT_EQ(bytes(response.begin(), response.end()), expected);
    // The next read still yields 0xBB, the second byte written, so neither call moved the read
    // position.
    response.read(value);
    EXPECT_EQ(value, 0xBB);
}

// Each row sends one malformed request from a raw peer. The peer must see the stream end with no
// reply, the server must log the row's line, and the handler must not be called. A proper call
// afterwards checks that the loop still serves.
TEST_F(server_test, requests_it_cannot_serve_are_closed_and_the_next_one_is_answered) {
    std::atomic<int> calls{0};
    test_server server(L"bad", [&](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t pid) {
        ++calls;
        return sized_reply(begin, end, pid);
    });
    // 0x100001 is one byte above 0x100000, the request size the sizes test shows is still served.
    bytes over_cap = frame_header(0x100001);
    over_cap.push_back(1);
    // Announces a 10-byte body but carries 3, then the peer half-closes.
    bytes short_body = frame_header(10);
    short_body.insert(short_body.end(), {1, 2, 3});
    const struct {
        const char* what;
        bytes sent;
        const wchar_t* logged;
    } rows[] = {
        {"a header above 1 MiB", over_cap, L"The message is larger than maximum allowed size."},
        {"a close before the header", {}, L"Reading size the request of Named Pipe is failed"},
        {"a close in the header", {5, 0}, L"Reading size the request of Named Pipe is failed"},
        {"a close in the body", short_body, L"Reading data the request of Named Pipe is failed"},
        {"an empty request", frame_header(0), L"Empty message."},
    };
    for (const auto& row : rows) {
        log_capture log(true);
        raw_client client(socket_path("bad"));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(row.sent));
        // Half-closing tells the server no more bytes will come, while the peer can still read
        // whatever the server sends back.
        client.close_sending();
        bytes reply;
        EXPECT_TRUE(client.read_to_end(reply)) << row.what;
        EXPECT_TRUE(reply.empty()) << row.what;
        EXPECT_TRUE(log.wait_for(row.logged)) << row.what;
        EXPECT_EQ(calls.load(), 0) << row.what;
        // frame_header(2) as the whole request asks for a reply of 2 bytes.
        EXPECT_EQ(call(L"bad", frame_header(2)), pattern(2)) << row.what;
        // The proper call above counted one; resetting lets the next row again expect zero.
        calls = 0;
    }
    // A peer's oversized requests are counted in a WARN line (the first row's) and not each one in
    // an ERROR, whose history dump would make an archive per request.
    log_capture log(true);
    {
        // Closed at the end of this scope right after the send, without reading anything.
        raw_client client(socket_path("bad"));
        ASSERT_TRUE(client.send(over_cap));
    }
    EXPECT_TRUE(log.wait_for(L"The message is larger than maximum allowed size."));
    EXPECT_EQ(call(L"bad", frame_header(2)), pattern(2));
    // No message at ERROR or above may come from the oversized request.
    for (const cpplogger::message& m : log.messages()) {
        EXPECT_LT(m.level, cpplogger::log_level::error) << m.text;
    }
}

TEST_F(server_test, one_deadline_bounds_a_slow_drip_and_a_client_that_leaves_is_logged) {
    pipe_channel::details::server_settings settings;
    // The whole request must arrive within 300 ms: one read has no deadline of its own.
    settings.io_timeout_ms = 300;
    test_server server(L"slow", [](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t pid) {
        std::this_thread::sleep_for(100ms);
        return sized_reply(begin, end, pid);
    }, settings);
    {
        // One byte every 50 ms keeps each read short, but not the body as a whole: the server ends
        // it long before the client would have sent it all (10 s).
        log_capture log(true);
        raw_client client(socket_path("slow"));
        ASSERT_TRUE(client.send(frame_header(200)));
        const auto start = std::chrono::steady_clock::now();
        // The loop stops at the first send that fails, which happens once the server has closed
        // the connection; MSG_NOSIGNAL in raw_client::send keeps that failure from raising
        // SIGPIPE.
        for (int i = 0; i < 200 && client.send({1}); ++i) std::this_thread::sleep_for(50ms);
        bytes reply;
        EXPECT_TRUE(client.read_to_end(reply));
        EXPECT_TRUE(reply.empty());
        // 8 s leaves wide room above the 300 ms deadline and is still below the 10 s a full drip
        // of 200 bytes at 50 ms would take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        EXPECT_TRUE(log.wait_for(L"Reading data the request of Named Pipe is failed"));
    }
    {
        log_capture log(true);
        {
            raw_client client(socket_path("slow"));
            // A whole request asking for a 100-byte reply. The client closes at once and the
            // handler sleeps 100 ms first, so the test expects the reply's write to fail and be
            // logged.
            ASSERT_TRUE(client.send(frame(frame_header(100))));
        }
        EXPECT_TRUE(log.wait_for(L"Writing data the response in Named Pipe is failed"));
    }
    // The server still serves after both failures.
    EXPECT_EQ(call(L"slow", frame_header(5)), pattern(5));
}

TEST_F(server_test, idle_and_half_sent_peers_hold_no_handler) {
    test_server server(L"idle", sized_reply);
    bytes half_sent = frame_header(100);
    // A header announcing 100 bytes and then 10 bytes of 0xC1, 14 bytes in all, so the body never
    // arrives whole.
    half_sent.resize(14, 0xC1);
    // More than the pool's 16 threads; each would hold one for the whole deadline if it waited there.
    std::vector<std::unique_ptr<raw_client>> peers;
    // Odd peers send the partial request and even peers send nothing; all 40 stay connected until
    // the test ends.
    for (int i = 0; i < 40; ++i) {
        peers.push_back(std::make_unique<raw_client>(socket_path("idle")));
        ASSERT_TRUE(peers.back()->connected());
        if (i % 2 == 1) {
            ASSERT_TRUE(peers.back()->send(half_sent));
        }
    }
    // Twenty proper calls must be answered while every peer still holds its connection.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(call(L"idle", frame_header(5)), pattern(5));
}

TEST_F(server_test, connections_beyond_the_bound_are_closed_at_once_with_one_warning) {
    pipe_channel::details::server_settings settings;
    settings.max_connections = 4;
    test_server server(L"bounded", sized_reply, settings);
    log_capture log(true);
    std::vector<std::unique_ptr<raw_client>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<raw_client>(socket_path("bounded")));
        ASSERT_TRUE(held.back()->connected());
    }
    // With four connections held, each further one is accepted and then closed without a reply,
    // even though it sends a whole request.
    for (int i = 0; i < 10; ++i) {
        raw_client refused(socket_path("bounded"));
        ASSERT_TRUE(refused.connected());
        refused.send(frame(frame_header(3)));
        bytes received;
        EXPECT_TRUE(refused.read_to_end(received, 5s));
        EXPECT_TRUE(received.empty());
    }
    // Ten refusals give exactly one "Closed " line, and its count is 1, so the later refusals had
    // not been reported one by one by this point.
    EXPECT_EQ(log.texts_starting_with(L"Closed ").size(), 1u);
    EXPECT_TRUE(log.contains(L"Closed 1 connection(s) to the pipe bounded"));
    held.clear();
    // The slots come back as the server sees the held connections end.
    bytes reply;
    // The server may not yet have seen the held connections end, so failed calls are retried 50 ms
    // apart, up to 100 times.
    for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
        try {
            reply = call(L"bounded", frame_header(7));
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(reply, pattern(7));
}

// Where every local account may connect, requests cut short and replies nobody waits for are
// counted: one line stands for all of them, however many come, and names the last peer.
TEST_F(server_test, unfinished_exchanges_of_a_counting_socket_cost_one_line_for_all) {
    pipe_channel::details::server_settings settings;
    settings.count_unfinished_exchanges = true;
    std::atomic<int> calls{0};
    test_server server(L"users", [&](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t pid) {
        ++calls;
        return sized_reply(begin, end, pid);
    }, settings);
    log_capture log(true);
    bytes short_body = frame_header(10);
    short_body.insert(short_body.end(), {1, 2, 3});
    // A whole request asking for a 2 MiB reply. It is the only kind in `sent` that reaches the
    // handler, so `calls` should end at exactly `rounds`.
    const bytes asks_for_a_large_reply = frame(frame_header(0x200000));
    // Four kinds per round: a peer that connects and closes, part of a header, part of a body, and
    // a whole request whose reply nobody reads.
    const bytes sent[] = {{}, {5, 0}, short_body, asks_for_a_large_reply};
    constexpr int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        for (const bytes& request : sent) {
            raw_client client(socket_path("users"));
            ASSERT_TRUE(client.connected());
            if (!request.empty()) {
                ASSERT_TRUE(client.send(request));
            }
            // Gone before the reply: 2 MiB never fit the socket's buffer, so its write fails.
            client.close();
        }
    }
    // Each handler call runs after its client has already gone, so the test waits up to 30 s for
    // all of them.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (calls.load() < rounds && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(calls.load(), rounds);
    EXPECT_EQ(call(L"users", frame_header(3)), pattern(3));
    // The stop comes before the log is read, because the lines still counted are written only when
    // the loop ends.
    server.stop();

    // The first at once, the rest when the loop ends; nothing of it at WARN line by line.
    std::uint64_t counted = 0;
    const std::vector<std::wstring> lines = log.texts_starting_with(L"Closed ");
    EXPECT_LE(lines.size(), 3u);
    for (const std::wstring& line : lines) {
        // "Closed " is 7 characters, and the count the line stands for follows it.
        const std::uint64_t count = std::wcstoull(line.c_str() + 7, nullptr, 10);
        EXPECT_NE(line.find(L"whose client left before its request was whole or before its reply; most from uid " +
                            std::to_wstring(::getuid()) + L" (" + std::to_wstring(count) + L" of them, the last from pid " +
                            std::to_wstring(::getpid()) + L"): "),
                  std::wstring::npos)
            << line;
        counted += count;
    }
    // The counts across all lines add up to the 4 × 50 = 200 unfinished exchanges.
    EXPECT_EQ(counted, 4u * rounds);
    // Every message at WARN or above is one of these "Closed " lines.
    for (const cpplogger::message& m : log.messages()) {
        if (m.level < cpplogger::log_level::warn) continue;
        EXPECT_EQ(m.text.rfind(L"Closed ", 0), 0u) << m.text;
    }
}

// With max_reply_size 10, a 10-byte reply is delivered; an 11-byte reply is refused and logged,
// and the client gets 5155.
TEST_F(server_test, a_reply_above_the_cap_is_refused_and_the_client_sees_no_reply) {
    pipe_channel::details::server_settings settings;
    settings.max_reply_size = 10;
    test_server server(L"cap", sized_reply, settings);
    log_capture log(true);
    EXPECT_EQ(call(L"cap", frame_header(10)), pattern(10));
    EXPECT_EQ(code_of([] { call(L"cap", frame_header(11)); }), 5155);
    EXPECT_TRUE(log.wait_for(L"Size of the response is greater than the pipe's buffer."));
}

TEST_F(server_test, a_stop_ends_the_loop_when_idle_twice_and_in_a_slow_handler) {
    {
        log_capture log(true);
        test_server server(L"idle", sized_reply);
        server.stop();
        EXPECT_TRUE(log.contains(L"Setting stopped event."));
        // The socket file is removed when the loop stops.
        EXPECT_FALSE(test_support::exists(socket_path("idle")));
        const auto start = std::chrono::steady_clock::now();
        // A second stop after the loop has ended must return within a second.
        server.channel().stop_server_loop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    {
        std::atomic<bool> in_handler{false};
        test_server server(L"busy", [&](const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t pid) {
            in_handler = true;
            std::this_thread::sleep_for(300ms);
            return sized_reply(begin, end, pid);
        });
        int client_code = 0;
        // The call runs on its own thread so that the stop below can come while the handler is
        // still sleeping.
        std::thread client([&] { client_code = code_of([] { call(L"busy", frame_header(3)); }); });
        while (!in_handler) std::this_thread::sleep_for(5ms);
        const auto start = std::chrono::steady_clock::now();
        server.stop();
        // in_handler turns true at the start of the 300 ms sleep and is polled every 5 ms, so
        // close to 300 ms of sleep remain when stop is called; 150 ms is the margin the check
        // allows.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // waited for the handler
        client.join();
        // The client of the interrupted exchange gets 5155, the same code a scripted server that
        // closes without replying gives in the client tests.
        EXPECT_EQ(client_code, 5155);
    }
    {
        // Stopped before it runs: the loop leaves at once.
        pipe_channel::server_channel channel(L"never", 4, settings_directory());
        channel.stop_server_loop();
        // The stop came first, so this returns without the test ever making a socket file.
        channel.run_server_loop(nullptr, sized_reply);
        EXPECT_FALSE(test_support::exists(socket_path("never")));
    }
}

// While the first loop runs on the server's thread, a second run on the same channel throws 5147,
// and the first loop keeps serving.
TEST_F(server_test, a_second_loop_on_one_channel_fails_with_5147) {
    test_server server(L"twice", sized_reply);
    EXPECT_EQ(code_of([&] { server.channel().run_server_loop(nullptr, sized_reply); }), 5147);
    EXPECT_EQ(call(L"twice", frame_header(1)), pattern(1));
}

TEST_F(server_test, no_descriptor_is_left_behind) {
    // Counted before the server exists, so everything the server and the calls open must be closed
    // again once the scope ends.
    const int before = test_support::open_descriptor_count();
    {
        test_server server(L"count", sized_reply);
        EXPECT_EQ(call(L"count", frame_header(9)), pattern(9));
        raw_client client(socket_path("count"));
        // A partial header followed by a close, so the descriptor of a broken request must be
        // released too.
        client.send({1, 2});
        client.close();
        EXPECT_EQ(call(L"count", frame_header(1)), pattern(1));
    }
    EXPECT_EQ(test_support::open_descriptor_count(), before);
}

TEST_F(server_test, a_stale_socket_is_replaced_and_a_live_one_or_another_file_is_refused) {
    ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0755), 0);
    ::close(raw_listener(socket_path("stale")));  // left behind by a server that ended
    {
        test_server server(L"stale", sized_reply);
        EXPECT_EQ(call(L"stale", frame_header(4)), pattern(4));
    }
    // A listener that stays open, so connecting to its path succeeds; the server must not take
    // this path.
    const int live = raw_listener(socket_path("live"));
    test_support::write_bytes(socket_path("file"), "keep");
    for (const wchar_t* name : {L"live", L"file"}) {
        log_capture log;
        pipe_channel::server_channel channel(name, 4, settings_directory());
        // Both constructions succeed, and only the loop's start fails, logging the exception.
        channel.run_server_loop(nullptr, sized_reply);  // returns: the loop could not start
        EXPECT_TRUE(log.contains(L"Exception was caught inside pipe processing loop: ")) << name;
    }
    // The regular file keeps its content, so the server that failed to start did not remove it.
    EXPECT_EQ(test_support::read_bytes(socket_path("file")), "keep");
    raw_client still_served(socket_path("live"));
    // The live listener still accepts connections at its path.
    EXPECT_TRUE(still_served.connected());
    ::close(live);
}

// The server makes its socket in the directory it was handed open, never where the path leads by
// the time its loop starts: a directory put in the runtime directory's place after the walk gets
// nothing, and the socket serves in the directory that was walked.
TEST_F(server_test, the_socket_is_made_in_the_directory_handed_over_whatever_stands_at_its_path) {
    // settings_directory() makes and takes the runtime directory here, before the rename below.
    pipe_channel::server_channel channel(L"moved", 4, settings_directory());
    const std::string walked = dir / "walked";
    // The walked directory moves away and an empty directory takes its old path.
    ASSERT_EQ(::rename(runtime_dir.c_str(), walked.c_str()), 0);
    ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0755), 0);
    std::thread loop([&] { channel.run_server_loop(nullptr, sized_reply); });
    // Waits up to 60 s for the loop to listen. Results are kept in locals and checked only after
    // the stop and join, so a failed expectation never leaves the loop thread running.
    const bool listening = channel.wait_until_listening(60000);
    raw_client client(walked + "/moved.sock");
    bytes received;
    const bool answered = client.connected() && client.send(frame(frame_header(5))) && client.read_to_end(received);
    const bool nothing_at_the_path = !test_support::exists(socket_path("moved"));
    channel.stop_server_loop();
    loop.join();
    EXPECT_TRUE(listening) << channel.loop_failure();
    EXPECT_TRUE(answered);
    // What comes back on a raw connection is a frame: the 4-byte size 5, then pattern(5).
    EXPECT_EQ(received, frame(pattern(5)));
    EXPECT_TRUE(nothing_at_the_path);
    EXPECT_TRUE(std::filesystem::is_empty(runtime_dir));
    // The socket goes with its server, from the directory it was made in.
    EXPECT_FALSE(test_support::exists(walked + "/moved.sock"));
}

TEST_F(server_test, out_of_descriptors_pauses_the_loop_without_ending_it) {
    // The next accepts fail as the system fails them when the process has no descriptor left.
    std::mutex mutex;
    // Set to 3 only after the server is listening, so the server's start is not affected.
    int failures_left = 0;
    std::vector<std::chrono::steady_clock::time_point> failed_at;
    pipe_channel::details::server_settings settings;
    settings.accept_retry_pause_ms = 50;
    settings.accept_fault = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        // Zero means the accept goes ahead; returning EMFILE makes it fail as the system fails it
        // when the process has no descriptor left.
        if (failures_left == 0) return 0;
        --failures_left;
        failed_at.push_back(std::chrono::steady_clock::now());
        return EMFILE;
    };
    log_capture log(true);
    test_server server(L"limit", sized_reply, settings);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        failures_left = 3;
    }
    raw_client client(socket_path("limit"));  // waits in the backlog meanwhile
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(frame(frame_header(6))));
    bytes reply;
    EXPECT_TRUE(client.read_to_end(reply));
    // After the three failed accepts, the connection waiting in the backlog is accepted and
    // served.
    EXPECT_EQ(reply, frame(pattern(6)));
    // One line for the burst: the rest are counted into the next report.
    EXPECT_EQ(log.texts_starting_with(L"Could not accept a connection on limit, error 4; retrying in 50 ms").size(),
              1u);
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(failed_at.size(), 3u);
    // Each retry came at least accept_retry_pause_ms, 50 ms, after the failure before it.
    for (std::size_t i = 1; i < failed_at.size(); ++i) {
        EXPECT_GE(failed_at[i] - failed_at[i - 1], 50ms) << "no pause before retry " << i;
    }
}

class client_test : public channel_fixture {
protected:
    // A server of the test's own that answers each connection as `script` says, on its thread.
    void serve(const std::string& name, std::function<void(int)> script) {
        ::mkdir(runtime_dir.c_str(), 0755);
        listener_ = raw_listener(socket_path(name));
        ASSERT_GE(listener_, 0);
        // Connections are taken one at a time: a script runs to its end and its connection is
        // closed before the next accept.
        thread_ = std::thread([this, script = std::move(script)] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // The accept fails once TearDown has shut the listener down, and that ends the
                // thread.
                if (fd < 0) return;
                script(fd);
                ::close(fd);
            }
        });
    }
    // The shutdown comes first so that the blocked accept returns. The close comes only after the
    // join, so the thread never accepts on a closed descriptor.
    void TearDown() override {
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        channel_fixture::TearDown();
    }

    int listener_ = -1;
    std::thread thread_;
};

TEST_F(client_test, replies_with_a_wrong_frame_are_refused) {
    const struct {
        const char* what;
        bytes reply;
        int code;
    } rows[] = {
        {"no reply at all", {}, 5155},
        {"part of a header", {3, 0, 0}, 5155},
        {"fewer bytes than announced", [] { bytes b = frame_header(10); b.insert(b.end(), 5, 1); return b; }(), 5156},
        {"more bytes than announced", [] { bytes b = frame_header(2); b.insert(b.end(), 5, 1); return b; }(), 5156},
        {"a length above 1 GiB", frame_header(0x40000001), 5152},
        {"a whole frame", frame({7, 8, 9}), -1},
    };
    // The scripted server answers each connection with the reply of the row whose call is running;
    // calls run one after another.
    std::size_t row = 0;
    serve("scripted", [&](int fd) {
        bytes request;
        read_request(fd, request);
        const bytes& reply = rows[row].reply;
        // An empty reply is sent as nothing at all, and the connection closes when the script
        // returns.
        if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    for (; row < std::size(rows); ++row) {
        // The last row, a whole frame, is expected to yield -1 from code_of.
        EXPECT_EQ(code_of([] { call(L"scripted", {1, 2, 3}); }), rows[row].code) << rows[row].what;
    }
}

TEST_F(client_test, a_server_that_closes_without_reading_gives_5155) {
    serve("closing", [](int) {});
    // The script closes each connection at once without reading, and the 300000-byte call gets
    // 5155.
    EXPECT_EQ(code_of([] { call(L"closing", pattern(300000)); }), 5155);
}

TEST_F(client_test, a_mute_server_times_out_and_the_predicate_interrupts) {
    serve("mute", [](int fd) {
        bytes request;
        read_request(fd, request);
        char byte;
        ::recv(fd, &byte, 1, 0);  // until the client goes
    });
    auto settings = fast_client();
    settings.transact_timeout_ms = 300;
    const auto start = std::chrono::steady_clock::now();
    // With a 300 ms transaction timeout, the call ends with 5607, and not before 300 ms have
    // passed.
    EXPECT_EQ(code_of([&] { call(L"mute", {1}, settings); }), 5607);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

    // A 60 s timeout leaves the predicate, true 150 ms after `asked`, as the only thing that can
    // end the next call early.
    settings.transact_timeout_ms = 60000;
    const auto asked = std::chrono::steady_clock::now();
    const auto predicate = [asked] { return std::chrono::steady_clock::now() - asked > 150ms; };
    EXPECT_EQ(code_of([&] {
                  const bytes request{1};
                  pipe_channel::details::call_named_pipe(L"mute", request.data(), 1, predicate, settings);
              }),
              5488);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);  // not the 60 s time-out
}

TEST_F(client_test, a_socket_that_appears_late_is_used_and_one_that_never_does_fails) {
    auto settings = fast_client();
    bytes reply;
    // The client starts before any server exists and relies on open retries, 20 ms apart for up to
    // 5000 ms, while the socket appears about 300 ms later.
    std::thread client([&] { reply = call(L"late", frame_header(2), settings); });
    std::this_thread::sleep_for(300ms);
    {
        test_server server(L"late", sized_reply);
        // Joined inside the scope, before the server is destroyed, so the call completes while it
        // is still served.
        client.join();
    }
    EXPECT_EQ(reply, pattern(2));

    // The server above ended; its socket is gone, and a stale one counts as none.
    settings.open_retry_limit_ms = 300;
    ::close(raw_listener(socket_path("stale")));
    for (const wchar_t* name : {L"never", L"stale"}) {
        const auto start = std::chrono::steady_clock::now();
        // Both names fail with win32 code 2, and only after the 300 ms open retry limit.
        const failure f = failure_of([&] { call(name, {1}, settings); });
        EXPECT_EQ(f.category, "win32") << name;
        EXPECT_EQ(f.code, 2) << name;
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    const failure waited = failure_of([&] { pipe_channel::details::wait_for_named_pipe(L"never", {}, settings); });
    EXPECT_EQ(waited.category, "win32");
    EXPECT_EQ(waited.code, 2);
    // The wait returns normally for the stale socket, although a call to the same name fails with
    // code 2 above.
    pipe_channel::details::wait_for_named_pipe(L"stale", {}, settings);
    // A predicate that is already true ends the wait with 5488 instead of the retry failure.
    EXPECT_EQ(code_of([&] { pipe_channel::details::wait_for_named_pipe(L"never", [] { return true; }, settings); }), 5488);
}

TEST_F(client_test, a_full_backlog_is_waited_for_then_reported) {
    ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0755), 0);
    // Backlog 0 and no one accepting: once `first` has taken the place, no further connect can
    // complete.
    const int listener = raw_listener(socket_path("full"), 0);
    raw_client first(socket_path("full"));  // takes the only place
    ASSERT_TRUE(first.connected());
    auto settings = fast_client();
    settings.busy_wait_limit_ms = 300;
    // The client waits busy_wait_limit_ms, 300 ms, for a place, then throws win32 code 121.
    const failure f = failure_of([&] { call(L"full", {1}, settings); });
    EXPECT_EQ(f.category, "win32");
    EXPECT_EQ(f.code, 121);
    ::close(listener);
}

TEST_F(client_test, arguments_are_checked_before_the_socket_is_contacted) {
    const bytes data{1, 2};
    const std::uint8_t* p = data.data();
    EXPECT_EQ(code_of([] { pipe_channel::call_named_pipe(L"", nullptr, 0, {}); }), 5146);
    EXPECT_EQ(code_of([] { pipe_channel::wait_for_named_pipe(L"", {}); }), 5146);
    EXPECT_EQ(code_of([] { pipe_channel::server_channel(L"", 1, {}); }), 5146);
    // A name containing a slash is refused with 123, the same code get_full_pipe_name gives below.
    EXPECT_EQ(code_of([] { pipe_channel::server_channel(L"a/b", 1, settings_directory()); }), 123);
    EXPECT_EQ(code_of([] { pipe_channel::server_channel(L"x", 1, {}); }), 6);  // no directory open
    EXPECT_EQ(code_of([] { pipe_channel::call_named_pipe(L"x", nullptr, 3, {}); }), 5138);
    EXPECT_EQ(code_of([] { pipe_channel::details::get_full_pipe_name(L"a/b"); }), 123);
    // A 120-character name is refused with 206.
    EXPECT_EQ(code_of([] { pipe_channel::details::get_full_pipe_name(std::wstring(120, L'n')); }), 206);
    EXPECT_EQ(code_of([] { pipe_channel::details::get_message_buffer(nullptr, 1); }), 5138);
    // A valid name maps to RuntimeDir/<name>.sock, where RuntimeDir is the directory the registry
    // file written in SetUp names.
    EXPECT_EQ(pipe_channel::details::get_full_pipe_name(L"pipe"), std::wstring(runtime_dir.begin(), runtime_dir.end()) + L"/pipe.sock");

    pipe_channel::client_channel channel(L"absent", {}, fast_client());
    bytes response{9};
    // An empty range returns normally on a channel whose socket does not exist, so no connection
    // is attempted when there is nothing to send.
    channel.send(p, p, response);  // nothing to send: no socket needed
    EXPECT_EQ(response, bytes{9});
    EXPECT_EQ(code_of([&] { channel.send(p + 1, p, response); }), 5150);
    EXPECT_EQ(code_of([] {
                  pipe_channel::details::check_interruption([] { return true; });
              }),
              5488);

    pipe_channel::client_channel moved(std::move(channel));
    // A client channel that was moved from throws std::runtime_error on send.
    EXPECT_THROW(channel.send(p, p + 1, response), std::runtime_error);
    pipe_channel::server_channel server(L"s", 1, settings_directory());
    pipe_channel::server_channel other(std::move(server));
    // stop_server_loop on a server channel that was moved from throws 5149.
    EXPECT_EQ(code_of([&] { server.stop_server_loop(); }), 5149);
}

}  // namespace
