// The real worker's HTTPS run against the scripted fault server, nginx and tinyproxy on 127.0.0.1,
// each worker started as the manager starts it: drops and misleading answers still place the
// whole package; failures, a full disk, refused proxies and certificates and the time limit leave
// nothing behind and report their code; a cancel ends the run at once; no proxy password reaches
// a log.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "https_run_fixture.h"
#include "package_writer/package_writer.h"
#include "updater_lib/release_date_rows.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"

namespace {

using namespace std::chrono_literals;
using updater::proxy_mode_type;
using updater_test::fault_server;
using worker_test::https_run;
using worker_test::worker_run;

constexpr const char* failure_head = "application_exception [code: ";

std::string plan_for_package(const std::string& steps) { return std::string(worker_test::package_name) + "=" + steps; }

// A plan for the package and the Range headers of its requests in order ("" for none; "resume"
// for a range from where the first answer broke off, at most what it sent).
struct whole_package_row {
    std::string plan;
    std::vector<std::string> ranges;
};

class https_run_rows : public https_run {
protected:
    void expect_whole_package(const std::vector<whole_package_row>& rows) {
        for (const whole_package_row& r : rows) {
            SCOPED_TRACE(r.plan);
            const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {plan_for_package(r.plan)}, "fault_row");
            updater::update_source_parameters source = https_source(server.port());
            source.https.max_retry_count = 5;
            const worker_run result = launch(source);
            ASSERT_EQ(result.exit_code, 0) << result.standard_error;
            EXPECT_TRUE(placed_package() == package());
            const auto requests = server.requests(package_request_path());
            ASSERT_EQ(requests.size(), r.ranges.size()) << server.log_text();
            for (std::size_t i = 0; i < requests.size(); ++i) {
                if (r.ranges[i] != "resume") {
                    EXPECT_EQ(requests[i].range, r.ranges[i]) << i;
                    continue;
                }
                ASSERT_EQ(requests[i].range.rfind("bytes=", 0), 0u) << requests[i].range;
                const std::uint64_t first = std::strtoull(requests[i].range.c_str() + 6, nullptr, 10);
                EXPECT_EQ(requests[i].range, "bytes=" + std::to_string(first) + "-");
                EXPECT_GT(first, 0u);
                EXPECT_LE(first, requests[0].sent);
            }
            empty_destination();
        }
    }
};

TEST_F(https_run_rows, a_package_cut_off_is_resumed_where_it_broke) {
    expect_whole_package({
        {"drop_abrupt@50%,ok", {"", "resume"}},
        // The end of the stream without close_notify is a cut too, not the end of the file.
        {"drop_fin@50%,ok", {"", "resume"}},
        {"drop_notify@50%,ok", {"", "resume"}},
        // A whole file for a range request starts the file again.
        {"drop_notify@50%,ignore_range", {"", "resume"}},
    });
}

TEST_F(https_run_rows, answers_that_rule_out_a_resume_start_the_package_again) {
    const std::string end = "bytes=" + std::to_string(package().size()) + "-";
    expect_whole_package({
        // No ranges: the partial file goes, the next request asks for everything.
        {"no_accept_ranges,drop_abrupt@50%,ok", {"", ""}},
        // The file changed on the server: the range is refused by its date, the file restarts.
        {"lastmod_change,drop_notify@50%,ok", {"", "resume", ""}},
        {"drop_notify@50%,status:416,ok", {"", "resume", ""}},
        // Too long a length ends short, never complete: the range beyond the end restarts it.
        {"wrong_length:+1000,ok", {"", end, ""}},
        {"status:500*3,ok", {"", "", "", ""}},
    });
}

