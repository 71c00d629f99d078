// The real worker over an HTTPS source: the scripted fault server serves the information files and
// a signed package under update/0; the worker trusts the test CA through TrustedCaFile.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "directory_run_fixture.h"
#include "updater_lib/https_test_servers.h"

namespace {

using namespace std::chrono_literals;

class https_run : public worker_test::directory_run {
protected:
    void SetUp() override {
        directory_run::SetUp();
        updater_test::make_shared_test_pki(ULVO_TEST_PKI_DIR);
        const std::string www = dir / "www";
        std::filesystem::create_directories(www + "/update");
        std::filesystem::rename(dir / "source", www + "/update/0");
        std::string registry = test_support::read_bytes(dir / "registry.reg");
        const std::string client_key = "Client\\Wardline]\n";
        registry.insert(registry.find(client_key) + client_key.size(),
                        "\"TrustedCaFile\"=\"" + std::string(ULVO_TEST_PKI_DIR) + "/ca.pem\"\n");
        // A client-mode run verifies with the client key's built-in key.
        const std::string builtin = "\"BuiltinPublicKey\"=hex:02,aa";
        registry.replace(registry.find(builtin), builtin.size(),
                         "\"BuiltinPublicKey\"=" + worker_test::registry_hex(test_support::second_test_key.compressed));
        test_support::write_bytes(dir / "registry.reg", registry);
    }

    updater::fetchwright_parameters https_parameters(std::uint16_t port) const {
        updater::fetchwright_parameters p = client_parameters(L"https source");
        p.source.update_source = updater::update_source_type::https;
        p.source.https.host_domain_name = L"127.0.0.1";
        p.source.https.service_port = port;
        p.source.https.block_size = 1024;
        p.source.https.file_download_timeout_sec = 60;
        p.source.https.time_between_retries_sec = 0;
        p.source.https.max_retry_count = 3;
        p.public_key = test_support::from_hex(test_support::first_test_key.compressed);
        return p;
    }

    std::string package() const { return test_support::read_bytes(dir / (std::string("www/update/0/") + worker_test::package_name)); }
};

TEST_F(https_run, a_package_cut_at_its_half_is_resumed_and_placed_whole) {
    for (const std::string plan : {"drop_notify@50%,ok", "drop_abrupt@50%,ok"}) {
        SCOPED_TRACE(plan);
        const updater_test::fault_server server(dir, ULVO_TEST_PKI_DIR, dir / "www",
                                                {std::string(worker_test::package_name) + "=" + plan}, "fault_row");
        const worker_test::worker_run result = run(https_parameters(server.port()));
        ASSERT_EQ(result.exit_code, 0) << result.standard_error;
        EXPECT_EQ(test_support::read_bytes(dir / (std::string("dest/") + worker_test::package_name)), package());
        const auto requests = server.requests(std::string("/update/0/") + worker_test::package_name);
        ASSERT_EQ(requests.size(), 2u);
        // A reset may discard what was still in flight, here all of a small package's first half.
        if (plan.starts_with("drop_notify")) {
            EXPECT_EQ(requests[1].range.rfind("bytes=", 0), 0u);
        }
        std::filesystem::remove_all(dir / "dest");
        std::filesystem::create_directory(dir / "dest");
    }
}

TEST_F(https_run, a_package_missing_on_the_server_fails_with_its_code_and_leaves_nothing) {
    std::filesystem::remove(dir / (std::string("www/update/0/") + worker_test::package_name));
    const updater_test::fault_server server(dir, ULVO_TEST_PKI_DIR, dir / "www", {});
    const worker_test::worker_run result = run(https_parameters(server.port()));
    EXPECT_EQ(result.exit_code, -1);  // 255, sign-extended
    EXPECT_EQ(result.standard_error.rfind("application_exception [code: 5655]", 0), 0u) << result.standard_error;
    EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
}

TEST_F(https_run, a_cancel_during_the_body_ends_the_run_canceled_without_a_part_file) {
    const updater_test::fault_server server(dir, ULVO_TEST_PKI_DIR, dir / "www",
                                            {std::string(worker_test::package_name) + "=trickle"});
    auto running = std::async(std::launch::async, [&] { return run(https_parameters(server.port())); });
    const std::string part = dir / (std::string("dest/") + worker_test::package_name + ".part");
    for (int i = 0; i < 1000 && ::access(part.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const auto canceled_at = std::chrono::steady_clock::now();
    sync_helpers::set_event(stop_event);
    const worker_test::worker_run result = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - canceled_at, 10s);
    EXPECT_EQ(result.exit_code, -3) << result.standard_error;  // 253
    EXPECT_TRUE(result.standard_output.empty());
    EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
}

}  // namespace
