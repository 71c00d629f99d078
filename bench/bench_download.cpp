// The download of a 256 MiB file from nginx over loopback TLS with blocks of 1 KiB (the service's
// default), 64 KiB, 1 MiB and 16 MiB, against curl fetching the same URL in the same run. Each
// download runs in a process of its own (bench_download_child), so its CPU time and peak memory are
// the process's own; peak RSS is the kernel's figure, private RSS the largest anonymous share seen
// while the process ran (the rest are pages of the shared libraries, shared with every other user
// of them). Also the resume cost after a drop at 50 % (by FIN and by close_notify) from the
// scripted fault server: the bytes sent twice; and one whole run of the worker that finds the
// release it serves installed already (exit -2), against curl fetching info2.txt, the two alternating.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process_management.h"
#include "common/sync_helpers.h"
#include "support/ratio.h"
#include "updater_lib/details/fetchwright_launch.h"
#include "updater_lib/https_test_servers.h"  // tests/updater_lib
#include "updater_lib/updater_parameters.h"

extern char** environ;

namespace {

// A smoke run downloads 4 MiB.
const std::size_t big_size = bench_support::full_or_smoke(std::size_t{256} << 20, std::size_t{4} << 20);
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

constexpr const char* release_date = "2021-07-04T10:00:00Z";

// nginx with the test CA's certificate, the files under update/0, and the environment the child
// and curl read the CA from; an installation of the worker (registry, settings, message
// catalogue, a stop event) that serves a client whose installed release is the one on offer.
struct test_bed {
    test_support::temp_dir dir;
    std::string pki = dir / "pki";
    std::unique_ptr<updater_test::nginx_server> nginx;
    handle_holder stop_event;
    std::wstring stop_event_name;

    test_bed() {
        updater_test::make_shared_test_pki(pki);
        for (const char* name : {"www", "www/update", "www/update/0", "out", "install", "logs", "configs", "run", "dest"}) {
            ::mkdir((dir / name).c_str(), 0755);
        }
        write_random(dir / "www/update/0/big.bin", big_size);
        write_random(dir / "www/update/0/resume.bin", resume_size);
        updater_test::write_text(dir / "www/update/0/info2.txt",
                                 std::string("\n") + release_date + "\nbases.bin\n");
        updater_test::write_text(dir / "install/messages.xml", "<messages/>\n");
        updater_test::write_text(dir / "configs/fetchwright.xml",
                                 "<log_settings><developer_log use_developer_log=\"false\"/></log_settings>");
        const std::string settings = "\"InstallDir\"=\"" + (dir / "install") + "\"\n\"TextResources\"=\"messages.xml\"\n"
                                     "\"LogsDir\"=\"" + (dir / "logs") + "\"\n\"ConfigsDir\"=\"" + (dir / "configs") +
                                     "\"\n\"RuntimeDir\"=\"" + (dir / "run") + "\"\n\"TrustedCaFile\"=\"" + pki +
                                     "/ca.pem\"\n\"updates_public_key\"=hex:02,01\n\"BuiltinPublicKey\"=hex:02,aa\n";
        updater_test::write_text(dir / "registry.reg",
                                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Client\\Wardline]\n" +
                                     settings + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n" +
                                     settings);
        ::setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
        ::setenv("ULVO_REGISTRY", (dir / "registry.reg").c_str(), 1);
        ::setenv("ULVO_TEST_RUNTIME_DIR", (dir / "run").c_str(), 1);
        const std::wstring runtime = dir.wide("run");
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
        stop_event = sync_helpers::create_random_name_event(stop_event_name, nullptr);
        nginx = std::make_unique<updater_test::nginx_server>(dir, pki, std::vector<std::string>{"good"});
    }
    std::string url(std::uint16_t port) const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string nginx_url() const { return url(nginx->port_of("good")); }

