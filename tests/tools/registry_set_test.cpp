#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry_helpers.h"
#include "support/temp_dir.h"

namespace {

using namespace registry_helpers;

// Runs the tool with its standard error discarded; its exit status.
int run_tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ULVO_REGISTRY_SET_PATH);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(registry_set_tool, writes_every_type_and_refuses_bad_arguments_before_writing) {
    test_support::temp_dir dir;
    const std::string path = dir / "registry.reg";
    ::setenv("ULVO_REGISTRY", path.c_str(), 1);
    test_support::write_bytes(dir / "key.der", std::string("\x30\x82\x00\x01", 4));

    ASSERT_EQ(run_tool({"--file", path, "server", "InstallDir=sz:/usr/lib/ulvo", "AuditLevel=dword:0x7",
                        "updates_public_key=file:" + dir / "key.der", "OnTimeUpdateLastStartTime=time:1700000000",
                        "Blob=hex:00,ff 10"}),
              0);
    const std::wstring server = L"SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell";
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, server, L"InstallDir"), L"/usr/lib/ulvo");
    EXPECT_EQ(get_dword_from_registry(HKEY_LOCAL_MACHINE, server, L"AuditLevel"), 7u);
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, server, L"updates_public_key"),
              (std::vector<std::uint8_t>{0x30, 0x82, 0x00, 0x01}));
    EXPECT_EQ(get_pod_from_registry<std::time_t>(HKEY_LOCAL_MACHINE, server, L"OnTimeUpdateLastStartTime"), 1700000000);
    EXPECT_EQ(get_binary_from_registry(HKEY_LOCAL_MACHINE, server, L"Blob"), (std::vector<std::uint8_t>{0, 0xff, 0x10}));
    ASSERT_EQ(run_tool({"suite", "ProductLocale=sz:en-US"}), 0);
    EXPECT_EQ(get_string_from_registry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvelle\\Talvern", L"ProductLocale"), L"en-US");

    const std::string before = read(path);
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {},
             {"server"},
             {"server", "A=sz:ok", "B"},
             {"server", "A=sz:ok", "B=dword:4294967296"},
             {"server", "A=sz:ok", "B=dword:-1"},
             {"server", "A=sz:ok", "B=hex:abc"},
             {"server", "A=sz:ok", "B=file:" + dir / "missing"},
             {"server", "A=sz:ok", "B=qword:1"},
         }) {
        EXPECT_EQ(run_tool(bad), 2) << (bad.empty() ? "" : bad.back());
    }
    EXPECT_EQ(read(path), before) << "nothing is written when any argument is wrong";
    EXPECT_EQ(run_tool({"Lonely", "A=sz:x"}), 1);
    test_support::write_bytes(path, "REGEDIT4\n[broken\n");
    EXPECT_EQ(run_tool({"server", "A=sz:x"}), 1);
    EXPECT_EQ(read(path), "REGEDIT4\n[broken\n");
}

}  // namespace
