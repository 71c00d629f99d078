/*
 * Supplies the main shared by the benchmark programs. The ULVO_BENCH_RATIO and ULVO_BENCH_FIGURE
 * initializers in other files call declare_ratio and declare_figure, which add to two
 * function-local lists. main then runs the benchmarks through collecting_reporter, which keeps the
 * console output and records each run's adjusted real time and counters under its full name. Any
 * run that reported an error makes the exit status 1 before any table is printed. A smoke run
 * stops after that check; otherwise the recorded times fill the ratio table and the counters fill
 * the figure table.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/ratio.h"

namespace bench_support {
namespace {

// The list is a function-local static because namespace-scope initializers in other translation
// units fill it, and their order against this file's statics is not fixed.
std::vector<ratio_pair>& pairs() {
    static std::vector<ratio_pair> all;
    return all;
}

std::vector<figure_aim>& figures() {
    static std::vector<figure_aim> all;
    return all;
}

// Keeps the console output and remembers each run's time per iteration.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // A repeated benchmark is read through its aggregates ("<name>_median"), in time units.
            const bool timed =
                run.run_type == Run::RT_Iteration ? run.iterations > 0 : run.aggregate_unit == benchmark::kTime;
            // An errored run is neither timed nor given counters, so every pair or figure naming
            // it is skipped later.
            if (run.error_occurred) {
                failed_.push_back(run.benchmark_name() + ": " + run.error_message);
                continue;
            }
            if (timed) {
                // The key is the full name, e.g. "ulvo_zip_writer/real_time", and a later run with
                // the same name overwrites it. The time is in the run's own unit, so both sides of
                // a pair must use the same Unit.
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
                for (const auto& [name, counter] : run.counters) counters_[run.benchmark_name()][name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& times() const { return times_; }
    // "<run>: <error>" for each run that reported an error.
    const std::vector<std::string>& failed() const { return failed_; }
    // The counter of a run as the run reported it; nullptr when there is none.
    const double* counter(const std::string& run, const std::string& name) const {
        // Two lookups: first the run, then the counter within it.
        const auto found = counters_.find(run);
        if (found == counters_.end()) return nullptr;
        const auto value = found->second.find(name);
        return value == found->second.end() ? nullptr : &value->second;
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, std::map<std::string, double>> counters_;
    std::vector<std::string> failed_;
};

}  // namespace

// It returns true only so that the macro can initialize a static bool with it.
bool declare_ratio(std::string label, std::string ours, std::string anchor, double aim) {
    pairs().push_back({std::move(label), std::move(ours), std::move(anchor), aim});
    return true;
}

bool smoke_run() {
    // Read once: unset, empty or "0" means a measuring run; any other value, such as "1", means a
    // smoke run.
    static const bool smoke = [] {
        const char* value = std::getenv("ULVO_BENCH_SMOKE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return smoke;
}

bool declare_figure(std::string label, std::string run, std::string counter, double aim, bool at_least) {
    figures().push_back({std::move(label), std::move(run), std::move(counter), aim, at_least});
    return true;
}

}  // namespace bench_support

int main(int argc, char** argv) {
    // A smoke run's benchmarks without a fixed count stop after their first iteration; a minimum
    // time given on the command line comes later and wins.
    std::vector<char*> arguments(argv, argv + argc);
    // The flag is a writable array because argv entries are char*. It must outlive Initialize.
    char least_time[] = "--benchmark_min_time=0";
    // The flag goes right after the program name, so a --benchmark_min_time given by the user is
    // parsed later and wins.
    if (bench_support::smoke_run()) arguments.insert(arguments.begin() + 1, least_time);
    int count = static_cast<int>(arguments.size());
    // argv is null-terminated by convention; count excludes the terminator.
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    bench_support::collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (!reporter.failed().empty()) {
        std::fprintf(stderr, "\n%zu benchmark run(s) failed:\n", reporter.failed().size());
        for (const std::string& failure : reporter.failed()) std::fprintf(stderr, "  %s\n", failure.c_str());
        return 1;
    }
    if (bench_support::smoke_run()) {
        std::printf("\nsmoke run: every benchmark ran once; no figure is judged\n");
        return 0;
    }

    const auto& times = reporter.times();
    bool printed_header = false;
    for (const auto& pair : bench_support::pairs()) {
        const auto ours = times.find(pair.ours);
        const auto anchor = times.find(pair.anchor);
        // A pair whose run is missing or whose anchor time is zero is skipped without a line.
        if (ours == times.end() || anchor == times.end() || anchor->second <= 0) continue;
        if (!printed_header) {
            std::printf("\n%-48s %10s %8s\n", "ratio (ours / anchor)", "ratio", "aim");
            printed_header = true;
        }
        // For example, ours 18 ms against an anchor of 10 ms gives 1.80x; with an aim of 1.1 that
        // prints ABOVE AIM.
        const double ratio = ours->second / anchor->second;
        if (pair.aim <= 0) {
            std::printf("%-48s %9.2fx %8s\n", pair.label.c_str(), ratio, "-");
            continue;
        }
        std::printf("%-48s %9.2fx %7.1fx %s\n", pair.label.c_str(), ratio, pair.aim,
                    ratio <= pair.aim ? "ok" : "ABOVE AIM");
    }
    // Reset so that the figure table prints its own header, and only if some figure has a value.
    printed_header = false;
    for (const auto& figure : bench_support::figures()) {
        const double* value = reporter.counter(figure.run, figure.counter);
        if (value == nullptr) continue;
        if (!printed_header) {
            std::printf("\n%-48s %10s %8s\n", "figure", "value", "aim");
            printed_header = true;
        }
        // A rate that equals its aim is met; a latency has to stay strictly below its aim.
        const bool met = figure.at_least ? *value >= figure.aim : *value < figure.aim;
        std::printf("%-48s %10.2f %s%7.1f %s\n", figure.label.c_str(), *value, figure.at_least ? ">=" : "< ",
                    figure.aim, met ? "ok" : "MISSES AIM");
    }
    // Ratios above their aim and missed figures only print a verdict; the exit status stays 0.
    return 0;
}
