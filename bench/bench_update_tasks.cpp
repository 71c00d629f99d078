// Update tasks back to back through the running service, as a client program makes them: the
// real `ulvo -service` over a directory source whose release is installed already, and the real
// worker (signed by a code-signing PKI made at start), so every task is a whole round: the call
// that queues it, the worker's start, its look at "info2.txt", its exit as up to date, and the
// task's end in the store. Each iteration starts one task through the client library and waits,
// polling its state, until it has ended; the enqueue latency is the time of the start call alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

constexpr const char* release_date = "2021-07-04T10:00:00Z";  // the package writer's default date
constexpr const char* package_name = "bases_1.0.0_bench.bin";

// The service in a temporary tree with the signed worker, a directory source holding one signed
// release, and that release installed by a first task.
struct test_bed {
    e2e::ulvo_tree tree;
    pipe_channel::client_channel channel{L"update_service_management_vazuva", {}};

    test_bed() {
        const std::string install = tree.dir / "install";
        const std::string worker = install + "/fetchwright";
        std::filesystem::copy_file(ULVO_FETCHWRIGHT, worker);
        std::filesystem::permissions(worker, std::filesystem::perms(0755));
        test_support::sign_file(worker, test_support::test_pki::get().publisher);
        test_support::write_bytes(tree.dir / "configs/fetchwright.xml",
                                  "<log_settings><developer_log use_developer_log=\"true\" level=\"INFO\" "
                                  "max_backup_index=\"4\" max_file_size=\"4194304\"/></log_settings>");

        const package_tools::ec_signer first{test_support::from_hex(test_support::first_test_key.scalar)};
        const package_tools::ec_signer second{test_support::from_hex(test_support::second_test_key.scalar)};
        tree.write_registry(test_support::write_publisher_settings(install) +
                            "\"updates_public_key\"=" + e2e::hex_value(first.public_octets()) + "\n\"BuiltinPublicKey\"=" +
                            e2e::hex_value(second.public_octets(false)) + "\n");
        write_source(first, second);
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

    void write_source(const package_tools::ec_signer& first, const package_tools::ec_signer& second) const {
        const std::string source = tree.dir / "source";
        std::filesystem::create_directories(source);
        package_tools::package_layout layout;
        package_tools::file_entry entry;
        entry.name = package_tools::utf16_name(u"bases.dat");
        const std::string data = "bases of the benchmark";
        entry.data.assign(data.begin(), data.end());
        layout.files.push_back(entry);
        const auto written = package_tools::write_package(layout, first, second);
        test_support::write_bytes(source + "/" + package_name, std::string(written.bytes.begin(), written.bytes.end()));
        const std::string info = std::string(release_date) + "\n" + package_name + "\n";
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
    state.counters["tasks_per_s"] = static_cast<double>(state.iterations()) / total;
    state.counters["enqueue_p50_ms"] = percentile_ms(enqueue_ms, 0.50);
    state.counters["enqueue_p90_ms"] = percentile_ms(enqueue_ms, 0.90);
    state.counters["enqueue_p99_ms"] = percentile_ms(enqueue_ms, 0.99);
}
BENCHMARK(up_to_date_tasks)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

const char* const run = "up_to_date_tasks/iterations:100/manual_time";
ULVO_BENCH_FIGURE("up-to-date update tasks back to back, tasks/s", run, "tasks_per_s", 20, true);
ULVO_BENCH_FIGURE("up-to-date update tasks, enqueue p99 (ms)", run, "enqueue_p99_ms", 2, false);

}  // namespace