// Each row: a plan for the package, the retry count, the standard error (whole, or its start when
// `exact` is false) and how many package requests the server saw.
TEST_F(https_run, failures_report_their_code_and_leave_nothing) {
    struct row {
        std::string plan;
        std::uint16_t retries;
        std::string error;
        bool exact;
        std::size_t package_requests;
    };
    const std::string used_up = std::string(failure_head) + "5629]\nError file download. Stack errors:";
    const row rows[] = {
        // The server says the package is shorter than it is: the package reader refuses it.
        {"wrong_length:-1000", 3, failure_head, false, 1},
        {"status:500", 2,
         used_up + "\n\\-> Maximum retry count was reached.\n.\\-> Unexpected HTTP status: Internal Server Error (500). "
                   "URL: https://127.0.0.1:<port>" + package_request_path(),
         true, 2},
        // Not even the first information file is asked for.
        {"status:500", 0, used_up + ". Maximum retry count was reached.", true, 0},
        // Missing is final: no retry.
        {"status:404", 3, std::string(failure_head) + "5655]\n", false, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.plan + " " + std::to_string(r.retries));
        const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {plan_for_package(r.plan)}, "fault_row");
        updater::update_source_parameters source = https_source(server.port());
        source.https.max_retry_count = r.retries;
        const worker_run result = launch(source);
        EXPECT_EQ(result.exit_code, -1);  // 255, sign-extended
        if (r.exact) {
            std::string error = r.error;
            if (const auto at = error.find("<port>"); at != std::string::npos) {
                error.replace(at, 6, std::to_string(server.port()));
            }
            EXPECT_EQ(result.standard_error, error);
        } else {
            EXPECT_EQ(result.standard_error.rfind(r.error, 0), 0u) << result.standard_error;
        }
        EXPECT_TRUE(result.standard_output.empty());
        EXPECT_EQ(server.requests(package_request_path()).size(), r.package_requests);
        EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
    }
}

TEST_F(https_run, an_information_file_stops_at_its_limit_and_is_not_retried) {
    const std::string info2 = dir / "www/update/0/info2.txt";
    const std::string original = test_support::read_bytes(info2);
    for (const std::string plan : {"info2.txt=ok", "info2.txt=endless"}) {
        SCOPED_TRACE(plan);
        test_support::write_bytes(info2, plan.ends_with("=ok") ? std::string(70000, 'i') : original);
        const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {plan}, "fault_row");
        const worker_run result = launch(https_source(server.port()));
        EXPECT_EQ(result.exit_code, -1);
        EXPECT_EQ(result.standard_error.rfind(std::string(failure_head) + "5316]\n", 0), 0u) << result.standard_error;
        EXPECT_EQ(server.requests("/update/0/info2.txt").size(), 1u);
        EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
    }
}

// The disk fills at half the package: each retry asks for the bytes behind the ones on disk, so
// the file and the count of written bytes never part. Once there is room again, the package is
// placed whole; while there is none, the retries are used up and the part file goes.
TEST_F(https_run, a_full_disk_keeps_the_file_equal_to_its_count_and_fails_without_a_part_file) {
    const rlim_t limit = package().size() / 2;
    const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {}, "full_disk");
    const updater::update_source_parameters source = https_source(server.port());
    const worker_run result = finish(start_worker(source, limit));
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.standard_error.rfind(std::string(failure_head) + "5629]\n", 0), 0u) << result.standard_error;
    EXPECT_NE(result.standard_error.find("Maximum retry count was reached."), std::string::npos);
    EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
    const auto requests = server.requests(package_request_path());
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].range, "");
    ASSERT_EQ(requests[1].range.rfind("bytes=", 0), 0u) << requests[1].range;
    const std::uint64_t written = std::strtoull(requests[1].range.c_str() + 6, nullptr, 10);
    EXPECT_GT(written, limit - source.https.block_size);
    EXPECT_LE(written, limit);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(written) + "-");
    EXPECT_EQ(requests[2].range, requests[1].range);

    // Room again after the first retry failed: the next one completes the file.
    const fault_server second(dir, ULVO_TEST_PKI_DIR, www(), {}, "room_again");
    updater::update_source_parameters patient = https_source(second.port());
    patient.https.time_between_retries_sec = 1;
    patient.https.max_retry_count = 5;
    const auto worker = start_worker(patient, limit);
    for (int i = 0; i < 2000 && second.requests(package_request_path()).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    rlimit own{};
    ::getrlimit(RLIMIT_FSIZE, &own);
    const rlimit lifted{own.rlim_max, own.rlim_max};
    ASSERT_EQ(::prlimit(worker.pid(), RLIMIT_FSIZE, &lifted, nullptr), 0);
    const worker_run placed = finish(worker);
    ASSERT_EQ(placed.exit_code, 0) << placed.standard_error;
    EXPECT_TRUE(placed_package() == package());
    for (const auto& request : second.requests(package_request_path())) {
        if (!request.range.empty()) {
            EXPECT_EQ(request.range, requests[1].range);
        }
    }
}

