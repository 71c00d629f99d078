// The developer log switched on at TRACE: one log statement written to the log file by the thread
// that logs (one write per line, rolling at 1 MiB with 4 backups), with 1 and 8 threads, against
// spdlog's file sink flushed after every line and its rotating sink with the same limits, all
// writing the same lines into files of their own in one temporary directory. Also the latency of
// an ERROR while 16 threads have full histories: the dump of every history and the archiving.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <stdlib.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/archiving.h"
#include "logger/cpplogger.h"
#include "logger/history_log.h"
#include "logger/logger_instance.h"
#include "support/ratio.h"

namespace {

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvo-bench-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::atexit([] { std::filesystem::remove_all(work_dir()); });
        return pattern;
    }();
    return dir;
}

// The process's logger, with the developer log on at TRACE.
void ensure_developer_log() {
    static const bool done = [] {
        const std::filesystem::path dir = work_dir();
        std::filesystem::create_directories(dir / "ulvo");
        std::ofstream(dir / "ulvo.xml")
            << "<log_settings><developer_log use_developer_log=\"true\" level=\"TRACE\" max_backup_index=\"4\" "
               "max_file_size=\"1048576\"/><history_log max_buffer_size=\"1048576\"/></log_settings>";
        return cpplogger::initialize(dir.wstring(), L"ulvo.xml", (dir / "ulvo").wstring(), L"ulvo", false, {});
    }();
    if (!done) throw std::runtime_error("logger not initialized");
}

std::shared_ptr<spdlog::logger> flushing(const std::string& name, std::shared_ptr<spdlog::sinks::sink> sink) {
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // The same line form: local date and time, thread id, level, text.
    logger->set_pattern("%Y/%m/%d %H:%M:%S %t %^%l%$ %v");
    return logger;
}

void ulvo_developer_log(benchmark::State& state) {
    ensure_developer_log();
    int i = 0;
    for (auto _ : state) ULVO_LOG(info) << L"Update task started, id: " << ++i;
}
BENCHMARK(ulvo_developer_log)->Threads(1)->Threads(8)->UseRealTime();

void spdlog_basic_file_flush(benchmark::State& state) {
    static const auto logger =
        flushing("basic", std::make_shared<spdlog::sinks::basic_file_sink_mt>(work_dir() + "/basic/basic.log"));
    int i = 0;
    for (auto _ : state) logger->info("Update task started, id: {}", ++i);
}
BENCHMARK(spdlog_basic_file_flush)->Threads(1)->Threads(8)->UseRealTime();

void spdlog_rotating_file_flush(benchmark::State& state) {
    static const auto logger = flushing(
        "rotating", std::make_shared<spdlog::sinks::rotating_file_sink_mt>(work_dir() + "/rotating/rotating.log", 1048576, 4));
    int i = 0;
    for (auto _ : state) logger->info("Update task started, id: {}", ++i);
}
BENCHMARK(spdlog_rotating_file_flush)->Threads(1)->Threads(8)->UseRealTime();

// 16 threads that fill their histories on request; the benchmark's own thread then logs an ERROR.
class history_fillers {
public:
    static constexpr int threads = 16;
    static constexpr int messages = 2000;  // about 0.5 MiB of history each

    history_fillers() : start_(threads + 1), done_(threads + 1) {
        for (int t = 0; t < threads; ++t) {
            workers_.emplace_back([this, t] {
                for (;;) {
                    start_.arrive_and_wait();
                    if (stop_) return;
                    for (int i = 0; i < messages; ++i) {
                        ULVO_LOG(debug) << L"Worker " << t << L" checked package file " << i
                                        << L" of the update source, size 1048576, signature verified";
                    }
                    done_.arrive_and_wait();
                }
            });
        }
    }
    ~history_fillers() {
        stop_ = true;
        start_.arrive_and_wait();
        for (auto& w : workers_) w.join();
    }
    void fill() {
        start_.arrive_and_wait();
        done_.arrive_and_wait();
    }

private:
    std::barrier<> start_;
    std::barrier<> done_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

void ulvo_error_with_16_histories(benchmark::State& state) {
    ensure_developer_log();
    history_fillers fillers;
    for (auto _ : state) {
        state.PauseTiming();
        fillers.fill();
        state.ResumeTiming();
        ULVO_LOG(error) << L"Update task failed";
    }
}
BENCHMARK(ulvo_error_with_16_histories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

ULVO_BENCH_RATIO("developer log, 1 thread, vs spdlog file sink",
                 "ulvo_developer_log/real_time/threads:1", "spdlog_basic_file_flush/real_time/threads:1", 2.0);
ULVO_BENCH_RATIO("developer log, 8 threads, vs spdlog file sink",
                 "ulvo_developer_log/real_time/threads:8", "spdlog_basic_file_flush/real_time/threads:8", 2.0);
ULVO_BENCH_RATIO("developer log, 1 thread, vs spdlog rotating sink", "ulvo_developer_log/real_time/threads:1",
                 "spdlog_rotating_file_flush/real_time/threads:1", 2.0);
ULVO_BENCH_RATIO("developer log, 8 threads, vs spdlog rotating sink", "ulvo_developer_log/real_time/threads:8",
                 "spdlog_rotating_file_flush/real_time/threads:8", 2.0);

}  // namespace
