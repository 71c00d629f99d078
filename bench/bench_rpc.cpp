// RPC round trips through the service's pipe server in this process (a temporary RuntimeDir):
// a call without argument returning an int64, an id-list call whose reply runs from 64 B to
// 1 MiB, and a wide-string echo, at 1, 4 and 16 client threads, developer log off (and the
// int64 call once more at DEBUG, for information). The anchor, in the same binary: a raw Unix
// socket echo with the same 4-byte frame, one connection per call, the peer credentials read, and
// a thread per connection.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/context_manager.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/rpc_light.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "logger/backend/logger_instance.h"
#include "rpc_light/client_channel.h"
#include "rpc_light/pipe_server.h"
#include "support/ratio.h"

namespace {

const std::wstring pipe_name = L"bench";

// A registry file naming a temporary runtime directory, for the whole run.
// Never destroyed: the removal at exit is registered before this static is complete, so it runs
// after the static's destructor would have, and still reads it.
const std::string& work_dir() {
    static const std::string* const dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvo-bench-rpc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::filesystem::permissions(pattern, std::filesystem::perms(0755));
        const std::string values = "\"RuntimeDir\"=\"" + pattern + "/run\"\n";
        std::ofstream registry(pattern + "/registry.reg");
        registry << "REGEDIT4\n";
        for (const std::wstring& key :
             {product_names::get_client_registry_key_path(), product_names::get_server_registry_key_path()}) {
            registry << "\n[HKEY_LOCAL_MACHINE\\" << string_conversion::wide_to_utf8(key) << "]\n" << values;
        }
        registry.close();
        // An installed registry file is old. One changed in the last 2 s cannot be trusted to stay
        // the same under the same times, so every read would parse it again: the first benchmarks
        // would measure that instead of the calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::setenv("ULVO_REGISTRY", (pattern + "/registry.reg").c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(work_dir()); });
        return new std::string(pattern);
    }();
    return *dir;
}

// The server as the service creates one, with the three functions.
rpc_light::pipe_server& server() {
    static const std::unique_ptr<rpc_light::pipe_server> instance = [] {
        work_dir();
        rpc_light::function_call_dispatcher dispatcher;
        using rpc_light::details::call_adapter;
        dispatcher.register_function("bench::nop", call_adapter<std::int64_t()>([] { return std::int64_t{42}; }));
        dispatcher.register_function("bench::ids", call_adapter<std::vector<std::int64_t>(std::int64_t)>(
                                                       [](std::int64_t n) { return std::vector<std::int64_t>(n, 7); }));
        dispatcher.register_function("bench::echo",
                                     call_adapter<std::wstring(std::wstring)>([](const std::wstring& s) { return s; }));
        const std::wstring runtime = product_registry_settings::get_runtime_dir();
        auto created = std::make_unique<rpc_light::pipe_server>(
            pipe_name, pipe_channel::socket_directory{security::create_runtime_directory(runtime), runtime},
            std::move(dispatcher), 16, security::process_sec_attributes_for_users_pipe,
            context_manager::set_context, context_manager::delete_context);
        pipe_channel::wait_for_named_pipe(pipe_name, {});
        return created;
    }();
    return *instance;
}

template <class Result, class... Args>
Result rpc(pipe_channel::client_channel& channel, const std::string& function, const Args&... arguments) {
    return rpc_light::details::invoke_remote<Result>(channel, function, arguments..., nullptr, nullptr);
}

// The id count whose reply (status, list tag, count, ids) is `bytes` long.
std::int64_t ids_for_reply(std::int64_t bytes) { return std::max<std::int64_t>(0, (bytes - 11) / 8); }