// A real full file system (a 64 KiB tmpfs over the destination, the package 2 MiB) gives no retry
// room: the download ends at its first request, naming the directory, though retries are left.
TEST_F(https_run, a_full_file_system_ends_the_download_at_once) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string destination = dir / "dest";
    struct stat before {};
    ASSERT_EQ(::stat(destination.c_str(), &before), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(before.st_mode & 07777));
    ASSERT_EQ(::mount("tmpfs", destination.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      ("size=64k,mode=" + std::string(mode) + ",uid=" + std::to_string(before.st_uid) +
                       ",gid=" + std::to_string(before.st_gid)).c_str()),
              0);
    struct unmounted {
        std::string path;
        ~unmounted() { ::umount2(path.c_str(), MNT_DETACH); }
    } const mounted{destination};

    const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {}, "full_file_system");
    updater::update_source_parameters source = https_source(server.port());
    source.https.max_retry_count = 3;
    const worker_run result = launch(source);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_NE(result.standard_error.find("The disk of the directory \"" + destination + "\" is full"), std::string::npos)
        << result.standard_error;
    EXPECT_EQ(result.standard_error.find("Maximum retry count was reached."), std::string::npos) << result.standard_error;
    EXPECT_EQ(server.requests(package_request_path()).size(), 1u) << server.log_text();
}

