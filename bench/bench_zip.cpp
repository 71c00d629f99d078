// Throughput of the zip writer on a set of dump files, against the same work done with zlib
// alone (read each file, CRC-32, raw deflate at level 1, write the output) and against `gzip -1`
// with its own deflate code, all on the same files in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag_core/string_conversion.h"
#include "logger/backend/zip.h"
#include "support/ratio.h"

namespace {

// file_count and file_size also set each benchmark's bytes processed, so the throughput figures
// follow any change to them.
constexpr int file_count = 8;
// 2 << 20 is 2,097,152 bytes, so one iteration covers 8 × 2 MiB = 16 MiB of input.
constexpr std::size_t file_size = 2 << 20;

// Dump files as the message history writes them: formatted lines with scope traces.
struct dump_files {
    std::string dir;
    std::vector<std::string> paths;

    // mkdtemp fills in the XXXXXX in place, so dir is taken from pattern only after it succeeds.
    // Failure throws, which aborts the first benchmark that asks for the files.
    dump_files() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ulvo-bench-zip-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        for (int f = 0; f < file_count; ++f) {
            std::string text;
            for (unsigned line = 0; text.size() < file_size; ++line) {
                // Unsigned arithmetic wraps without error. The result stays below 1000003 and
                // differs per line and per file, so the files are not identical.
                const unsigned id = (line * 2654435761u + static_cast<unsigned>(f)) % 1000003;
                // Even lines are entry lines and odd lines are exit lines. Indentation cycles
                // through 0, 2, …, 10 spaces every six lines.
                text += "2026/12/12 14:05:" + std::to_string(10 + line % 50) + " DEBUG " +
                        std::string(2 * (line % 6), ' ') +
                        (line % 2 == 0 ? "---> management::updates::update_service::get_task_info, file: "
                                         "src/updates_management/update_service.cpp, line: "
                                       : "<--- management::updates::update_service::get_task_info, elapsed: ") +
                        std::to_string(id) + "\r\n";
            }
            // The loop ends on the line that crosses file_size, so trimming makes every file
            // exactly file_size bytes, as SetBytesProcessed assumes.
            text.resize(file_size);
            const std::string path = dir + "/ulvo2026-12-12_14-05-09_1820_4212_" + std::to_string(5000 + f) + ".log";
            // The temporary stream closes at the end of the statement, so the file is complete
            // before any benchmark reads it.
            std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
            paths.push_back(path);
        }
    }
    // The error_code overload keeps the destructor from throwing. It runs at static destruction,
    // after all benchmarks.
    ~dump_files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// The files are built on the first call, which is outside every timed loop. All three benchmarks
// then share them.
const dump_files& files() {
    static const dump_files instance;
    return instance;
}

// Paths are converted once, outside the timed loop. Each iteration compresses all files into
// bench.zip.
void ulvo_zip_writer(benchmark::State& state) {
    const auto& set = files();
    const std::wstring dir = string_conversion::utf8_to_wide(set.dir);
    std::vector<std::wstring> paths;
    for (const auto& p : set.paths) paths.push_back(string_conversion::utf8_to_wide(p));
    for (auto _ : state) zip::compress_files(dir, paths, L"bench.zip");
    // Throughput counts input bytes, not compressed output: 16 MiB per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_count * file_size);
}
BENCHMARK(ulvo_zip_writer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work with zlib called directly: no headers, no checks.
void zlib_raw_deflate_level1(benchmark::State& state) {
    const auto& set = files();
    const std::string out_path = set.dir + "/bench.raw";
    std::unique_ptr<unsigned char[]> input(new unsigned char[file_size]);
    // Twice the input leaves more than deflate's worst-case growth, so a single Z_FINISH call
    // compresses a whole file.
    std::unique_ptr<unsigned char[]> output(new unsigned char[file_size * 2]);
    for (auto _ : state) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (const auto& path : set.paths) {
            const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            std::size_t got = 0;
            while (got < file_size) {
                const ssize_t n = ::read(in, input.get() + got, file_size - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            ::close(in);
            // DoNotOptimize keeps the CRC, which a zip entry needs, from being dropped as unused.
            benchmark::DoNotOptimize(crc32(0, input.get(), static_cast<uInt>(got)));
            z_stream zs{};
            // Negative windowBits selects raw deflate with no zlib header or trailer, at level 1
            // with a 32 KiB window.
            deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            zs.next_in = input.get();
            zs.avail_in = static_cast<uInt>(got);
            zs.next_out = output.get();
            zs.avail_out = static_cast<uInt>(file_size * 2);
            deflate(&zs, Z_FINISH);
            // The compressed files go one after another into a single output, truncated at the
            // start of each iteration.
            if (::write(out, output.get(), zs.total_out) < 0) state.SkipWithError("write failed");
            deflateEnd(&zs);
        }
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_count * file_size);
}
BENCHMARK(zlib_raw_deflate_level1)->Unit(benchmark::kMillisecond)->UseRealTime();

void gzip_level1(benchmark::State& state) {
    const auto& set = files();
    std::string command = "gzip -1 -c";
    // Paths are single-quoted for the shell; they come from mkdtemp and fixed names.
    for (const auto& path : set.paths) command += " '" + path + "'";
    command += " > '" + set.dir + "/bench.gz'";
    for (auto _ : state) {
        // Each iteration starts a shell and gzip, so process start-up is part of the measured
        // time.
        if (std::system(command.c_str()) != 0) state.SkipWithError("gzip failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * file_count * file_size);
}
BENCHMARK(gzip_level1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall-clock times throughout: gzip works in a child process.
ULVO_BENCH_RATIO("zip writer vs zlib raw deflate, level 1", "ulvo_zip_writer/real_time",
                 "zlib_raw_deflate_level1/real_time", 1.1);
// UseRealTime adds the /real_time suffix to the run names. An aim of 1.1 means the zip writer
// should take at most 1.1 times the anchor's time.
ULVO_BENCH_RATIO("zip writer vs gzip -1", "ulvo_zip_writer/real_time", "gzip_level1/real_time", 1.1);

}  // namespace
