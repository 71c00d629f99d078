// Runs scripts/install or scripts/uninstall of the source tree over the built tree, staged into a
// temporary directory (DESTDIR), with the accounts named by the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace install_test {

struct script_result {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs `bash <source>/scripts/<script> <arguments>` with `environment` added, its output in a file
// of `scratch`.
inline script_result run_script(const std::string& script, std::vector<std::string> arguments,
                                const std::map<std::string, std::string>& environment,
                                const test_support::temp_dir& scratch) {
    const std::string output_path = scratch / "script-output.txt";
    arguments.insert(arguments.begin(), {"/bin/bash", std::string(ULVO_SOURCE_DIR) + "/scripts/" + script});
    script_result result;
    result.status = test_support::run_in_child([&] {
        const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 127;
    });
    result.output = test_support::read_bytes(output_path);
    return result;
}

// scripts/install from the built tree into `destdir`.
inline script_result install(const std::string& destdir, const std::string& worker, const std::string& admin_group,
                             const test_support::temp_dir& scratch) {
    return run_script("install", {"--build-dir", ULVO_BINARY_DIR},
                      {{"DESTDIR", destdir}, {"ULVO_WORKER_ACCOUNT", worker}, {"ULVO_ADMIN_GROUP", admin_group}},
                      scratch);
}

}  // namespace install_test
