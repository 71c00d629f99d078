// The downloader's test bed: a package and information files under update/0 of one web root, nginx
// serving it with good and hostile certificates, a cancel event as the service makes it, and
// download calls that return the local path or the error's code and text.
#pragma once

#include <Poco/Net/SSLManager.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/sync_helpers.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader.h"
#include "updater_lib/worker/https_downloader_exception.h"
#include "https_test_servers.h"

namespace updater_test {

using test_support::random_bytes;

// The suite shares one temporary directory, a test PKI, a registry file and a www tree, served by
// one nginx on a port for each certificate name. Each test gets its own directory, its own cancel
// event and token, and fresh download parameters.
class download_test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // SSL is set up before any certificate or server work and taken down last in
        // TearDownTestSuite.
        Poco::Net::initializeSSL();
        product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        suite_dir = new test_support::temp_dir;
        make_shared_test_pki(ULVO_TEST_PKI_DIR);
        // The registry file holds one key with no values; SetUp points ULVO_REGISTRY at it.
        write_text(*suite_dir / "plain.reg",
                   "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n");
        ::mkdir((*suite_dir / "www").c_str(), 0755);
        ::mkdir((*suite_dir / "www/update").c_str(), 0755);
        ::mkdir((*suite_dir / "www/update/0").c_str(), 0755);
        package = random_bytes(2 * 1024 * 1024 + 123, 41);
        write_text(*suite_dir / "www/update/0/package.bin", package);
        // 70000 bytes is over the 65536-byte max_file_size that the information-file test sets.
        write_text(*suite_dir / "www/update/0/big_info.txt", std::string(70000, 'i'));
        // nginx starts only after the files exist; port_of gives the port serving each listed
        // certificate.
        nginx = new nginx_server(*suite_dir, ULVO_TEST_PKI_DIR,
                                 {"good", "self_signed", "unknown_ca", "expired", "other_address"});
    }
    static void TearDownTestSuite() {
        // The server is deleted before the directory it serves.
        delete nginx;
        delete suite_dir;
        Poco::Net::uninitializeSSL();
    }

    // SSL_CERT_FILE points at the test CA so that the "good" certificate verifies; the final 1
    // overwrites any earlier value.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", pki("ca.pem").c_str(), 1);
        ::setenv("ULVO_REGISTRY", (*suite_dir / "plain.reg").c_str(), 1);
        const std::wstring runtime = dir.wide();
        // The runtime directory is captured by value; TearDown clears the provider so no test sees
        // another test's directory.
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
        reset_token();
        // Tests override these: 16 KiB blocks, no pause between retries and at most 5 attempts.
        parameters.block_size = 16384;
        parameters.time_between_retries_sec = 0;
        parameters.max_retry_count = 5;
    }
    void TearDown() override {
        // The token is dropped before the event it was opened over.
        token.reset();
        service_event.reset();
        sync_helpers::set_runtime_directory_provider(nullptr);
    }

    static std::string pki(const std::string& name = "") {
        // An empty name gives the PKI directory itself.
        return name.empty() ? std::string(ULVO_TEST_PKI_DIR) : std::string(ULVO_TEST_PKI_DIR) + "/" + name;
    }
    static std::string www() { return *suite_dir / "www"; }
    static std::wstring url_of(std::uint16_t port) {
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
        // The URL ends in "/" so that "update/0" can be appended; it is widened byte by byte,
        // which suits this ASCII text.
        return {url.begin(), url.end()};
    }
    static std::wstring nginx_url(const std::string& certificate = "good") {
        return url_of(nginx->port_of(certificate));
    }

    // A new cancel event, not set, and the token over it.
    void reset_token() {
        // The old token goes first. The new event's name, stored in event_name, is then opened
        // again for the token, the way the worker opens the service's event.
        token.reset();
        service_event = sync_helpers::create_random_name_event(event_name, nullptr);
        token = std::make_unique<updater::cancellation_token>(sync_helpers::open_event_for_sync(event_name));
    }
    void cancel() { sync_helpers::set_event(service_event); }

    // The download writes to the remote name plus ".part" in the test's directory.
    std::wstring local_path() const { return dir.wide(local_name()); }
    std::string local_name() const { return std::string(remote_name.begin(), remote_name.end()) + ".part"; }
    std::string local_file() const { return test_support::read_bytes(dir / local_name()); }
    bool local_file_exists() const { return ::access((dir / local_name()).c_str(), F_OK) == 0; }

    // The download from the server of `server_url` through `variants` (the configured one when empty).
    std::wstring download(const std::wstring& server_url, std::vector<updater::proxy_parameters> variants = {}) {
        // With no variants given, the single variant is the configured proxy.
        if (variants.empty()) variants.push_back(parameters.proxy);
        const std::string name = local_name();
        const std::wstring local_name_wide(name.begin(), name.end());
        // The base URL is server_url + "update/0". The lambda ignores its arguments and returns
        // the captured variants.
        return updater::details::download_file(
            server_url, server_url + L"update/0", remote_name, local_name_wide, parameters, dir.wide(), *token,
            timeout_seconds, max_file_size,
            [variants](const updater::https_parameters&, const std::wstring&) { return variants; });
    }

    // The failed download's code (-1 when it succeeded); its text goes to `message`.
    int failure(const std::wstring& server_url, std::vector<updater::proxy_parameters> variants = {}) {
        // Reset first, so that a success leaves -1, an empty message and false.
        code = -1;
        message.clear();
        skip_other_proxies = false;
        try {
            download(server_url, std::move(variants));
        } catch (const updater::details::internal_downloader_exception& e) {
            skip_other_proxies = e.skip_other_proxies();
            code = e.code().value();
            message = e.what();
        } catch (const std::system_error& e) {
            code = e.code().value();
            message = e.what();
        }
        return code;
    }

    // Runs the download on a thread, sets the cancel event once `ready` holds and `delay` passed,
    // and returns how long the download went on after the cancel. The result is in `code`.
    std::chrono::steady_clock::duration cancel_when(const std::wstring& server_url, const std::function<bool()>& ready,
                                                    std::chrono::milliseconds delay) {
        // The task captures by reference; running.get() below runs before return, so the captured
        // locals outlive it.
        auto running = std::async(std::launch::async, [&] { return failure(server_url); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls every 10 ms and stops when ready() holds, when 20 s have passed or when the
        // download has already ended.
        while (!ready() && std::chrono::steady_clock::now() < give_up &&
               running.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
        }
        std::this_thread::sleep_for(delay);
        const auto canceled_at = std::chrono::steady_clock::now();
        cancel();
        // Waits for the download so that `code` and `message` are set; the duration returned runs
        // from the cancel to this point.
        running.get();
        return std::chrono::steady_clock::now() - canceled_at;
    }

    // Static inline members are set in SetUpTestSuite and shared by every test of the suite.
    static inline test_support::temp_dir* suite_dir = nullptr;
    static inline nginx_server* nginx = nullptr;
    static inline std::string package;

    test_support::temp_dir dir;
    std::wstring event_name;
    handle_holder service_event;
    std::unique_ptr<updater::cancellation_token> token;
    updater::https_parameters parameters;
    std::wstring remote_name = L"package.bin";
    // 60 s is the default time limit; max_file_size stays empty unless a test sets it.
    std::int64_t timeout_seconds = 60;
    std::optional<std::uint64_t> max_file_size;

    // These three are written only by failure().
    int code = -1;
    std::string message;
    bool skip_other_proxies = false;
};

}  // namespace updater_test
