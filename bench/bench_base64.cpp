// Base64 of 64 MiB: our encoder and decoder in memory against coreutils `base64 -w0` and
// `base64 -d` over files of the same bytes, in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/ratio.h"

namespace {

// A smoke run codes 1 MiB.
const std::size_t data_size = bench_support::full_or_smoke(std::size_t{64} << 20, std::size_t{1} << 20);

// Holds one set of test data shared by every benchmark in this file: pseudo-random bytes, their
// Base64 text, and both written to a temporary directory so coreutils reads exactly the bytes our
// code codes in memory.
struct samples {
    samples() {
        bytes.resize(data_size);
        unsigned state = 777;
        // A linear congruential step from a fixed seed, keeping bits 24 to 31 of each 32-bit
        // state, so every run codes the same bytes.
        for (auto& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
        text = base64::base64_encode(bytes);
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is an absolute path; otherwise /tmp.
        directory = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/ulvo-bench-b64-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
        // passed.
        if (::mkdtemp(directory.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::ofstream(directory + "/plain", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::ofstream(directory + "/encoded", std::ios::binary) << text;
    }
    ~samples() {
        ::unlink((directory + "/plain").c_str());
        ::unlink((directory + "/encoded").c_str());
        ::rmdir(directory.c_str());
    }
    std::vector<std::uint8_t> bytes;
    std::string text;
    std::string directory;
};

// A function-local static, so the data and files are made on first use by a benchmark, not at
// program load.
const samples& data() {
    static const samples instance;
    return instance;
}

void ours_encode(benchmark::State& state) {
    const auto& bytes = data().bytes;
    for (auto _ : state) benchmark::DoNotOptimize(base64::base64_encode(bytes));
}

void ours_decode(benchmark::State& state) {
    const auto& text = data().text;
    for (auto _ : state) benchmark::DoNotOptimize(base64::base64_decode(text));
}

void coreutils(benchmark::State& state, const std::string& arguments, const char* file) {
    // The path is single-quoted for the shell and the output discarded, so each timing includes
    // starting the process and reading the file.
    const std::string line = "base64 " + arguments + " '" + data().directory + "/" + file + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(line.c_str()) != 0) state.SkipWithError(("failed: " + line).c_str());
    }
}

void coreutils_encode(benchmark::State& state) { coreutils(state, "-w0", "plain"); }
void coreutils_decode(benchmark::State& state) { coreutils(state, "-d", "encoded"); }

// Real time is measured because coreutils works in a child process, whose CPU time this thread's
// clock would not see.
BENCHMARK(ours_encode)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(coreutils_encode)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_decode)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(coreutils_decode)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);

// Forms the name the library reports for these registrations, e.g.
// "ours_encode/iterations:5/real_time", which the ratios look up.
#define ULVO_B64_RUN(name) name "/iterations:5/real_time"
ULVO_BENCH_RATIO("Base64 encode of 64 MiB vs base64 -w0", ULVO_B64_RUN("ours_encode"), ULVO_B64_RUN("coreutils_encode"), 1.5);
ULVO_BENCH_RATIO("Base64 decode of 64 MiB vs base64 -d", ULVO_B64_RUN("ours_decode"), ULVO_B64_RUN("coreutils_decode"), 1.5);

}  // namespace
