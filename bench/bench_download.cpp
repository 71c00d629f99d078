// The download of a 256 MiB file from nginx over loopback TLS with blocks of 1 KiB (the service's
// default), 64 KiB, 1 MiB and 16 MiB, against curl fetching the same URL in the same run. Each
// download runs in a process of its own (bench_download_child), so its CPU time and peak memory are
// the process's own. Also the resume cost after a drop at 50 % (by FIN and by close_notify) from
// the scripted fault server: the bytes sent twice.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ratio.h"
#include "updater_lib/https_test_servers.h"  // tests/updater_lib

extern char** environ;

namespace {

constexpr std::size_t big_size = std::size_t{256} << 20;
constexpr std::size_t resume_size = std::size_t{32} << 20;

void write_random(const std::string& path, std::size_t size) {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t done = 0; done < size; done += block.size()) {
        random.read(block.data(), static_cast<std::streamsize>(block.size()));
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// nginx with the test CA's certificate, the two files under update/0, and the environment the
// child and curl read the CA from.
struct test_bed {
    test_support::temp_dir dir;
    std::string pki = dir / "pki";
    std::unique_ptr<updater_test::nginx_server> nginx;

    test_bed() {
        updater_test::make_shared_test_pki(pki);
        ::mkdir((dir / "www").c_str(), 0755);
        ::mkdir((dir / "www/update").c_str(), 0755);
        ::mkdir((dir / "www/update/0").c_str(), 0755);
        ::mkdir((dir / "out").c_str(), 0755);
        write_random(dir / "www/update/0/big.bin", big_size);
        write_random(dir / "www/update/0/resume.bin", resume_size);
        updater_test::write_text(dir / "plain.reg",
                                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n");
        ::setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
        ::setenv("ULVO_REGISTRY", (dir / "plain.reg").c_str(), 1);
        nginx = std::make_unique<updater_test::nginx_server>(dir, pki, std::vector<std::string>{"good"});
    }
    std::string url(std::uint16_t port) const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string nginx_url() const { return url(nginx->port_of("good")); }
};

test_bed& bed() {
    static test_bed instance;
    return instance;
}

struct child_result {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    double peak_rss_mib = 0;
};

child_result run_child(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {wall.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0};
}

void report(benchmark::State& state, const std::vector<child_result>& runs, std::size_t size) {
    double cpu = 0;
    double rss = 0;
    for (const auto& r : runs) {
        cpu += r.cpu_seconds;
        rss = std::max(rss, r.peak_rss_mib);
    }
    state.counters["cpu_ms_per_MiB"] = 1000.0 * cpu / static_cast<double>(runs.size()) / static_cast<double>(size >> 20);
    state.counters["peak_rss_MiB"] = rss;
}

void ours_download(benchmark::State& state) {
    const std::string out = bed().dir / "out";
    std::vector<child_result> runs;
    for (auto _ : state) {
        try {
            runs.push_back(run_child({ULVO_BENCH_DOWNLOAD_CHILD, bed().nginx_url(), "big.bin",
                                      std::to_string(state.range(0)), out}));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(runs.back().wall_seconds);
        std::remove((out + "/big.bin.part").c_str());
    }
    report(state, runs, big_size);
}

void curl_download(benchmark::State& state) {
    const std::string target = bed().dir / "out/curl.bin";
    std::vector<child_result> runs;
    for (auto _ : state) {
        try {
            runs.push_back(run_child({"curl", "-sS", "--cacert", bed().pki + "/ca.pem", "-o", target,
                                      bed().nginx_url() + "update/0/big.bin"}));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(runs.back().wall_seconds);
        std::remove(target.c_str());
    }
    report(state, runs, big_size);
}

// Argument 0: the connection breaks by FIN without close_notify; 1: by close_notify.
void ours_resume_after_drop(benchmark::State& state) {
    const std::string out = bed().dir / "out";
    const std::uint32_t block = 65536;
    const std::string plan = std::string("resume.bin=") + (state.range(0) == 0 ? "drop_abrupt" : "drop_notify") + "@50%,ok";
    std::uint64_t resent = 0;
    for (auto _ : state) {
        const updater_test::fault_server server(bed().dir, bed().pki, bed().dir / "www", {plan}, "bench_fault");
        try {
            state.SetIterationTime(run_child({ULVO_BENCH_DOWNLOAD_CHILD, bed().url(server.port()), "resume.bin",
                                              std::to_string(block), out})
                                       .wall_seconds);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        // The server logs a request's bytes once it has closed the connection.
        std::vector<updater_test::fault_server::request> requests;
        for (int i = 0; i < 200; ++i) {
            requests = server.requests("/update/0/resume.bin");
            if (requests.size() >= 2 && requests.back().status != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::uint64_t sent = 0;
        for (const auto& request : requests) sent += request.sent;
        resent = sent - resume_size;
        std::remove((out + "/resume.bin.part").c_str());
    }
    state.counters["resent_bytes"] = static_cast<double>(resent);
    // One block and one TLS record (16 KiB of data and its overhead).
    state.counters["resent_bound"] = static_cast<double>(block + 16384 + 256);
}

BENCHMARK(ours_download)->Arg(1024)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20)->UseManualTime()->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(curl_download)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_resume_after_drop)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const char* const anchor = "curl_download/iterations:2/manual_time";
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 1 KiB blocks, vs curl", "ours_download/1024/iterations:2/manual_time",
                 anchor, 3.0);
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 64 KiB blocks, vs curl",
                 "ours_download/65536/iterations:2/manual_time", anchor, 1.3);
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 1 MiB blocks, vs curl",
                 "ours_download/1048576/iterations:2/manual_time", anchor, 1.3);
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 16 MiB blocks, vs curl",
                 "ours_download/16777216/iterations:2/manual_time", anchor, 1.3);

}  // namespace
