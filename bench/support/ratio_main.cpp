#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <vector>

#include "support/ratio.h"

namespace bench_support {
namespace {

std::vector<ratio_pair>& pairs() {
    static std::vector<ratio_pair> all;
    return all;
}

// Keeps the console output and remembers each run's time per iteration.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& times() const { return times_; }

private:
    std::map<std::string, double> times_;
};

}  // namespace

bool declare_ratio(std::string label, std::string ours, std::string anchor, double aim) {
    pairs().push_back({std::move(label), std::move(ours), std::move(anchor), aim});
    return true;
}

}  // namespace bench_support

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_support::collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& times = reporter.times();
    bool printed_header = false;
    for (const auto& pair : bench_support::pairs()) {
        const auto ours = times.find(pair.ours);
        const auto anchor = times.find(pair.anchor);
        if (ours == times.end() || anchor == times.end() || anchor->second <= 0) continue;
        if (!printed_header) {
            std::printf("\n%-48s %10s %8s\n", "ratio (ours / anchor)", "ratio", "aim");
            printed_header = true;
        }
        const double ratio = ours->second / anchor->second;
        if (pair.aim <= 0) {
            std::printf("%-48s %9.2fx %8s\n", pair.label.c_str(), ratio, "-");
            continue;
        }
        std::printf("%-48s %9.2fx %7.1fx %s\n", pair.label.c_str(), ratio, pair.aim,
                    ratio <= pair.aim ? "ok" : "ABOVE AIM");
    }
    return 0;
}
