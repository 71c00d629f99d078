// The published tree served for real: Debian's nginx with the README's server block, in its own
// configuration in the test's directory, on a free port of 127.0.0.1, and curl as the client.
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publishing_fixture.h"
#include "support/server_process.h"
#include "updates_management/index_page.h"
#include "updates_management/package_store.h"


namespace {

using namespace management::updates;

// The server block that README.md's "Publishing" section shows.
std::string readme_server_block() {
    std::ifstream file(ULVO_README);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const std::size_t section = readme.find("## Publishing");
    const std::size_t start = readme.find("```nginx\n", section);
    const std::size_t end = readme.find("```", start + 9);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
    return readme.substr(start + 9, end - start - 9);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class nginx_serving : public service_test::publishing_fixture {
protected:
    // curl's exit code; the body goes to `out`.
    static int fetch(const std::string& url, const std::string& out) {
        const pid_t pid = spawn({"curl", "-sS", "--fail", "--max-time", "20", "-o", out, url});
        return pid > 0 ? wait_for(pid) : -1;
    }
    // curl's exit code for a request with `method` (22 when the server refuses it).
    static int fetch_with_method(const std::string& method, const std::string& url) {
        const pid_t pid = spawn({"curl", "-s", "--fail", "--max-time", "20", "-X", method, "-o", "/dev/null", url});
        return pid > 0 ? wait_for(pid) : -1;
    }
};

TEST_F(nginx_serving, the_readme_server_block_serves_the_published_files_byte_identical) {
    if (::access(ULVO_NGINX, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    const std::string block = readme_server_block();
    ASSERT_NE(block.find("server {"), std::string::npos) << "README.md has no nginx server block";

    // The tree as the service publishes it; nginx's workers read it through its modes.
    ::chmod(dir.path().c_str(), 0755);
    const std::string www = dir / "www";
    ::mkdir(www.c_str(), 0755);
    index_file = www + "/index.html";
    write_settings(bases());
    test_support::write_bytes(index_path(), "<html><body>\n<div id=\"last_update_util_ref_div\">\n"
                                            "<a id=\"last_update_util_ref_a\" href=\"update/no_utils.htm\">tool</a>\n"
                                            "</div></body></html>\n");
    const auto service = start();
    const auto [packages_dir, utils_dir] = service->get_destination_directory();
    write_package(packages() + "/a.pkg", std::string(100000, 'b'));
    test_support::write_bytes(packages() + "/utils/tool.sh", "#!/bin/sh\necho tool\n");
    const std::int64_t id = details::add_update_package_info_to_the_storage(
        L"2021-07-04T10:00:00Z", L"1.0", wide(packages() + "/a.pkg"), wide(packages() + "/utils/tool.sh"), *storage,
        package_status_t::accepted);
    service->set_current_update_id(id);
    service->update_info_file(id);
    update_index_file(service->get_update_util_file_path(id));

    const std::uint16_t port = test_support::free_port();
    std::string server = block;
    replace_all(server, "listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";");
    // BasesDir first: in the installed layout it lies inside the web root.
    replace_all(server, "/var/lib/ulvo/www/update", bases());
    replace_all(server, "/var/lib/ulvo/www", www);
    const std::string nginx_dir = dir / "nginx";
    ::mkdir(nginx_dir.c_str(), 0755);
    std::string user;
    if (::geteuid() == 0) {
        // The workers drop to the unprivileged account of this system.
        const passwd* account = ::getpwuid(65534);
        const group* account_group = ::getgrgid(65534);
        ASSERT_TRUE(account != nullptr && account_group != nullptr);
        user = "user " + std::string(account->pw_name) + " " + account_group->gr_name + ";\n";
    }
    test_support::write_bytes(nginx_dir + "/nginx.conf",
                              user + "daemon off;\nworker_processes 1;\npid " + nginx_dir + "/nginx.pid;\n"
                              "error_log " + nginx_dir + "/error.log;\nevents { worker_connections 16; }\n"
                              "http {\n  access_log off;\n  client_body_temp_path " + nginx_dir + "/body;\n"
                              "  proxy_temp_path " + nginx_dir + "/proxy;\n  fastcgi_temp_path " + nginx_dir +
                              "/fastcgi;\n  uwsgi_temp_path " + nginx_dir + "/uwsgi;\n  scgi_temp_path " + nginx_dir +
                              "/scgi;\n" + server + "}\n");
    std::unique_ptr<test_support::server_process> nginx;
    try {
        nginx = std::make_unique<test_support::server_process>(
            std::vector<std::string>{ULVO_NGINX, "-p", nginx_dir, "-e", nginx_dir + "/error.log", "-c",
                                     nginx_dir + "/nginx.conf"},
            std::vector<std::uint16_t>{port});
    } catch (const std::exception& e) {
        FAIL() << e.what() << ": " << test_support::read_bytes(nginx_dir + "/error.log");
    }

    const std::string site = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string got = dir / "got";
    ASSERT_EQ(fetch(site, got), 0) << test_support::read_bytes(nginx_dir + "/error.log");
    const std::string page = test_support::read_bytes(got);
    EXPECT_EQ(page, test_support::read_bytes(index_path()));
    const std::string href_marker = "href=\"";
    const std::size_t href = page.find(href_marker, page.find("last_update_util_ref_a"));
    ASSERT_NE(href, std::string::npos);
    const std::string target = page.substr(href + href_marker.size(), page.find('"', href + href_marker.size()) -
                                                                          href - href_marker.size());
    EXPECT_EQ(target, "update/0/utils/tool.sh");

    const struct {
        std::string path;
        std::string file;
    } served[] = {{target, packages() + "/utils/tool.sh"},
                  {"update/0/info2.txt", packages() + "/info2.txt"},
                  {"update/0/info.txt", packages() + "/info.txt"},
                  {"update/0/a.pkg", packages() + "/a.pkg"}};
    for (const auto& s : served) {
        SCOPED_TRACE(s.path);
        ::unlink(got.c_str());
        ASSERT_EQ(fetch(site + s.path, got), 0);
        EXPECT_EQ(test_support::read_bytes(got), test_support::read_bytes(s.file));
    }
    // Read-only: a client cannot change what is published.
    ::unlink(got.c_str());
    EXPECT_NE(fetch_with_method("PUT", site + "update/0/a.pkg"), 0);
    EXPECT_NE(fetch_with_method("DELETE", site + "update/0/a.pkg"), 0);
    EXPECT_TRUE(test_support::exists(packages() + "/a.pkg"));
}

}  // namespace