// Each row: the proxy settings of the run, the environment's proxy variables and the code of the
// failure (0: the package is placed). The proxies lead to nginx.
TEST_F(https_run, proxies_lead_to_the_server_or_fail_with_their_code_and_never_log_the_password) {
    const updater_test::nginx_server nginx(dir, ULVO_TEST_PKI_DIR, {"good"});
    const updater_test::tinyproxy_server open_proxy(dir, "open");
    const updater_test::tinyproxy_server closed_proxy(dir, "closed", "ulvo", "Secret-4711");
    const fault_server refusing(dir, "407");
    const std::string nobody = std::to_string(updater_test::free_port());
    const auto port_of = [](const auto& server) { return std::to_string(server.port()); };
    struct row {
        proxy_mode_type mode;
        std::string port;  // of 127.0.0.1
        std::string password;  // for the user "ulvo"; empty: no credentials
        std::optional<std::string> https_proxy, no_proxy;
        int code;
    };
    const std::nullopt_t unset = std::nullopt;
    const row rows[] = {
        {proxy_mode_type::custom_proxy, port_of(open_proxy), "", unset, unset, 0},
        {proxy_mode_type::custom_proxy, port_of(closed_proxy), "Secret-4711", unset, unset, 0},
        {proxy_mode_type::system_proxy, "", "", "http://127.0.0.1:" + port_of(open_proxy) + "/", unset, 0},
        {proxy_mode_type::system_proxy, "", "", "http://127.0.0.1:" + nobody, "localhost,127.0.0.1", 0},
        {proxy_mode_type::custom_proxy, nobody, "", unset, unset, 5652},
        {proxy_mode_type::system_proxy, "", "", "127.0.0.1:" + nobody, unset, 5652},
        {proxy_mode_type::custom_proxy, port_of(closed_proxy), "Wrong-Secret-4711", unset, unset, 5654},
        {proxy_mode_type::custom_proxy, port_of(refusing), "Secret-4711", unset, unset, 5654},
    };
    const test_support::log_capture log(true);
    std::string outputs;
    for (const row& r : rows) {
        SCOPED_TRACE(r.port + " " + r.https_proxy.value_or("-") + " " + r.password);
        test_support::scoped_environment proxy_environment;
        proxy_environment.set("https_proxy", r.https_proxy);
        proxy_environment.set("no_proxy", r.no_proxy);
        updater::update_source_parameters source = https_source(nginx.port_of("good"));
        source.https.proxy.proxy_mode = r.mode;
        if (!r.port.empty()) {
            source.https.proxy.proxy_address = L"127.0.0.1";
            source.https.proxy.proxy_port = static_cast<std::uint16_t>(std::stoi(r.port));
        }
        source.https.proxy.auth_required = !r.password.empty();
        source.https.proxy.proxy_user_name = r.password.empty() ? L"" : L"ulvo";
        source.https.proxy.proxy_password = std::wstring(r.password.begin(), r.password.end());
        const worker_run result = launch(source);
        outputs += result.standard_output + result.standard_error;
        if (r.code == 0) {
            ASSERT_EQ(result.exit_code, 0) << result.standard_error;
            EXPECT_TRUE(placed_package() == package());
        } else {
            EXPECT_EQ(result.exit_code, -1);
            EXPECT_EQ(result.standard_error.rfind(std::string(failure_head) + std::to_string(r.code) + "]\n", 0), 0u)
                << result.standard_error;
            EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
        }
        empty_destination();
    }
    const std::string worker_logs = all_worker_logs();
    for (const std::string secret : {"Secret-4711", "dWx2bzpTZWNyZXQtNDcxMQ", "dWx2bzpXcm9uZy1TZWNyZXQtNDcxMQ"}) {
        EXPECT_EQ(worker_logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(outputs.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(log.contains(std::wstring(secret.begin(), secret.end()))) << secret;
    }
    EXPECT_NE(worker_logs.find("Proxy password is set"), std::string::npos);
}

// The server's certificate does not prove it: refused in the handshake of the first probe,
// directly and through a proxy, before any file is asked for; the failure names the check.
TEST_F(https_run, refused_certificates_end_the_run_before_anything_is_written) {
    const std::map<std::string, std::string> checks{{"self_signed", "self-signed certificate"},
                                                    {"unknown_ca", "unable to get local issuer certificate"},
                                                    {"expired", "certificate has expired"},
                                                    {"other_name", "IP address mismatch"},
                                                    {"other_address", "IP address mismatch"}};
    std::vector<std::string> certificates;
    for (const auto& [certificate, check] : checks) certificates.push_back(certificate);
    const updater_test::nginx_server nginx(dir, ULVO_TEST_PKI_DIR, certificates);
    const updater_test::tinyproxy_server proxy(dir, "open");
    for (const auto& [certificate, check] : checks) {
        for (const bool through_proxy : {false, true}) {
            SCOPED_TRACE(certificate + (through_proxy ? " through the proxy" : " directly"));
            updater::update_source_parameters source = https_source(nginx.port_of(certificate));
            if (through_proxy) {
                source.https.proxy.proxy_mode = proxy_mode_type::custom_proxy;
                source.https.proxy.proxy_address = L"127.0.0.1";
                source.https.proxy.proxy_port = proxy.port();
            }
            const worker_run result = launch(source);
            EXPECT_EQ(result.exit_code, -1);
            EXPECT_EQ(result.standard_error.rfind(std::string(failure_head) + (through_proxy ? "5654" : "5653") + "]\n", 0),
                      0u)
                << result.standard_error;
            EXPECT_NE(result.standard_error.find("certificate verify failed (the server certificate failed the check: " +
                                                 check + ")"),
                      std::string::npos)
                << result.standard_error;
            // The server answered: the failure does not call it unreachable.
            EXPECT_NE(result.standard_error.find("answered, but its certificate was refused"), std::string::npos)
                << result.standard_error;
            EXPECT_EQ(result.standard_error.find("unreachable"), std::string::npos) << result.standard_error;
            EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
        }
    }
    EXPECT_EQ(test_support::read_bytes(dir / "nginx_access.log").find("GET "), std::string::npos);
}

// A TrustedCaFile the worker cannot read is the setting's fault: the server was never asked, and
// the failure says so and names the setting and the file, with the code of an unreachable server.
TEST_F(https_run, an_unreadable_trusted_ca_file_is_named_not_the_server) {
    const std::string missing = dir / "missing-ca.pem";
    std::string registry = test_support::read_bytes(dir / "registry.reg");
    const std::string trusted = std::string(ULVO_TEST_PKI_DIR) + "/ca.pem";
    registry.replace(registry.find(trusted), trusted.size(), missing);
    test_support::write_bytes(dir / "registry.reg", registry);
    const updater_test::nginx_server nginx(dir, ULVO_TEST_PKI_DIR, {"good"});
    const worker_run result = launch(https_source(nginx.port_of("good")));
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.standard_error.rfind(std::string(failure_head) + "5653]\n", 0), 0u) << result.standard_error;
    for (const std::string& text :
         {std::string("was not asked: the worker cannot use the CA file of the setting TrustedCaFile"),
          "cannot read the file " + missing + " that the setting TrustedCaFile names: No such file or directory"}) {
        EXPECT_NE(result.standard_error.find(text), std::string::npos) << result.standard_error;
    }
    EXPECT_EQ(result.standard_error.find("unreachable"), std::string::npos) << result.standard_error;
    EXPECT_EQ(test_support::read_bytes(dir / "nginx_access.log").find("GET "), std::string::npos);
}

TEST_F(https_run, the_time_limit_ends_a_trickling_package_by_its_deadline) {
    const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {plan_for_package("trickle")});
    updater::update_source_parameters source = https_source(server.port());
    source.https.file_download_timeout_sec = 3;
    const running_worker worker = start_worker(source);
    // The deadline runs from the start of the download, so it ends at most 3 s after the package's
    // request; the session's own time-out would be 30 s. The worker's start-up is left out of the
    // bound: under load it alone may take longer than the deadline.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (server.requests(package_request_path()).empty() && std::chrono::steady_clock::now() < give_up &&
           !worker.wait(10ms)) {
    }
    const auto requested = std::chrono::steady_clock::now();
    const worker_run result = finish(worker);
    EXPECT_LT(std::chrono::steady_clock::now() - requested, 25s);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.standard_error.rfind(std::string(failure_head) + "5629]\n", 0), 0u) << result.standard_error;
    EXPECT_NE(result.standard_error.find("File download timeout."), std::string::npos) << result.standard_error;
    EXPECT_EQ(server.requests(package_request_path()).size(), 1u);
    EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
}

