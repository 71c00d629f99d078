// Declares pairs of benchmarks whose times the shared main compares after the run, printing
// ours/anchor for each pair ("x1.8" means ours takes 1.8 times as long), and figures without an
// anchor (a rate, a latency) that a benchmark reports as counters, each against its aim.
//
// A smoke run (ULVO_BENCH_SMOKE=1 in the environment) runs every benchmark with the least work, so
// that a broken benchmark shows in CI: each runs once (the shared main passes a minimum time of
// zero; fixed counts go through iterations and repetitions, large data through full_or_smoke),
// and no figure is judged. In every run the shared main exits 1 when a benchmark reported an error.
#pragma once

#include <string>

namespace bench_support {

struct ratio_pair {
    std::string label;
    std::string ours;
    std::string anchor;
    double aim;  // the ratio the project aims to stay within; 0: none, the ratio is only shown
};

// Registers a pair; returns a value so it can initialize a namespace-scope variable.
bool declare_ratio(std::string label, std::string ours, std::string anchor, double aim);

struct figure_aim {
    std::string label;
    std::string run;      // the benchmark run's full name
    std::string counter;  // the name of the counter that run reports
    double aim;
    bool at_least;  // true: the figure must reach the aim (a rate); false: stay below it (a latency)
};

// Registers a figure; returns a value like declare_ratio.
bool declare_figure(std::string label, std::string run, std::string counter, double aim, bool at_least);

// Whether this is a smoke run; read from the environment, so it holds during registration too.
bool smoke_run();

// `full` in a measuring run, `smoke` in a smoke run: the size of a benchmark's data, say.
template <class Number>
Number full_or_smoke(Number full, Number smoke) {
    return smoke_run() ? smoke : full;
}

// A fixed number of iterations or repetitions: as given, one in a smoke run.
inline int iterations(int full) { return full_or_smoke(full, 1); }
inline int repetitions(int full) { return full_or_smoke(full, 1); }

}  // namespace bench_support

#define ULVO_BENCH_CONCAT_INNER(a, b) a##b
#define ULVO_BENCH_CONCAT(a, b) ULVO_BENCH_CONCAT_INNER(a, b)
#define ULVO_BENCH_RATIO(label, ours, anchor, aim)                 \
    static const bool ULVO_BENCH_CONCAT(ulvo_ratio_, __LINE__) = \
        ::bench_support::declare_ratio(label, ours, anchor, aim)
#define ULVO_BENCH_FIGURE(label, run, counter, aim, at_least)        \
    static const bool ULVO_BENCH_CONCAT(ulvo_figure_, __LINE__) = \
        ::bench_support::declare_figure(label, run, counter, aim, at_least)
