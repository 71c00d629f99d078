// The HTTPS session against nginx on 127.0.0.1 with certificates made for the test: which server
// certificates the session accepts, its time-out and proxy settings, and the secure-session check.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SSLManager.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "updater_lib/worker/https_downloader_proxy.h"
#include "updater_lib/worker/https_downloader_request.h"
#include "updater_lib/worker/https_downloader_session.h"
#include "updater_lib/worker/https_downloader_socket_publisher.h"
#include "https_test_servers.h"

namespace {

using test_support::code_of;
using updater::proxy_mode_type;
using updater::proxy_parameters;
using updater::details::setup_https_session;

std::wstring url_for(std::uint16_t port, const std::string& path = "/") {
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    return {url.begin(), url.end()};
}

// Registry files with and without TrustedCaFile; the process's product key is the server's.
std::string registry_text(const std::string& trusted_ca_file) {
    std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n";
    if (!trusted_ca_file.empty()) text += "\"TrustedCaFile\"=\"" + trusted_ca_file + "\"\n";
    return text;
}

// One nginx for the whole suite, over certificates made once per test run (the openssl command
// runs a few dozen times for them).
class https_session_test : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Poco::Net::initializeSSL();
        product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        dir = new test_support::temp_dir;
        updater_test::make_shared_test_pki(ULVO_TEST_PKI_DIR);
        updater_test::write_text(*dir / "no_ca.pem", "");
        updater_test::write_text(*dir / "plain.reg", registry_text(""));
        updater_test::write_text(*dir / "trusted.reg", registry_text(pki("ca.pem")));
        nginx = new updater_test::nginx_server(
            *dir, ULVO_TEST_PKI_DIR,
            {"good", "other_name", "other_address", "expired", "not_yet_valid", "unknown_ca", "self_signed"});
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete dir;
        Poco::Net::uninitializeSSL();
    }
    void SetUp() override { trust(true, false); }

    // The test CA in the "system store" (SSL_CERT_FILE) and/or in TrustedCaFile.
    static void trust(bool system_store, bool trusted_file) {
        ::setenv("SSL_CERT_FILE", (system_store ? pki("ca.pem") : *dir / "no_ca.pem").c_str(), 1);
        ::setenv("ULVO_REGISTRY", (*dir / (trusted_file ? "trusted.reg" : "plain.reg")).c_str(), 1);
    }

    static bool reachable(std::uint16_t port, std::list<std::wstring>& errors, updater::probe_failure* why = nullptr) {
        updater::https_parameters parameters;
        parameters.block_size = 1024;
        updater::details::socket_publisher publisher;
        return updater::is_remote_server_reachable(url_for(port), parameters, parameters.proxy,
                                                   updater::details::get_cookies_for_request(parameters), errors,
                                                   publisher, why);
    }

    static inline test_support::temp_dir* dir = nullptr;
    static std::string pki(const std::string& name) { return std::string(ULVO_TEST_PKI_DIR) + "/" + name; }
    static inline updater_test::nginx_server* nginx = nullptr;
};

TEST_F(https_session_test, accepts_a_ca_signed_certificate_from_either_store) {
    for (const bool system_store : {true, false}) {
        trust(system_store, !system_store);
        std::list<std::wstring> errors;
        EXPECT_TRUE(reachable(nginx->port_of("good"), errors)) << "system store: " << system_store;
        EXPECT_TRUE(errors.empty());
    }
}

// The system store as a hashed directory (the form Debian's is read in, one certificate at a
// time): the CA found there is trusted, and a directory without it trusts nothing of the test's.
TEST_F(https_session_test, accepts_a_ca_from_a_hashed_system_directory) {
    const std::string certs = *dir / "hashed_certs";
    ::mkdir(certs.c_str(), 0755);
    updater_test::write_text(certs + "/test_ca.pem", test_support::read_bytes(pki("ca.pem")));
    ASSERT_EQ(std::system(("openssl rehash '" + certs + "' >/dev/null 2>&1").c_str()), 0);
    trust(false, false);
    const std::string empty = *dir / "empty_certs";
    ::mkdir(empty.c_str(), 0755);
    for (const bool with_ca : {true, false}) {
        ::setenv("SSL_CERT_DIR", (with_ca ? certs : empty).c_str(), 1);
        std::list<std::wstring> errors;
        EXPECT_EQ(reachable(nginx->port_of("good"), errors), with_ca);
    }
    ::unsetenv("SSL_CERT_DIR");
}

