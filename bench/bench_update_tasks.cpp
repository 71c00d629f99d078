// Update tasks back to back through the running service, as a client program makes them: the
// real `ulvo -service` over a directory source whose release is installed already, and the real
// worker (signed by a code-signing PKI made at start), so every task is a whole round: the call
// that queues it, the worker's start, its look at "info2.txt", its exit as up to date, and the
// task's end in the store. Each iteration starts one task through the client library and waits,
// polling its state, until it has ended; the enqueue latency is the time of the start call alone.
// The processor time per task, the service's own and its workers', is shown beside the rate.
// A second benchmark follows the service's resident memory over two thousand such tasks, and over
// as many that each install a newer release the source has just been given.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/rpc_light.h"
#include "common/rpc_light_calls.h"
#include "common/rpc_light_exceptions.h"
#include "diag_core/string_conversion.h"
#include "e2e/ulvo_tree.h"  // tests/
#include "package_writer/package_writer.h"
#include "rpc_light/client_channel.h"
#include "support/ec_test_keys.h"  // tests/
#include "support/ratio.h"
#include "support/test_pki.h"  // tests/

namespace {

namespace fn = rpc_light::functions;
namespace mu = management::updates;

// Release `n` of the source is released n minutes after the package writer's default date,
// 2021-07-04T10:00:00Z, so every later release is newer.
struct release {
    int number = 0;
    std::tm time() const {
        std::tm t{};
        t.tm_year = 121, t.tm_mon = 6, t.tm_mday = 4, t.tm_hour = 10, t.tm_min = number;
        const std::time_t seconds = ::timegm(&t);
        ::gmtime_r(&seconds, &t);
        return t;
    }
    std::string date() const {
        const std::tm t = time();
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
        return text;
    }
    std::string package_name() const { return "bases_1.0." + std::to_string(number) + "_bench.bin"; }
};

// The service in a temporary tree with the signed worker, a directory source holding one signed
// release, and that release installed by a first task.
struct test_bed {
    const package_tools::ec_signer first{test_support::from_hex(test_support::first_test_key.scalar)};
    const package_tools::ec_signer second{test_support::from_hex(test_support::second_test_key.scalar)};
    e2e::ulvo_tree tree;
    pipe_channel::client_channel channel{L"update_service_management_vazuva", {}};

    test_bed() {
        // The worker account (nobody, for a run as root) passes through the tree to its program,
        // its settings and the source, as through an installation's directories.
        ::chmod(tree.dir.path().c_str(), 0755);
        const std::string install = tree.dir / "install";
        const std::string worker = install + "/fetchwright";
        std::filesystem::copy_file(ULVO_FETCHWRIGHT, worker);
        std::filesystem::permissions(worker, std::filesystem::perms(0755));
        test_support::sign_file(worker, test_support::test_pki::get().publisher);
        test_support::write_bytes(tree.dir / "configs/fetchwright.xml",
                                  "<log_settings><developer_log use_developer_log=\"true\" level=\"INFO\" "
                                  "max_backup_index=\"4\" max_file_size=\"4194304\"/></log_settings>");

        tree.write_registry(test_support::write_publisher_settings(install) +
                            "\"updates_public_key\"=" + e2e::hex_value(first.public_octets()) + "\n\"BuiltinPublicKey\"=" +
                            e2e::hex_value(second.public_octets(false)) + "\n");
        write_source(release{});
        test_support::write_bytes(tree.dir / "www/index.html",
                                  "<html><body>\n<div id=\"last_update_util_ref_div\">\n"
                                  "<a id=\"last_update_util_ref_a\" href=\"update/no_utils.htm\">tool</a>\n"
                                  "</div></body></html>\n");

        if (!tree.start_service()) throw std::runtime_error("the service did not start");
        const e2e::run_result set = tree.run({"-c:set_update_source_parameters", "-source:directory",
                                              "-updates_source_directory:" + (tree.dir / "source")});
        if (set.status != 0) throw std::runtime_error("the service refused the source: " + set.err);

        ::setenv("ULVO_REGISTRY", tree.registry_path().c_str(), 1);
        product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        product_registry_settings::install_setting_providers();
        // The first task installs the release; every later one finds it up to date.
        if (run_task() != mu::task_state_t::completed) {
            throw std::runtime_error("the first update failed: " + last_failure());
        }
        const std::vector<std::int64_t> packages = call(fn::get_update_package_ids);
        if (packages.size() != 1) throw std::runtime_error("the first update installed nothing");

        // The tree's service logs every DEBUG line to its file, which the set-up's failure message
        // reads; the measured tasks run with the log level the worker has here, as installations
        // run, not with a file write per trace line.
        tree.stop_service();
        test_support::write_bytes(tree.dir / "configs/ulvo.xml",
                                  "<log_settings><developer_log use_developer_log=\"true\" level=\"INFO\" "
                                  "max_backup_index=\"4\" max_file_size=\"4194304\"/></log_settings>");
        restart_service();
    }

