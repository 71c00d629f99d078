// One command of the client against the running service, from process start to exit
// (`ulvo -c:get_updates_destination_dir -script`: start, registry, catalogue, status check, socket
// wait, one call, output), against curl fetching the index page from nginx, the other way a user
// asks this machine something, in the same run. Both start from posix_spawn with their output
// thrown away.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/ulvo_tree.h"         // tests/
#include "support/nginx_site.h"    // tests/
#include "support/ratio.h"

namespace {

// The service in a temporary tree and nginx serving its web root.
struct test_bed {
    e2e::ulvo_tree tree;
    std::unique_ptr<test_support::nginx_site> nginx;

    test_bed() {
        ::chmod(tree.dir.path().c_str(), 0755);
        test_support::write_bytes(tree.dir / "www/index.html",
                                  "<html><body>\n<div id=\"last_update_util_ref_div\">\n"
                                  "<a id=\"last_update_util_ref_a\" href=\"update/no_utils.htm\">tool</a>\n"
                                  "</div></body></html>\n");
        if (!tree.start_service()) throw std::runtime_error("the service did not start");
        nginx = std::make_unique<test_support::nginx_site>(ULVO_NGINX, ULVO_README, tree.dir / "nginx",
                                                           tree.dir / "www", tree.dir / "www/update");
        ::setenv("ULVO_REGISTRY", tree.registry_path().c_str(), 1);
    }
};

test_bed& bed() {
    static test_bed instance;
    return instance;
}

// Runs the program to its end with its output to /dev/null; its exit status.
int run_quiet(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ulvo_client_command(benchmark::State& state) {
    bed();
    for (auto _ : state) {
        if (run_quiet({ULVO_PROGRAM, "-c:get_updates_destination_dir", "-script"}) != 0) state.SkipWithError("ulvo failed");
    }
}

void curl_index_page(benchmark::State& state) {
    const std::string url = bed().nginx->url();
    for (auto _ : state) {
        if (run_quiet({"curl", "-sS", "--fail", "-o", "/dev/null", url}) != 0) state.SkipWithError("curl failed");
    }
}

BENCHMARK(ulvo_client_command)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(curl_index_page)->UseRealTime()->Unit(benchmark::kMillisecond);

ULVO_BENCH_RATIO("ulvo -c:get_updates_destination_dir -script, start to exit, vs curl of the index page",
                 "ulvo_client_command/real_time", "curl_index_page/real_time", 2.0);

}  // namespace
