// Proxy routes from the configuration and the environment, the proxy string parser, the logged
// parameters, and the TCP probe of a proxy against real sockets on 127.0.0.1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "updater_lib/worker/https_downloader_proxy.h"
#include "updater_lib/worker/https_downloader_socket_publisher.h"

namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using updater::proxy_mode_type;
using updater::proxy_parameters;
using updater::details::parse_proxy_address_and_port;
using updater::details::socket_publisher;

TEST(proxy_strings, parse_exactly_one_colon_a_host_and_a_whole_port) {
    struct row {
        const wchar_t* text;
        const wchar_t* address;  // nullptr: 5511
        std::uint16_t port;
    };
    const row rows[] = {
        {L"host:8080", L"host", 8080},     {L"127.0.0.1: 3128", L"127.0.0.1", 3128},
        {L"host:65535", L"host", 65535},   {L":8080", nullptr, 0},
        {L"host:", nullptr, 0},            {L"host:8080x", nullptr, 0},
        {L"host:70000", nullptr, 0},       {L"http://host:8080", nullptr, 0},
        {L"http=p:80;https=p:443", nullptr, 0}, {L"", nullptr, 0},
        {L"host", nullptr, 0},             {L"host:80 ", nullptr, 0},
    };
    for (const row& r : rows) {
        updater::details::proxy_address_and_port parsed;
        const int code = code_of([&] { parsed = parse_proxy_address_and_port(r.text); });
        if (r.address == nullptr) {
            EXPECT_EQ(code, 5511) << r.text;
        } else {
            EXPECT_EQ(code, -1) << r.text;
            EXPECT_EQ(parsed.address, r.address);
            EXPECT_EQ(parsed.port, r.port);
        }
    }
}

TEST(proxy_strings, no_proxy_names_hosts_domains_or_everything) {
    struct row {
        const char* no_proxy;
        const char* host;
        bool matches;
    };
    const row rows[] = {
        {"*", "update.example.org", true},
        {"localhost, update.example.org", "update.example.org", true},
        {"example.org", "update.example.org", true},
        {".EXAMPLE.org", "update.example.org", true},
        {"example.org", "notexample.org", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"", "update.example.org", false},
        {" , ,", "update.example.org", false},
    };
    for (const row& r : rows) EXPECT_EQ(updater::details::no_proxy_matches(r.no_proxy, r.host), r.matches) << r.no_proxy;
}

TEST(proxy_variants, come_from_the_configuration_or_the_environment) {
    struct row {
        proxy_mode_type mode;
        std::optional<std::string> https_proxy, https_proxy_upper, all_proxy, no_proxy;
        std::vector<std::wstring> expected;  // "DIRECT" or "address:port"
    };
    const std::nullopt_t unset = std::nullopt;
    const row rows[] = {
        {proxy_mode_type::direct_connection, "http://p:1", unset, unset, unset, {L"DIRECT"}},
        {proxy_mode_type::custom_proxy, "http://p:1", unset, unset, unset, {L"configured.example.org:8080"}},
        {proxy_mode_type::system_proxy, "http://127.0.0.1:3128", unset, unset, unset, {L"127.0.0.1:3128"}},
        {proxy_mode_type::system_proxy, unset, "127.0.0.1:3128", unset, unset, {L"127.0.0.1:3128"}},
        {proxy_mode_type::system_proxy, "", "", "http://u:p4ss@proxy.example.org:3128/", unset,
         {L"proxy.example.org:3128"}},
        {proxy_mode_type::system_proxy, "HTTP://first:1", "second:2", unset, unset, {L"first:1"}},
        {proxy_mode_type::system_proxy, "https://u:p4ss@p:1", unset, unset, unset, {}},
        {proxy_mode_type::system_proxy, "socks5://p:1", unset, unset, unset, {}},
        {proxy_mode_type::system_proxy, "p:1", unset, unset, "localhost,.example.org", {L"DIRECT"}},
        {proxy_mode_type::system_proxy, unset, unset, unset, "*", {}},
        {proxy_mode_type::system_proxy, unset, unset, unset, unset, {}},
    };
    for (const row& r : rows) {
        test_support::scoped_environment environment;
        environment.set("https_proxy", r.https_proxy);
        environment.set("HTTPS_PROXY", r.https_proxy_upper);
        environment.set("all_proxy", r.all_proxy);
        environment.set("no_proxy", r.no_proxy);
        updater::https_parameters parameters;
        parameters.proxy = {r.mode, L"configured.example.org", 8080, true, L"user", L"p4ss"};
        test_support::log_capture log;
        const auto variants = updater::details::get_variants_of_proxy_servers(parameters, L"update.example.org");
        std::vector<std::wstring> got;
        for (const proxy_parameters& v : variants) {
            got.push_back(v.proxy_mode == proxy_mode_type::direct_connection
                              ? L"DIRECT"
                              : v.proxy_address + L":" + std::to_wstring(v.proxy_port));
            EXPECT_EQ(v.proxy_user_name, L"user");
            EXPECT_EQ(v.proxy_password, L"p4ss");
            EXPECT_NE(v.proxy_mode, proxy_mode_type::system_proxy);
        }
        EXPECT_EQ(got, r.expected) << r.https_proxy.value_or("-") << " " << r.all_proxy.value_or("-");
        EXPECT_FALSE(log.contains(L"p4ss"));
    }
}

