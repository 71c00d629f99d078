// The cost of a log statement and of a traced call with the developer log off (the normal case,
// where every message goes only to the thread's history), against spdlog logging the same texts
// into a ring-buffer sink.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>

#include "logger/cpplogger.h"
#include "support/ratio.h"

namespace {

std::shared_ptr<spdlog::logger> make_ring_logger() {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    auto logger = std::make_shared<spdlog::logger>("ring", sink);
    logger->set_level(spdlog::level::trace);
    return logger;
}

void ulvo_log_statement(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        ULVO_LOG(info) << L"Update task started, id: " << ++i;
    }
}
BENCHMARK(ulvo_log_statement);

void spdlog_ring_statement(benchmark::State& state) {
    auto logger = make_ring_logger();
    int i = 0;
    for (auto _ : state) {
        logger->info("Update task started, id: {}", ++i);
    }
}
BENCHMARK(spdlog_ring_statement);

__attribute__((noinline)) void traced_function() {
    ULVO_TRACE_SCOPE("management::updates::update_service::get_task_info");
    benchmark::ClobberMemory();
}

void ulvo_traced_call(benchmark::State& state) {
    for (auto _ : state) traced_function();
}
BENCHMARK(ulvo_traced_call);

void spdlog_ring_two_statements(benchmark::State& state) {
    auto logger = make_ring_logger();
    for (auto _ : state) {
        logger->debug("---> {}, file: {}, line: {}", "management::updates::update_service::get_task_info",
                      "src/updates_management/update_service.cpp", 120);
        logger->debug("<--- {}, elapsed: {} microsec", "management::updates::update_service::get_task_info", 0);
    }
}
BENCHMARK(spdlog_ring_two_statements);

ULVO_BENCH_RATIO("log statement, developer log off", "ulvo_log_statement", "spdlog_ring_statement", 3.0);
ULVO_BENCH_RATIO("traced call, developer log off", "ulvo_traced_call", "spdlog_ring_two_statements", 3.0);

}  // namespace