    void restart_service() {
        tree.stop_service();
        if (!tree.start_service()) throw std::runtime_error("the service did not start again");
    }

    // The service log's last line about a failed task, for the error message.
    std::string last_failure() const {
        const std::string log = test_support::read_bytes(tree.dir / "logs/ulvo.log");
        const std::size_t at = log.rfind("was failed: ");
        if (at == std::string::npos) return "(no failure in the service log)";
        const std::size_t begin = log.rfind('\n', at);
        return log.substr(begin == std::string::npos ? 0 : begin + 1, log.find('\n', at) - begin);
    }

    // Makes `next` the source's release: its package beside the earlier ones, and the information
    // files naming it.
    void write_source(const release& next) const {
        const std::string source = tree.dir / "source";
        std::filesystem::create_directories(source);
        package_tools::package_layout layout;
        const std::tm time = next.time();
        layout.hour = static_cast<std::uint8_t>(time.tm_hour);
        layout.minute = static_cast<std::uint8_t>(time.tm_min);
        layout.day = static_cast<std::uint8_t>(time.tm_mday - 1);
        layout.month = static_cast<std::uint8_t>(time.tm_mon);
        layout.year = static_cast<std::uint16_t>(time.tm_year + 1900);
        package_tools::file_entry entry;
        entry.name = package_tools::utf16_name(u"bases.dat");
        const std::string data = "bases of the benchmark";
        entry.data.assign(data.begin(), data.end());
        layout.files.push_back(entry);
        const auto written = package_tools::write_package(layout, first, second);
        test_support::write_bytes(source + "/" + next.package_name(),
                                  std::string(written.bytes.begin(), written.bytes.end()));
        const std::string info = next.date() + "\n" + next.package_name() + "\n";
        test_support::write_bytes(source + "/info2.txt", info);
        test_support::write_bytes(source + "/info.txt", info);
    }

    template <class Result>
    Result call(const rpc_light::remote_function<Result>& function) {
        return rpc_light::call_function(channel, function, rpc_light::application_exceptions_thrower,
                                        rpc_light::application_category_resolver);
    }
    template <class Result, class Argument>
    Result call(const rpc_light::remote_function<Result, Argument>& function, const Argument& argument) {
        return rpc_light::call_function(channel, function, rpc_light::application_exceptions_thrower,
                                        rpc_light::application_category_resolver, argument);
    }