TEST_F(https_session_test, refuses_certificates_that_do_not_prove_the_server) {
    struct row {
        const char* certificate;
        const wchar_t* reason;  // as the handler logs it
    };
    const row rows[] = {
        {"other_name", L"IP address mismatch"},
        {"other_address", L"IP address mismatch"},
        {"self_signed", L"self-signed certificate"},
        {"expired", L"certificate has expired"},
        {"not_yet_valid", L"certificate is not yet valid"},
        {"unknown_ca", L"unable to get local issuer certificate"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.certificate);
        test_support::log_capture log;
        std::list<std::wstring> errors;
        updater::probe_failure why = updater::probe_failure::unreachable;
        EXPECT_FALSE(reachable(nginx->port_of(r.certificate), errors, &why));
        EXPECT_EQ(why, updater::probe_failure::certificate_refused);
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.back().find(L"certificate verify failed"), std::wstring::npos) << errors.back();
        EXPECT_TRUE(log.contains(L"Server certificate was refused: ")) ;
        EXPECT_TRUE(log.contains(r.reason));
    }
}

// A TrustedCaFile the worker cannot use is the setting's fault, not the server's: the text names
// the setting, the file and the cause, and the probe says the server was never asked.
TEST_F(https_session_test, an_unusable_trusted_ca_file_is_named_as_such) {
    const std::string missing = *dir / "missing_ca.pem";
    const std::string empty = *dir / "no_ca.pem";
    const std::string locked = *dir / "locked/ca.pem";
    ::mkdir((*dir / "locked").c_str(), 0700);
    // The other account reads the registry file beside it.
    ::chmod(dir->path().c_str(), 0755);
    updater_test::write_text(locked, test_support::read_bytes(pki("ca.pem")));
    const struct {
        std::string file;
        bool as_nobody;
        std::string text;
    } rows[] = {
        {missing, false, "cannot read the file " + missing + " that the setting TrustedCaFile names: No such file or directory"},
        {empty, false, "The file " + empty + " that the setting TrustedCaFile names holds no CA certificate"},
        {locked, true, "The worker account nobody cannot read the file " + locked +
                           " that the setting TrustedCaFile names: Permission denied"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        updater_test::write_text(*dir / "unusable.reg", registry_text(r.file));
        ::chmod((*dir / "unusable.reg").c_str(), 0644);
        ::setenv("ULVO_REGISTRY", (*dir / "unusable.reg").c_str(), 1);
        // The account that cannot read the file is another process's: the test runs as root.
        const pid_t child = r.as_nobody ? ::fork() : 0;
        if (child == 0) {
            if (r.as_nobody && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
            std::list<std::wstring> errors;
            updater::probe_failure why = updater::probe_failure::unreachable;
            const bool reached = reachable(nginx->port_of("good"), errors, &why);
            const std::wstring expected(r.text.begin(), r.text.end());
            const bool named = !errors.empty() && errors.back().find(expected) != std::wstring::npos;
            if (r.as_nobody) ::_exit(!reached && why == updater::probe_failure::trusted_ca_file && named ? 0 : 1);
            EXPECT_FALSE(reached);
            EXPECT_EQ(why, updater::probe_failure::trusted_ca_file);
            EXPECT_TRUE(named) << (errors.empty() ? L"" : errors.back());
            continue;
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(https_session_test, a_session_that_shook_hands_is_secure_and_a_plain_one_is_not) {
    auto session = setup_https_session(url_for(nginx->port_of("good")), 1024, proxy_parameters{});
    EXPECT_EQ(code_of([&] { updater::details::check_https_session(*session); }), -1);
    const Poco::Net::HTTPClientSession plain("127.0.0.1", 80);
    EXPECT_EQ(code_of([&] { updater::details::check_https_session(plain); }), 5370);
}

TEST(https_session_settings, time_out_grows_with_the_block_size_between_30_and_60_seconds) {
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {0, 30}, {65536, 30}, {31 * 4575 - 1, 30}, {31 * 4575, 31}, {60 * 4575 - 1, 59}, {60 * 4575, 60}, {1048576, 60},
    };
    for (const auto& [block_size, seconds] : rows) {
        EXPECT_EQ(updater::details::session_timeout_seconds(block_size), seconds) << block_size;
    }
}

TEST_F(https_session_test, only_a_custom_proxy_variant_routes_the_session_through_a_proxy) {
    struct row {
        proxy_mode_type mode;
        bool auth_required;
        const char* expected_host;
        const char* expected_user;
    };
    const row rows[] = {
        {proxy_mode_type::custom_proxy, true, "proxy.example.org", "user"},
        {proxy_mode_type::custom_proxy, false, "proxy.example.org", ""},
        {proxy_mode_type::direct_connection, true, "", ""},
        {proxy_mode_type::system_proxy, true, "", ""},
    };
    for (const row& r : rows) {
        proxy_parameters variant{r.mode, L"proxy.example.org", 3128, r.auth_required, L"user", L"secret"};
        const auto session = setup_https_session(L"https://127.0.0.1:43442/update/0", 1048576, variant);
        EXPECT_EQ(session->getHost(), "127.0.0.1");
        EXPECT_EQ(session->getPort(), 43442);
        EXPECT_EQ(session->getTimeout().totalSeconds(), 60);
        EXPECT_EQ(session->getProxyHost(), r.expected_host);
        EXPECT_EQ(session->getProxyPort(), *r.expected_host ? 3128 : 80) << static_cast<int>(r.mode);
        EXPECT_EQ(session->getProxyUsername(), r.expected_user);
        EXPECT_EQ(session->getProxyPassword(), *r.expected_user ? "secret" : "");
    }
}

}  // namespace

namespace {

TEST_F(https_session_test, root_answers_decide_reachability_and_failures_are_listed) {
    std::list<std::wstring> errors;
    EXPECT_TRUE(reachable(nginx->port_of("good"), errors));
    updater::probe_failure why = updater::probe_failure::unreachable;
    EXPECT_FALSE(reachable(nginx->redirect_port(), errors, &why));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.back(), L"Unexpected HTTP status: Found (302). URL: " + url_for(nginx->redirect_port()));
    EXPECT_EQ(why, updater::probe_failure::server_refused);
    errors.clear();
    EXPECT_FALSE(reachable(updater_test::free_port(), errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(L"Connection refused"), std::wstring::npos) << errors.back();
}

TEST_F(https_session_test, the_session_is_published_once_its_request_is_sent) {
    // An aborted publisher shuts the session's socket down as soon as it is published: the
    // response never arrives.
    updater::https_parameters parameters;
    parameters.block_size = 1024;
    updater::details::socket_publisher publisher;
    publisher.abort();
    std::list<std::wstring> errors;
    EXPECT_FALSE(updater::is_remote_server_reachable(url_for(nginx->port_of("good")), parameters, parameters.proxy,
                                                     updater::details::get_cookies_for_request(parameters), errors,
                                                     publisher));
    EXPECT_FALSE(errors.empty());
}

TEST_F(https_session_test, tunnels_through_a_proxy_with_and_without_credentials) {
    const updater_test::tinyproxy_server open_proxy(*dir, "open_proxy");
    const updater_test::tinyproxy_server closed_proxy(*dir, "closed_proxy", "fetcher", "s3cret");
    struct row {
        std::uint16_t proxy_port;
        bool auth_required;
        const wchar_t* password;
        bool reachable;
    };
    const row rows[] = {
        {open_proxy.port(), false, L"", true},
        {closed_proxy.port(), true, L"s3cret", true},
        {closed_proxy.port(), true, L"wr0ng", false},
        {closed_proxy.port(), false, L"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.proxy_port) + (r.auth_required ? " with credentials" : ""));
        updater::https_parameters parameters;
        parameters.block_size = 1024;
        const proxy_parameters variant{proxy_mode_type::custom_proxy, L"127.0.0.1", r.proxy_port, r.auth_required,
                                       L"fetcher", r.password};
        updater::details::socket_publisher publisher;
        EXPECT_TRUE(updater::is_proxy_server_reachable(variant, publisher));
        test_support::log_capture log;
        std::list<std::wstring> errors;
        EXPECT_EQ(updater::is_remote_server_reachable(url_for(nginx->port_of("good")), parameters, variant,
                                                      updater::details::get_cookies_for_request(parameters), errors,
                                                      publisher),
                  r.reachable);
        if (!r.reachable) {
            ASSERT_FALSE(errors.empty());
            // tinyproxy refuses missing or wrong credentials with 401.
            EXPECT_NE(errors.back().find(L"Cannot establish proxy connection: 401 Unauthorized"),
                      std::wstring::npos)
                << errors.back();
        }
        EXPECT_FALSE(log.contains(L"s3cret"));
        EXPECT_FALSE(log.contains(L"wr0ng"));
    }
}

TEST_F(https_session_test, a_refused_certificate_through_a_proxy_fails_the_same_way) {
    const updater_test::tinyproxy_server proxy(*dir, "proxy_for_bad_certificate");
    updater::https_parameters parameters;
    parameters.block_size = 1024;
    const proxy_parameters variant{proxy_mode_type::custom_proxy, L"127.0.0.1", proxy.port(), false, L"", L""};
    updater::details::socket_publisher publisher;
    std::list<std::wstring> errors;
    EXPECT_FALSE(updater::is_remote_server_reachable(url_for(nginx->port_of("self_signed")), parameters, variant,
                                                     updater::details::get_cookies_for_request(parameters), errors,
                                                     publisher));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(L"certificate verify failed"), std::wstring::npos) << errors.back();
}

}  // namespace
