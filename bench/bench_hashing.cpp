// Digest throughput over a 256 MiB file in the page cache: our engine fed from one reused 1 MiB
// buffer (the way package files are hashed) against `openssl dgst` and the coreutils sums over the
// same file, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hash_file_helpers.h"
#include "support/ratio.h"

namespace {

// A smoke run hashes 4 MiB.
const std::size_t file_size = bench_support::full_or_smoke(std::size_t{256} << 20, std::size_t{4} << 20);
// Each write while creating the file and each read while hashing moves one piece of this size. The
// write loop moves whole pieces only, so file_size has to be a multiple of it: 256 MiB is 256
// pieces, and 4 MiB is 4.
constexpr std::size_t piece_size = std::size_t{1} << 20;

// The file is written once per process (which leaves it in the page cache) and removed at exit.
class sample_file {
public:
    sample_file() {
        const char* tmp = std::getenv("TMPDIR");
        // mkstemp replaces the trailing six X's of path_ in place, so the pattern must end with
        // them. The writable data() of std::string gives it the buffer to change.
        path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ulvo-bench-hash-XXXXXX";
        const int fd = ::mkstemp(path_.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        // The seed is fixed, so every run writes the same bytes. Each byte is the high byte of the
        // 32-bit state after one linear congruential step.
        std::vector<unsigned char> block(piece_size);
        unsigned state = 12345;
        for (std::size_t written = 0; written < file_size; written += block.size()) {
            for (auto& b : block) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 24);
            // The rest of a short write is not retried, so a short write counts as a failure.
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                throw std::runtime_error("write failed");
            }
        }
        ::close(fd);
    }
    // The instance is a function-local static, so this runs at process exit and removes the file.
    ~sample_file() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The file is built on the first call, from the first benchmark that runs, and later calls reuse
// it. It is not built at program start.
const sample_file& file() {
    static const sample_file instance;
    return instance;
}

// The engine and the buffer are made once, outside the timed loop. Each iteration then times only
// opening the file, reading it in 1 MiB pieces until read returns 0 or -1, and digesting it.
void ours(benchmark::State& state, hash_file_helpers::hash_algorithm_t algorithm) {
    const std::string& path = file().path();
    const auto engine = hash_file_helpers::create_hash_engine(algorithm);
    std::vector<unsigned char> buffer(piece_size);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) state.SkipWithError("open failed");
        // The same engine serves every iteration, so it has to be reset here before each pass over
        // the file.
        engine->init();
        ssize_t got = 0;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) engine->update(buffer.data(), got);
        ::close(fd);
        // DoNotOptimize keeps the digest in use, so its computation cannot be dropped.
        benchmark::DoNotOptimize(engine->final());
    }
    // Throughput is the iteration count times the file size. For example, 5 iterations × 256 MiB
    // report 1280 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// Each iteration runs the command through the shell, so its time includes starting the shell and
// the tool. The path is single-quoted, and the digest printed to stdout is discarded.
void tool(benchmark::State& state, const char* command) {
    const std::string line = std::string(command) + " '" + file().path() + "' >/dev/null";
    for (auto _ : state) {
        // A nonzero status from system marks the run as failed.
        if (std::system(line.c_str()) != 0) state.SkipWithError(("failed: " + line).c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// BENCHMARK takes a function of the State alone, so each pairing of an algorithm or tool gets a
// wrapper.
void ours_sha256(benchmark::State& s) { ours(s, hash_file_helpers::sha256_algorithm); }
void openssl_sha256(benchmark::State& s) { tool(s, "openssl dgst -sha256"); }
void sha256sum(benchmark::State& s) { tool(s, "sha256sum"); }
void ours_md5(benchmark::State& s) { ours(s, hash_file_helpers::md5_algorithm); }
void openssl_md5(benchmark::State& s) { tool(s, "openssl dgst -md5"); }
void md5sum(benchmark::State& s) { tool(s, "md5sum"); }

// UseRealTime measures wall time. The external tools do their work in child processes, and the
// benchmark's CPU timer would not count it.
BENCHMARK(ours_sha256)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(openssl_sha256)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sha256sum)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ours_md5)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(openssl_md5)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(md5sum)->Iterations(bench_support::iterations(5))->UseRealTime()->Unit(benchmark::kMillisecond);

// This builds the name Google Benchmark gives a run registered with Iterations(5) and
// UseRealTime(), for example "ours_sha256/iterations:5/real_time".
#define ULVO_HASH_RUN(name) name "/iterations:5/real_time"
// Each pair compares our engine with one external tool, on the same file and with the same
// algorithm.
ULVO_BENCH_RATIO("SHA-256 of 256 MiB vs openssl dgst", ULVO_HASH_RUN("ours_sha256"), ULVO_HASH_RUN("openssl_sha256"), 1.1);
ULVO_BENCH_RATIO("SHA-256 of 256 MiB vs sha256sum", ULVO_HASH_RUN("ours_sha256"), ULVO_HASH_RUN("sha256sum"), 1.1);
ULVO_BENCH_RATIO("MD5 of 256 MiB vs openssl dgst", ULVO_HASH_RUN("ours_md5"), ULVO_HASH_RUN("openssl_md5"), 1.1);
ULVO_BENCH_RATIO("MD5 of 256 MiB vs md5sum", ULVO_HASH_RUN("ours_md5"), ULVO_HASH_RUN("md5sum"), 1.1);

}  // namespace