    // The worker's start parameters, as the service writes them for a client-mode task.
    std::wstring worker_input() const {
        updater::fetchwright_parameters p;
        p.configs_path = dir.wide("configs");
        p.main_config_name = L"fetchwright.xml";
        p.logs_path = dir.wide("logs");
        p.update_mode = updater::update_mode::client;
        p.source.update_source = updater::update_source_type::https;
        p.source.https.host_domain_name = L"127.0.0.1";
        p.source.https.service_port = nginx->port_of("good");
        p.source.https.block_size = 1024;
        p.source.https.file_download_timeout_sec = 60;
        p.source.https.max_retry_count = 3;
        p.destination_directory = dir.wide("dest");
        p.previous_updates_release_date = std::wstring(release_date, release_date + std::char_traits<char>::length(release_date));
        p.stop_event_name = stop_event_name;
        p.update_task_alias = L"bench";
        p.public_key = {0x02, 0x01};
        return updater::details::join_parameters(updater::serialize_fetchwright_parameters(p)).text;
    }
};

test_bed& bed() {
    static test_bed instance;
    return instance;
}

struct child_result {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    double peak_rss_mib = 0;
    double private_rss_mib = 0;
};

// The anonymous share of a running process's resident memory in KiB (0 once it is gone).
long anonymous_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    }
    return 0;
}

