// The audit log's cost to a caller (copying the arguments and queueing an event) and the rate at
// which its writer drains events into the last sink (the developer log, off: the message history),
// against spdlog's asynchronous logger over a null sink doing the same with the same texts.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "audit_log/audit_log.h"
#include "localization/message_catalogue.h"
#include "support/ratio.h"

namespace {

constexpr unsigned message_id = 0x0202012E;
const std::vector<std::wstring> arguments = {L"", L"2026-12-12T15:00:00Z", L"4217", L"", L"", L"", L"",
                                             L"https://updates.example.test/bases"};

// The audit log with the last sink alone: no event library, no system log socket.
class last_sink_only {
public:
    last_sink_only() {
        char pattern[] = "/tmp/ulvo_bench_audit_XXXXXX";
        directory_ = ::mkdtemp(pattern);
        const std::string registry = directory_ + "/registry.reg";
        const std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n"
                                 "\"SyslogSocket\"=\"" + directory_ + "/none\"\n";
        const int fd = ::open(registry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
        ::close(fd);
        ::setenv("ULVO_REGISTRY", registry.c_str(), 1);
        audit_log::details::set_event_library_name_for_tests(directory_ + "/none.so");
        // Events are rendered from the shipped catalogue, as the service does.
        localization::set_catalogue_path_provider([] { return std::string(ULVO_MESSAGE_CATALOGUE); });
    }
    ~last_sink_only() {
        ::unlink((directory_ + "/registry.reg").c_str());
        ::rmdir(directory_.c_str());
    }

private:
    std::string directory_;
};

const last_sink_only& environment() {
    static const last_sink_only instance;
    return instance;
}

void audit_queue_event(benchmark::State& state) {
    environment();
    audit_log::initialize_audit_logging(L"Basewellsvc");
    int queued = 0;
    for (auto _ : state) {
        audit_log::details::write_event_message(message_id, true, L"S-1-5-18", arguments);
        // Keep the queue bounded: let the writer catch up now and then, off the clock.
        if (++queued == 4096) {
            state.PauseTiming();
            audit_log::uninitialize_audit_logging();
            audit_log::initialize_audit_logging(L"Basewellsvc");
            queued = 0;
            state.ResumeTiming();
        }
    }
    audit_log::uninitialize_audit_logging();
}
BENCHMARK(audit_queue_event);

void spdlog_async_queue_event(benchmark::State& state) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>("audit", std::make_shared<spdlog::sinks::null_sink_mt>(),
                                                         pool, spdlog::async_overflow_policy::overrun_oldest);
    for (auto _ : state) {
        logger->info("{} (process {}) started update task {}. [0x{:08X}]\nSID: {}", "2026-12-12T15:00:00Z", "4217",
                     "https://updates.example.test/bases", message_id, "S-1-5-18");
    }
}
BENCHMARK(spdlog_async_queue_event);

constexpr int round_size = 1000;

void audit_round_written(benchmark::State& state) {
    environment();
    for (auto _ : state) {
        audit_log::initialize_audit_logging(L"Basewellsvc");
        for (int i = 0; i < round_size; ++i) audit_log::details::write_event_message(message_id, true, L"S-1-5-18", arguments);
        audit_log::uninitialize_audit_logging();
    }
    state.SetItemsProcessed(state.iterations() * round_size);
}
BENCHMARK(audit_round_written);

void spdlog_async_round_written(benchmark::State& state) {
    for (auto _ : state) {
        auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto logger = std::make_shared<spdlog::async_logger>(
            "audit", std::make_shared<spdlog::sinks::null_sink_mt>(), pool, spdlog::async_overflow_policy::block);
        for (int i = 0; i < round_size; ++i) {
            logger->info("{} (process {}) started update task {}. [0x{:08X}]\nSID: {}", "2026-12-12T15:00:00Z", "4217",
                         "https://updates.example.test/bases", message_id, "S-1-5-18");
        }
        logger.reset();
        pool.reset();  // joins the worker after it has drained the queue
    }
    state.SetItemsProcessed(state.iterations() * round_size);
}
BENCHMARK(spdlog_async_round_written);

ULVO_BENCH_RATIO("audit event, caller's cost", "audit_queue_event", "spdlog_async_queue_event", 10.0);
ULVO_BENCH_RATIO("1000 audit events queued and written", "audit_round_written", "spdlog_async_round_written", 8.0);

}  // namespace