void rpc_nop(benchmark::State& state) {
    server();
    pipe_channel::client_channel channel(pipe_name, {});
    for (auto _ : state) {
        if (rpc<std::int64_t>(channel, "bench::nop") != 42) state.SkipWithError("wrong reply");
    }
}
BENCHMARK(rpc_nop)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void rpc_ids(benchmark::State& state) {
    server();
    pipe_channel::client_channel channel(pipe_name, {});
    const std::int64_t n = ids_for_reply(state.range(0));
    for (auto _ : state) {
        if (static_cast<std::int64_t>(rpc<std::vector<std::int64_t>>(channel, "bench::ids", n).size()) != n) {
            state.SkipWithError("wrong reply");
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(rpc_ids)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

void rpc_echo(benchmark::State& state) {
    server();
    pipe_channel::client_channel channel(pipe_name, {});
    const std::wstring text(static_cast<std::size_t>(state.range(0)), L'\u00e9');
    for (auto _ : state) {
        if (rpc<std::wstring>(channel, "bench::echo", text).size() != text.size()) state.SkipWithError("wrong reply");
    }
}
BENCHMARK(rpc_echo)->Arg(256)->Threads(1)->Threads(16)->UseRealTime();

// --- the anchor: a raw echo server with the same frame ---

bool read_exact(int fd, void* data, std::size_t n) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t r = ::recv(fd, bytes + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

sockaddr_un anchor_address() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (work_dir() + "/anchor.sock").copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// Serves one request per connection on a thread of its own: reads the frame, takes the peer's
// credentials, answers with a frame as long as the request's first four bytes ask (or the
// request itself), closes.
class anchor_server {
public:
    anchor_server() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = anchor_address();
        ::unlink(address.sun_path);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 128) != 0) {
            throw std::runtime_error("anchor listen failed");
        }
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~anchor_server() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return active_ == 0; });
        ::close(listener_);
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                const std::lock_guard lock(mutex_);
                ++active_;
            }
            std::thread([this, fd] {
                serve(fd);
                ::close(fd);
                const std::lock_guard lock(mutex_);
                if (--active_ == 0) idle_.notify_all();
            }).detach();
        }
    }

    static void serve(int fd) {
        std::uint32_t size = 0;
        if (!read_exact(fd, &size, 4)) return;
        std::vector<std::uint8_t> request(size);
        if (!read_exact(fd, request.data(), size)) return;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
        std::uint32_t reply_size = size;
        if (size >= 4) std::memcpy(&reply_size, request.data(), 4);
        std::vector<std::uint8_t> reply(4 + reply_size, 7);
        std::memcpy(reply.data(), &reply_size, 4);
        write_all(fd, reply.data(), reply.size());
        ::shutdown(fd, SHUT_WR);
    }

    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;
};

anchor_server& anchor() {
    static anchor_server instance;
    return instance;
}

// One call of the anchor: a request of 16 bytes asking for a reply of `reply_size` bytes.
std::size_t anchor_call(std::uint32_t reply_size, std::vector<std::uint8_t>& reply) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = anchor_address();
    std::size_t got = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        std::uint8_t request[20] = {16, 0, 0, 0};
        std::memcpy(request + 4, &reply_size, 4);
        if (write_all(fd, request, sizeof request)) {
            reply.resize(4 + static_cast<std::size_t>(reply_size));
            for (ssize_t n; got < reply.size() && (n = ::recv(fd, reply.data() + got, reply.size() - got, 0)) > 0;) {
                got += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
    return got;
}

void anchor_echo(benchmark::State& state) {
    anchor();
    std::vector<std::uint8_t> reply;
    for (auto _ : state) {
        if (anchor_call(11, reply) != 15) state.SkipWithError("anchor failed");
    }
}
BENCHMARK(anchor_echo)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void anchor_reply(benchmark::State& state) {
    anchor();
    std::vector<std::uint8_t> reply;
    const auto size = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        if (anchor_call(size, reply) != 4 + size) state.SkipWithError("anchor failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(anchor_reply)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// Last: once on, the developer log stays on for the rest of the run.
void rpc_nop_debug_log(benchmark::State& state) {
    static const bool logging = [] {
        const std::filesystem::path dir = work_dir();
        std::filesystem::create_directories(dir / "logs");
        std::ofstream(dir / "ulvo.xml") << "<log_settings><developer_log use_developer_log=\"true\" level=\"DEBUG\" "
                                           "max_backup_index=\"4\" max_file_size=\"1048576\"/></log_settings>";
        return cpplogger::initialize(dir.wstring(), L"ulvo.xml", (dir / "logs").wstring(), L"ulvo", false, {});
    }();
    if (!logging) {
        state.SkipWithError("the developer log could not be switched on");
        return;
    }
    rpc_nop(state);
}
BENCHMARK(rpc_nop_debug_log)->UseRealTime();

ULVO_BENCH_RATIO("RPC latency, one client, vs raw socket echo", "rpc_nop/real_time/threads:1",
                 "anchor_echo/real_time/threads:1", 2.0);
ULVO_BENCH_RATIO("RPC time per call, 16 clients, vs raw echo", "rpc_nop/real_time/threads:16",
                 "anchor_echo/real_time/threads:16", 1.5);
ULVO_BENCH_RATIO("RPC reply of 1 MiB vs raw socket reply", "rpc_ids/1048576/real_time", "anchor_reply/1048576/real_time",
                 3.0);

}  // namespace