    // Starts one task and waits for its end: its final state; `enqueue` gets the start call's time.
    mu::task_state_t run_task(std::chrono::nanoseconds* enqueue = nullptr) {
        const auto started = std::chrono::steady_clock::now();
        const std::int64_t id = call(fn::start_update_task);
        if (enqueue != nullptr) *enqueue = std::chrono::steady_clock::now() - started;
        const auto give_up = started + std::chrono::seconds(120);
        for (;;) {
            const mu::task_state_t state = call(fn::get_task_state, id);
            if (state != mu::task_state_t::queued && state != mu::task_state_t::running) return state;
            if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("a task did not end");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

double percentile_ms(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The processor time of a process, in ms: its own, and that of the children it has reaped (for
// the service, its workers). From its stat line, whose fields follow the name in parentheses.
struct processor_ms {
    double own = 0;
    double children = 0;
};
processor_ms processor_time(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(line.substr(name_end + 1));
    std::string skipped;
    for (int i = 3; i < 14; ++i) fields >> skipped;  // state up to cmajflt
    double user = 0, system = 0, children_user = 0, children_system = 0;
    fields >> user >> system >> children_user >> children_system;
    const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {(user + system) * ms_per_tick, (children_user + children_system) * ms_per_tick};
}

// Made once; the service stops when the process ends.
test_bed& shared_bed() {
    static test_bed instance;
    return instance;
}

void up_to_date_tasks(benchmark::State& state) {
    test_bed* bed = nullptr;
    try {
        bed = &shared_bed();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> enqueue_ms;
    double total = 0;
    // Processor time depends less than the rate on what else the machine runs.
    const processor_ms before = processor_time(bed->tree.service_pid());
    for (auto _ : state) {
        std::chrono::nanoseconds enqueue{};
        const auto started = std::chrono::steady_clock::now();
        mu::task_state_t final_state{};
        try {
            final_state = bed->run_task(&enqueue);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        if (final_state != mu::task_state_t::completed) {
            state.SkipWithError("an up-to-date task did not complete");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        total += seconds;
        enqueue_ms.push_back(std::chrono::duration<double, std::milli>(enqueue).count());
    }
    const processor_ms after = processor_time(bed->tree.service_pid());
    const auto tasks = static_cast<double>(state.iterations());
    state.counters["tasks_per_s"] = tasks / total;
    state.counters["service_cpu_ms"] = (after.own - before.own) / tasks;
    state.counters["worker_cpu_ms"] = (after.children - before.children) / tasks;
    state.counters["enqueue_p50_ms"] = percentile_ms(enqueue_ms, 0.50);
    state.counters["enqueue_p90_ms"] = percentile_ms(enqueue_ms, 0.90);
    state.counters["enqueue_p99_ms"] = percentile_ms(enqueue_ms, 0.99);
}
BENCHMARK(up_to_date_tasks)->UseManualTime()->Iterations(bench_support::iterations(100))->Unit(benchmark::kMillisecond);

const char* const run = "up_to_date_tasks/iterations:100/manual_time";
ULVO_BENCH_FIGURE("up-to-date update tasks back to back, tasks/s", run, "tasks_per_s", 20, true);
ULVO_BENCH_FIGURE("up-to-date update tasks, enqueue p99 (ms)", run, "enqueue_p99_ms", 2, false);

// A field of a process's status file in KiB ("VmRSS", "RssAnon"); 0 when it is not there.
double status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
    }
    return 0;
}

// The service's resident memory over a long run of tasks, from a fresh start: what its buffers
// take while they fill must level off, so the growth over the last thousand tasks stays near zero.
// The argument 1 makes every task install a new release (and remove the oldest kept one), 0 lets
// every task find the bases up to date. Prints the memory every hundred tasks: all of it (VmRSS)
// and its anonymous share (RssAnon), which holds the heap; the rest, pages of the program and its
// libraries, the kernel may drop and read again as it likes, so the growth is judged on RssAnon.
constexpr int memory_tasks = 2000;
void service_memory_over_tasks(benchmark::State& state) {
    test_bed* bed = nullptr;
    try {
        bed = &shared_bed();
        bed->restart_service();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const bool installing = state.range(0) != 0;
    static int releases = 0;
    const pid_t service = bed->tree.service_pid();
    std::vector<double> rss;
    std::vector<double> anonymous;
    const auto sample = [&](int tasks) {
        rss.push_back(status_kib(service, "VmRSS"));
        anonymous.push_back(status_kib(service, "RssAnon"));
        std::printf("%8d %12.0f %14.0f\n", tasks, rss.back(), anonymous.back());
        std::fflush(stdout);
    };
    std::printf("%8s %12s %14s\n", "tasks", "VmRSS (KiB)", "RssAnon (KiB)");
    sample(0);
    int done = 0;
    for (auto _ : state) {
        if (installing) bed->write_source(release{++releases});
        const auto started = std::chrono::steady_clock::now();
        try {
            if (bed->run_task() != mu::task_state_t::completed) {
                state.SkipWithError(("a task did not complete: " + bed->last_failure()).c_str());
                return;
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        if (++done % 100 == 0) sample(done);
    }
    if (done < memory_tasks) return;  // a smoke run: too few tasks for the figures
    const auto at = [](const std::vector<double>& samples, int tasks) {
        return samples[static_cast<std::size_t>(tasks / 100)];
    };
    for (const int tasks : {100, 300, 1000, 2000}) {
        state.counters["rss_kib_" + std::to_string(tasks)] = at(rss, tasks);
        state.counters["anon_kib_" + std::to_string(tasks)] = at(anonymous, tasks);
    }
    state.counters["anon_growth_b_per_task_last_1000"] = (at(anonymous, 2000) - at(anonymous, 1000)) * 1024 / 1000;
}
BENCHMARK(service_memory_over_tasks)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(bench_support::iterations(memory_tasks))
    ->Unit(benchmark::kMillisecond);

ULVO_BENCH_FIGURE("service memory growth, tasks 1000-2000, up to date (B/task)",
                  "service_memory_over_tasks/0/iterations:2000/manual_time", "anon_growth_b_per_task_last_1000", 100,
                  false);
ULVO_BENCH_FIGURE("service memory growth, tasks 1000-2000, installing (B/task)",
                  "service_memory_over_tasks/1/iterations:2000/manual_time", "anon_growth_b_per_task_last_1000", 100,
                  false);

}  // namespace
