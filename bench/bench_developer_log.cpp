// The developer log switched on at TRACE: one log statement written to the log file by the thread
// that logs (one write per line, rolling at 1 MiB with 4 backups), with 1 and 8 threads, against
// spdlog's file sink flushed after every line and its rotating sink with the same limits, all
// writing the same lines into files of their own in one temporary directory. Also the latency of
// an ERROR while 16 threads have full histories: the dump of every history and the archiving; and
// a new thread's first statement while another thread's ERROR archives 16 dumps, against the same
// with no ERROR in progress (its creator woken by another thread all the same).
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/backend/archiving.h"
#include "logger/cpplogger.h"
#include "logger/backend/history_log.h"
#include "logger/backend/logger_instance.h"
#include "support/ratio.h"

namespace {

// Never destroyed: the removal at exit is registered before this static is complete, so it runs
// after the static's destructor would have, and still reads it.
const std::string& work_dir() {
    static const std::string* const dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvo-bench-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::atexit([] { std::filesystem::remove_all(work_dir()); });
        return new std::string(pattern);
    }();
    return *dir;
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
BENCHMARK(ulvo_error_with_16_histories)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench_support::iterations(20));

// A history of its own over a directory that holds 16 stale dumps, with the real archiving; the
// archiving tells when it starts, so a new thread can log while it compresses.
class archiving_history {
public:
    static constexpr int dumps = 16;

    archiving_history() : dir_(std::filesystem::path(work_dir()) / "archiving") {
        std::filesystem::create_directories(dir_);
        history_ = std::make_unique<cpplogger::details::message_history>(cpplogger::details::message_history::environment{
            &limit_,
            [this] { return cpplogger::details::dump_destination{dir_.wstring(), L"ulvo", {}}; },
            [this](const cpplogger::details::dump_destination& d) {
                if (archiving_) archiving_->set_value();
                cpplogger::details::archiving::archive_stale_logs(d.logs_dir, d.log_name, 1ull << 40);
            },
            [] () noexcept {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() / 100;
            },
            [](std::uint32_t) noexcept { return true; },
        });
    }

    // The time of a new thread's first statement; with `during_error`, made while another
    // thread's ERROR archives the 16 dumps. Without it, another thread still wakes the creating
    // one and stays busy elsewhere: the creator has slept either way, so the new thread meets the
    // same scheduler and CPU state in both cases and only the archiving differs.
    std::chrono::nanoseconds first_statement(bool during_error) {
        std::promise<void> archiving;
        std::thread failing;
        write_dumps();
        if (during_error) {
            archiving_ = &archiving;
            failing = std::thread([this] { push(cpplogger::log_level::error, L"Update task failed"); });
        } else {
            failing = std::thread([&archiving] {
                archiving.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
        }
        archiving.get_future().wait();
        std::chrono::nanoseconds took{};
        std::thread([&] {
            const auto start = std::chrono::steady_clock::now();
            push(cpplogger::log_level::info, L"Update task started, id: 1");
            took = std::chrono::steady_clock::now() - start;
        }).join();
        if (failing.joinable()) failing.join();
        archiving_ = nullptr;
        return took;
    }

private:
    void push(int level, const std::wstring& text) {
        history_->push(cpplogger::message(level, 0, text, cpplogger::details::current_thread_id(),
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch()).count() / 100));
    }
    void write_dumps() const {
        const std::string line = "2026/12/12 15:00:00 4217 DEBUG Worker checked package file of the update source\n";
        std::string content;
        while (content.size() < 256 * 1024) content += line;
        for (int i = 0; i < dumps; ++i) {
            std::ofstream(dir_ / ("ulvo2026-12-12_15-00-00_" + std::to_string(::getpid()) + "_1_" +
                                  std::to_string(1000 + i) + ".log"))
                << content;
        }
    }

    std::filesystem::path dir_;
    std::atomic<std::uint64_t> limit_{1048576};
    std::unique_ptr<cpplogger::details::message_history> history_;
    std::promise<void>* archiving_ = nullptr;
};

void first_statement(benchmark::State& state, bool during_error) {
    static archiving_history history;
    for (auto _ : state) {
        state.SetIterationTime(std::chrono::duration<double>(history.first_statement(during_error)).count());
    }
}

void ulvo_new_thread_statement_during_archiving(benchmark::State& state) { first_statement(state, true); }
// A single preempted sample of a few hundred microseconds outweighs twenty ordinary ones in a
// mean, so each case is repeated and compared by the median of its repetitions' means.
BENCHMARK(ulvo_new_thread_statement_during_archiving)
    ->UseManualTime()
    ->Iterations(bench_support::iterations(20))
    ->Repetitions(bench_support::repetitions(9))
    ->ReportAggregatesOnly(true);

void ulvo_new_thread_statement(benchmark::State& state) { first_statement(state, false); }
BENCHMARK(ulvo_new_thread_statement)
    ->UseManualTime()
    ->Iterations(bench_support::iterations(20))
    ->Repetitions(bench_support::repetitions(9))
    ->ReportAggregatesOnly(true);

ULVO_BENCH_RATIO("first log statement of a new thread while another thread's ERROR archives 16 dumps, vs none",
                 "ulvo_new_thread_statement_during_archiving/iterations:20/repeats:9/manual_time_median",
                 "ulvo_new_thread_statement/iterations:20/repeats:9/manual_time_median", 2.0);

ULVO_BENCH_RATIO("developer log, 1 thread, vs spdlog file sink",
                 "ulvo_developer_log/real_time/threads:1", "spdlog_basic_file_flush/real_time/threads:1", 2.0);
ULVO_BENCH_RATIO("developer log, 8 threads, vs spdlog file sink",
                 "ulvo_developer_log/real_time/threads:8", "spdlog_basic_file_flush/real_time/threads:8", 2.0);
ULVO_BENCH_RATIO("developer log, 1 thread, vs spdlog rotating sink", "ulvo_developer_log/real_time/threads:1",
                 "spdlog_rotating_file_flush/real_time/threads:1", 2.0);
ULVO_BENCH_RATIO("developer log, 8 threads, vs spdlog rotating sink", "ulvo_developer_log/real_time/threads:8",
                 "spdlog_rotating_file_flush/real_time/threads:8", 2.0);

}  // namespace