// ULVO_BENCH_WRAPPER (words split at blanks, for example "perf stat -x, -o /tmp/stat --append") goes
// before the worker's and curl's command lines in the up-to-date pair, to look inside one run.
std::vector<std::string> wrapped(std::vector<std::string> arguments) {
    const char* wrapper = std::getenv("ULVO_BENCH_WRAPPER");
    if (wrapper == nullptr) return arguments;
    std::vector<std::string> words;
    std::string word;
    for (const char* c = wrapper;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            if (*c == '\0') break;
        } else {
            word += *c;
        }
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

// Runs the program to its end (with `input` as its standard input when >= 0, its output streams
// discarded when `quiet`) and expects `expected_status`.
child_result run_child(const std::vector<std::string>& arguments, int input = -1, bool quiet = false,
                       int expected_status = 0) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (input >= 0) ::posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (quiet) {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    rusage usage{};
    long private_kib = 0;
    // Sampled while it runs: the private share grows early and stays.
    while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
        private_kib = std::max(private_kib, anonymous_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
        throw std::runtime_error(arguments[0] + " ended with " + std::to_string(status));
    }
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {wall.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0,
            private_kib / 1024.0};
}

// The spread of the runs beside their mean (the ratio's statistic), so a few slow runs that the
// scheduler or the page cache caused show as such; and the processor time of the program itself
// (the CPU column is the benchmark's own, which only waits).
void report_spread(benchmark::State& state, const char* name, const std::vector<child_result>& runs) {
    if (runs.empty()) return;
    std::vector<double> seconds;
    double cpu = 0;
    for (const auto& r : runs) {
        seconds.push_back(r.wall_seconds);
        cpu += r.cpu_seconds;
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["min_ms"] = 1000.0 * seconds.front();
    state.counters["median_ms"] = 1000.0 * seconds[seconds.size() / 2];
    state.counters["max_ms"] = 1000.0 * seconds.back();
    state.counters["child_cpu_ms"] = 1000.0 * cpu / static_cast<double>(runs.size());
    if (std::getenv("ULVO_BENCH_PER_RUN") != nullptr) {
        std::fprintf(stderr, "%s runs (ms, sorted):", name);
        for (const double s : seconds) std::fprintf(stderr, " %.1f", 1000.0 * s);
        std::fprintf(stderr, "\n");
    }
}

void report(benchmark::State& state, const std::vector<child_result>& runs, std::size_t size) {
    double cpu = 0;
    double rss = 0;
    double private_rss = 0;
    for (const auto& r : runs) {
        cpu += r.cpu_seconds;
        rss = std::max(rss, r.peak_rss_mib);
        private_rss = std::max(private_rss, r.private_rss_mib);
    }
    state.counters["cpu_ms_per_MiB"] = 1000.0 * cpu / static_cast<double>(runs.size()) / static_cast<double>(size >> 20);
    state.counters["peak_rss_MiB"] = rss;
    state.counters["private_rss_MiB"] = private_rss;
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

// Argument 0: the connection breaks by FIN without close_notify; 1: by close_notify. (A reset
// would also throw away what the server's kernel still held, which no client can keep.)
void ours_resume_after_drop(benchmark::State& state) {
    const std::string out = bed().dir / "out";
    const std::uint32_t block = 65536;
    const std::string plan = std::string("resume.bin=") + (state.range(0) == 0 ? "drop_fin" : "drop_notify") + "@50%,ok";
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

// Takes SSL_CERT_FILE out of the environment the children inherit, for its lifetime.
class without_ca_file_variable {
public:
    without_ca_file_variable() {
        if (const char* value = std::getenv("SSL_CERT_FILE")) value_ = value;
        ::unsetenv("SSL_CERT_FILE");
    }
    ~without_ca_file_variable() { ::setenv("SSL_CERT_FILE", value_.c_str(), 1); }
    without_ca_file_variable(const without_ca_file_variable&) = delete;
    without_ca_file_variable& operator=(const without_ca_file_variable&) = delete;

private:
    std::string value_;
};

// curl fetching info2.txt, the anchor of the up-to-date worker run.
child_result run_curl_info2() {
    const std::string target = bed().dir / "out/info2.txt";
    return run_child(wrapped(
        {"curl", "-sS", "--cacert", bed().pki + "/ca.pem", "-o", target, bed().nginx_url() + "update/0/info2.txt"}));
}

// curl's runs, made between the worker's: this machine's speed drifts by tens of percent within
// minutes, and with 20 workers followed by 20 curls that drift alone moved the ratio from 0.93x
// to 1.56x for one binary. Alternated, a drift slows both alike. curl_info2 reports them.
std::vector<child_result> interleaved_curl_runs;

// One worker run that ends up to date (-2): its start, the probe of "/" and info2.txt over TLS.
// As installed, it finds the test CA through TrustedCaFile and the system's CA store where
// OpenSSL looks for it, not through SSL_CERT_FILE (which curl and the download child use).
void worker_up_to_date(benchmark::State& state) {
    const std::wstring text = bed().worker_input();
    const without_ca_file_variable as_installed;
    double wall = 0;
    std::vector<child_result> runs;
    interleaved_curl_runs.clear();
    for (auto _ : state) {
        try {
            // Which of the two goes first alternates as well.
            const bool curl_first = runs.size() % 2 == 1;
            if (curl_first) interleaved_curl_runs.push_back(run_curl_info2());
            const handle_holder input = process_management::prepare_redirected_input_handle(text);
            runs.push_back(run_child(wrapped({ULVO_BENCH_FETCHWRIGHT}), input.get(), true, 254));
            if (!curl_first) interleaved_curl_runs.push_back(run_curl_info2());
            const double seconds = runs.back().wall_seconds;
            state.SetIterationTime(seconds);
            wall += seconds;
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.counters["runs_per_s"] = static_cast<double>(state.iterations()) / wall;
    state.counters["aim_runs_per_s"] = 20;
    report_spread(state, __func__, runs);
}

// The curl runs made between the worker's runs above.
void curl_info2(benchmark::State& state) {
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == interleaved_curl_runs.size()) {
            state.SkipWithError("curl runs between the worker's runs: run worker_up_to_date with it");
            return;
        }
        state.SetIterationTime(interleaved_curl_runs[next++].wall_seconds);
    }
    report_spread(state, __func__, interleaved_curl_runs);
}

BENCHMARK(ours_download)
    ->Arg(1024)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseManualTime()
    ->Iterations(bench_support::iterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(curl_download)->UseManualTime()->Iterations(bench_support::iterations(2))->Unit(benchmark::kMillisecond);
BENCHMARK(ours_resume_after_drop)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(worker_up_to_date)->UseManualTime()->Iterations(bench_support::iterations(20))->Unit(benchmark::kMillisecond);
BENCHMARK(curl_info2)->UseManualTime()->Iterations(bench_support::iterations(20))->Unit(benchmark::kMillisecond);

const char* const anchor = "curl_download/iterations:2/manual_time";
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 1 KiB blocks, vs curl", "ours_download/1024/iterations:2/manual_time",
                 anchor, 1.3);
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 64 KiB blocks, vs curl",
                 "ours_download/65536/iterations:2/manual_time", anchor, 1.3);
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 1 MiB blocks, vs curl",
                 "ours_download/1048576/iterations:2/manual_time", anchor, 1.3);
ULVO_BENCH_RATIO("256 MiB over loopback TLS, 16 MiB blocks, vs curl",
                 "ours_download/16777216/iterations:2/manual_time", anchor, 1.3);

ULVO_BENCH_RATIO("up-to-date worker run vs curl of info2.txt", "worker_up_to_date/iterations:20/manual_time",
                 "curl_info2/iterations:20/manual_time", 1.2);

}  // namespace
