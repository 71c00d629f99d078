// The worker's entry started by the manager under the worker account (needs root and the account
// the test fixture makes).
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "support/scoped_environment.h"
#include "support/test_account.h"
#include "worker_process_fixture.h"

namespace {

class worker_process_as_worker_account : public worker_test::worker_process_fixture {};

TEST_F(worker_process_as_worker_account, reports_as_the_service_expects) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    write_worker_registry(account->name);
    open_to_worker_account();

    auto manager = start(L"ready");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::update_ready);
    EXPECT_EQ(manager->get_update_information().version, L"03bb");
    struct stat package {};
    ASSERT_EQ(::stat((dir / "dest/package_1.2_x.bin").c_str(), &package), 0);
    EXPECT_EQ(package.st_uid, account->uid);

    manager = start(L"missing");
    EXPECT_THROW(manager->wait_for_completion(caller_stop), common::application_exception);
}

// Started as the account by root, the worker runs in the C library's secure mode: what README
// says of its environment holds there. The variables the service means to pass reach it (and
// OPENSSL_CONF takes effect: the file asks for FIPS properties); the loader removes the others
// before the first instruction of the program. Secure mode also cleared the parent-death signal
// the service set: the worker's start sets it again, so that it ends with a killed service.
TEST_F(worker_process_as_worker_account, gets_the_environment_readme_says) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    write_worker_registry(account->name);
    open_to_worker_account();
    const std::string openssl_conf = dir / "openssl.cnf";
    test_support::write_bytes(openssl_conf,
                              "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                              "[algorithms]\ndefault_properties = \"fips=yes\"\n");
    ::chmod(openssl_conf.c_str(), 0644);

    const std::map<std::string, std::string> passed = {
        {"https_proxy", "http://127.0.0.1:3128"}, {"HTTPS_PROXY", "http://127.0.0.1:3129"},
        {"all_proxy", "http://127.0.0.1:3130"},   {"no_proxy", "localhost,.example"},
        {"TZ", "Europe/Berlin"},                  {"OPENSSL_CONF", openssl_conf},
        {"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}, {"SSL_CERT_DIR", "/etc/ssl/certs"},
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    // README's list of what the worker does not inherit.
    const char* const removed[] = {"GCONV_PATH",   "GETCONF_DIR",     "HOSTALIASES",   "LD_AUDIT",
                                   "LD_DEBUG",     "LD_DEBUG_OUTPUT", "LD_DYNAMIC_WEAK", "LD_HWCAP_MASK",
                                   "LD_LIBRARY_PATH", "LD_ORIGIN_PATH", "LD_PRELOAD",   "LD_PROFILE",
                                   "LD_SHOW_AUXV", "LOCALDOMAIN",     "LOCPATH",       "MALLOC_CHECK_",
                                   "MALLOC_TRACE", "NIS_PATH",        "NLSPATH",       "RESOLV_HOST_CONF",
                                   "RES_OPTIONS",  "TMPDIR",          "TZDIR"};
    std::map<std::string, std::string> seen;
    {
        test_support::scoped_environment environment;
        for (const auto& [name, value] : passed) environment.set(name, value);
        // Values that do nothing where a program that is not in secure mode would read them.
        for (const char* name : removed) environment.set(name, "/nonexistent-ulvo-test");
        auto manager = start(L"environment");
        ASSERT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::update_ready);
        const std::string report = string_conversion::wide_to_utf8(manager->get_update_information().version);
        std::size_t start = 0;
        for (std::size_t end; start <= report.size(); start = end + 1) {
            end = report.find(';', start);
            if (end == std::string::npos) end = report.size();
            const std::string item = report.substr(start, end - start);
            const std::size_t equals = item.find('=');
            if (equals != std::string::npos) seen[item.substr(0, equals)] = item.substr(equals + 1);
        }
    }
    EXPECT_EQ(seen["secure"], "1");
    EXPECT_EQ(seen["openssl_fips"], "1");
    EXPECT_EQ(seen["death_signal"], std::to_string(SIGKILL));
    for (const auto& [name, value] : passed) EXPECT_EQ(seen[name], value) << name;
    for (const char* name : removed) EXPECT_EQ(seen.count(name), 0u) << name;
    EXPECT_EQ(seen["USER"], account->name);
    EXPECT_EQ(seen["LOGNAME"], account->name);
}

}  // namespace