// The rows every layer decides (release_date_rows.h), through the real worker told the stored
// date: the stored release however spelt, and an earlier one, end the run up to date without a
// request for the package; a later one is fetched and placed; a day its month does not have fails
// the run before any fetch.
TEST_F(https_run, only_a_later_release_is_fetched_however_its_date_is_spelt) {
    using release_date_rows::verdict;
    const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {});
    for (const release_date_rows::row& r : release_date_rows::rows()) {
        SCOPED_TRACE(r.what);
        empty_destination();
        package_tools::package_layout layout;
        release_date_rows::set_release(layout, r.offered);
        package_tools::file_entry file;
        file.name = package_tools::utf16_name(u"bases.dat");
        file.data = {'b', 'a', 's', 'e', 's'};
        layout.files.push_back(file);
        const package_tools::written_package written =
            package_tools::write_package(layout, worker_test::first_key(), worker_test::second_key());
        test_support::write_bytes(package_source_path(), std::string(written.bytes.begin(), written.bytes.end()));
        test_support::write_bytes(www() + "/update/0/info2.txt",
                                  std::string("\n") + r.offered + "\n" + worker_test::package_name + "\n");
        const std::size_t requested = server.requests(package_request_path()).size();
        const std::string stored = r.stored;

        const worker_run result =
            finish(start_worker(https_source(server.port()), std::nullopt, std::wstring(stored.begin(), stored.end())));
        const std::size_t fetched = server.requests(package_request_path()).size() - requested;
        if (r.expected == verdict::later) {
            EXPECT_EQ(result.exit_code, 0) << result.standard_error;
            EXPECT_EQ(fetched, 1u);
            EXPECT_TRUE(placed_package() == package());
            continue;
        }
        EXPECT_EQ(fetched, 0u) << server.log_text();
        EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
        if (r.expected == verdict::no_date) {
            EXPECT_EQ(result.exit_code, -1);
            EXPECT_NE(result.standard_error.find("Date/time verification failed."), std::string::npos)
                << result.standard_error;
        } else {
            EXPECT_EQ(result.exit_code, -2) << result.standard_error;
        }
    }
}

TEST_F(https_run, the_release_date_already_installed_ends_up_to_date_with_empty_outputs) {
    const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {});
    const worker_run result =
        finish(start_worker(https_source(server.port()), std::nullopt, L"2021-07-04T10:00:00Z"));
    EXPECT_EQ(result.exit_code, -2);  // 254
    EXPECT_TRUE(result.standard_output.empty());
    EXPECT_TRUE(result.standard_error.empty());
    EXPECT_TRUE(server.requests(package_request_path()).empty());
    EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
}

TEST_F(https_run, a_cancel_during_the_body_or_the_pause_ends_the_run_canceled_at_once) {
    const std::string part = dir / (std::string("dest/") + worker_test::package_name + ".part");
    struct row {
        std::string plan;
        std::uint32_t pause_seconds;
        std::function<bool(const fault_server&)> ready;
    };
    const row rows[] = {
        {"trickle", 0, [&](const fault_server&) { return ::access(part.c_str(), F_OK) == 0; }},
        {"status:500", 30, [](const fault_server& s) { return !s.requests(package_request_path()).empty(); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.plan);
        const fault_server server(dir, ULVO_TEST_PKI_DIR, www(), {plan_for_package(r.plan)}, "fault_row");
        updater::update_source_parameters source = https_source(server.port());
        source.https.time_between_retries_sec = r.pause_seconds;
        std::chrono::steady_clock::duration after_cancel{};
        const worker_run result = cancel_when(source, [&] { return r.ready(server); }, 300ms, after_cancel);
        EXPECT_LT(after_cancel, 25s);  // not the 30 s pause, nor the session's 30 s time-out
        EXPECT_EQ(result.exit_code, -3) << result.standard_error;  // 253
        EXPECT_TRUE(result.standard_output.empty());
        EXPECT_TRUE(result.standard_error.empty());
        EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
        sync_helpers::reset_event(stop_event);
    }
}

}  // namespace
