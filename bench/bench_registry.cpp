// One registry getter on an unchanged file of 200 values, against a plain stat plus read of the
// same file: with the parsed document kept, the getter should cost little more than the stat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/registry_helpers.h"
#include "support/ratio.h"

namespace {

// A registry file of 200 values under one key, made once per run. The reads start only after the
// file's change time is old enough for the kept document to be trusted.
class registry_fixture {
public:
    registry_fixture() {
        directory_ = std::filesystem::temp_directory_path().string() + "/ulvo-bench-registry-XXXXXX";
        if (::mkdtemp(directory_.data()) == nullptr) std::abort();
        path_ = directory_ + "/registry.reg";
        std::ofstream out(path_, std::ios::binary);
        out << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
        for (int i = 0; i < 200; ++i) {
            if (i % 2 == 0) {
                out << "\"Text" << i << "\"=\"/var/lib/ulvo/some/directory/" << i << "\"\n";
            } else {
                out << "\"Number" << i << "\"=dword:" << std::hex << (0x10000000 + i) << std::dec << "\n";
            }
        }
        out.close();
        ::setenv("ULVO_REGISTRY", path_.c_str(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }
    ~registry_fixture() { std::filesystem::remove_all(directory_); }

    const std::string& path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

const registry_fixture& fixture() {
    static const registry_fixture instance;
    return instance;
}

void registry_getter(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry_helpers::get_string_from_registry(
            registry_helpers::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench", L"Text198"));
    }
}

void stat_and_read(benchmark::State& state) {
    const std::string& path = fixture().path();
    std::string buffer(64 * 1024, '\0');
    for (auto _ : state) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) std::abort();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1) std::abort();
        benchmark::DoNotOptimize(::read(fd, buffer.data(), buffer.size()));
        ::close(fd);
    }
}

BENCHMARK(registry_getter);
BENCHMARK(stat_and_read);

ULVO_BENCH_RATIO("Registry getter on an unchanged 200-value file vs stat + read", "registry_getter",
                 "stat_and_read", 1.5);

}  // namespace
