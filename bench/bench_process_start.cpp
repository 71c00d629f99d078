// The cost of starting a program and seeing it end, from a parent with 1 GiB of touched heap (a
// start that copied the parent's page tables would pay for all of it): start_process against
// posix_spawn, which shares the parent's memory until exec, in the same run.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/process_management.h"
#include "diag_core/string_conversion.h"
#include "support/ratio.h"

extern char** environ;

namespace {

const char* const tiny_child = ULVO_BENCH_TINY_CHILD;

void touch_heap() {
    static std::vector<char> heap = [] {
        // 16 MiB in a smoke run.
        std::vector<char> bytes(bench_support::full_or_smoke(std::size_t{1} << 30, std::size_t{16} << 20));
        std::memset(bytes.data(), 1, bytes.size());
        return bytes;
    }();
    benchmark::DoNotOptimize(heap.data());
}

void ours_start(benchmark::State& state) {
    touch_heap();
    const std::wstring program = string_conversion::utf8_to_wide(tiny_child);
    for (auto _ : state) {
        const handle_holder process = process_management::start_process(program, L"", L"", 0, 0, 0);
        pollfd entry{process.fd(), POLLIN, 0};
        ::poll(&entry, 1, -1);
        if (process_management::get_process_exit_code(process) != 0) state.SkipWithError("child failed");
    }
}

void posix_spawn_start(benchmark::State& state) {
    touch_heap();
    char* argv[] = {const_cast<char*>(tiny_child), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, tiny_child, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

BENCHMARK(ours_start)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(posix_spawn_start)->UseRealTime()->Unit(benchmark::kMicrosecond);

ULVO_BENCH_RATIO("start and end of a tiny program, 1 GiB parent, vs posix_spawn", "ours_start/real_time",
                 "posix_spawn_start/real_time", 3.0);

}  // namespace