TEST(proxy_variants, an_unusable_system_proxy_string_is_logged_and_skipped) {
    test_support::scoped_environment environment;
    environment.set("https_proxy", "https://u:p4ss@p:1");
    updater::https_parameters parameters;
    parameters.proxy.proxy_mode = proxy_mode_type::system_proxy;
    test_support::log_capture log;
    EXPECT_TRUE(updater::details::get_variants_of_proxy_servers(parameters, L"h.example.org").empty());
    EXPECT_TRUE(log.contains(L"Parsing proxy string: \"https://p:1\""));
    EXPECT_TRUE(log.contains(L"Can't process proxy string. Error: Unexpected proxy string format."));
}

TEST(proxy_variants, logged_parameters_name_credentials_only_as_set_or_not) {
    updater::https_parameters parameters;
    parameters.host_domain_name = L"update.example.org";
    parameters.proxy = {proxy_mode_type::custom_proxy, L"proxy.example.org", 3128, true, L"", L"p4ss"};
    {
        test_support::log_capture log;
        updater::log_downloader_parameters(parameters);
        EXPECT_TRUE(log.contains(L"Proxy mode: custom_proxy"));
        EXPECT_TRUE(log.contains(L"Authorization required: true"));
        EXPECT_TRUE(log.contains(L"Proxy user name is not set"));
        EXPECT_TRUE(log.contains(L"Proxy password is set"));
        EXPECT_FALSE(log.contains(L"p4ss"));
    }
    parameters.proxy.proxy_mode = proxy_mode_type::direct_connection;
    test_support::log_capture log;
    updater::log_downloader_parameters(parameters);
    EXPECT_TRUE(log.contains(L"Proxy mode: direct_connection"));
    EXPECT_FALSE(log.contains(L"Proxy address: "));
}

// A loopback listener; with a full backlog it never completes another connect (the kernel drops
// the SYNs), which is how a silent proxy looks.
class listener {
public:
    explicit listener(bool silent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        if (silent) {
            // Fill the queue of one with connections nobody accepts.
            for (int i = 0; i < 2; ++i) {
                const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
                fillers_.push_back(client);
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~listener() {
        for (const int fd : fillers_) ::close(fd);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

proxy_parameters proxy_at(const std::wstring& address, std::uint16_t port) {
    return {proxy_mode_type::custom_proxy, address, port, false, L"", L""};
}

TEST(proxy_probe, connects_refuses_and_never_throws) {
    socket_publisher publisher;
    std::uint16_t closed_port = 0;
    {
        const listener open(false);
        EXPECT_TRUE(updater::is_proxy_server_reachable(proxy_at(L"127.0.0.1", open.port()), publisher));
        closed_port = open.port();
    }
    EXPECT_FALSE(updater::is_proxy_server_reachable(proxy_at(L"127.0.0.1", closed_port), publisher));
    EXPECT_FALSE(updater::is_proxy_server_reachable(proxy_at(L"no-such-host.invalid", 3128), publisher));
}

TEST(proxy_probe, a_hanging_connect_ends_when_the_publisher_aborts) {
    const listener silent(true);
    socket_publisher publisher;
    auto probe = std::async(std::launch::async, [&] {
        return updater::is_proxy_server_reachable(proxy_at(L"127.0.0.1", silent.port()), publisher);
    });
    EXPECT_EQ(probe.wait_for(300ms), std::future_status::timeout);  // really hangs
    const auto aborted_at = std::chrono::steady_clock::now();
    while (!publisher.abort() && std::chrono::steady_clock::now() - aborted_at < 25s) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(probe.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(probe.get());
    EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 25s);  // not the system's connect time-out (minutes)
    // Sticky: a later probe gives up before it connects.
    const listener open(false);
    EXPECT_FALSE(updater::is_proxy_server_reachable(proxy_at(L"127.0.0.1", open.port()), publisher));
}

}  // namespace
