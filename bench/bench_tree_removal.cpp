// Removal of a tree of 100,000 files in 1,000 directories: the descriptor-relative clean-up
// against `rm -rf` of an identical tree, in the same run. The tree is built with the clock paused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/fs_helpers.h"
#include "support/ratio.h"

namespace {

// A smoke run removes 100 files in 10 directories.
const int directories = bench_support::full_or_smoke(1000, 10);
const int files_per_directory = bench_support::full_or_smoke(100, 10);

std::string base_directory() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp");
}

std::string build_tree() {
    std::string root = base_directory() + "/ulvo-bench-tree-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    for (int d = 0; d < directories; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + dir + " failed: " + std::to_string(errno));
        for (int f = 0; f < files_per_directory; ++f) {
            const int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error("open failed: " + std::to_string(errno));
            ::close(fd);
        }
    }
    // Writes the new tree out first, so that neither side pays for the other's dirty pages.
    ::sync();
    return root;
}

void ours(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = build_tree();
        const std::wstring wide(root.begin(), root.end());
        state.ResumeTiming();
        if (!fs_helpers::cleaning_directory_of_files(wide, true, true, nullptr)) state.SkipWithError("not removed");
    }
}

void rm_rf(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string line = "rm -rf '" + build_tree() + "'";
        state.ResumeTiming();
        if (std::system(line.c_str()) != 0) state.SkipWithError("rm failed");
    }
}

BENCHMARK(ours)->Iterations(bench_support::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rm_rf)->Iterations(bench_support::iterations(3))->UseRealTime()->Unit(benchmark::kMillisecond);

ULVO_BENCH_RATIO("tree removal, 100,000 files, vs rm -rf", "ours/iterations:3/real_time",
                 "rm_rf/iterations:3/real_time", 1.5);

}  // namespace
