// The published tree served for real: Debian's nginx with the server block that README.md's
// "Publishing" section shows (its paths replaced by the test's), in a configuration directory of
// the test's own, on a free port of 127.0.0.1, stopped by its pid when the object ends; and curl
// as the client.
#pragma once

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
#include <stdexcept>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace test_support {

// Runs a program from PATH to its end: its exit status, 128 + the signal, or -1 when it cannot start.
inline int run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// curl's exit status for a GET of `url`, the body written to `out`.
inline int curl_get(const std::string& url, const std::string& out) {
    return run_program({"curl", "-sS", "--fail", "--max-time", "20", "-o", out, url});
}

// The server block of README.md's "Publishing" section; empty when there is none.
inline std::string readme_server_block(const std::string& readme_path) {
    std::ifstream file(readme_path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const std::size_t section = readme.find("## Publishing");
    const std::size_t start = readme.find("```nginx\n", section);
    const std::size_t end = readme.find("```", start + 9);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
    return readme.substr(start + 9, end - start - 9);
}

class nginx_site {
public:
    // Serves `www` as the site's root and `bases` as its update/ path with README.md's block;
    // `config_dir` (created here) holds the configuration, the pid file and the error log. Throws
    // std::runtime_error, with the error log's text, when nginx does not start.
    nginx_site(const std::string& nginx, const std::string& readme, const std::string& config_dir,
               const std::string& www, const std::string& bases)
        : nginx_site(nginx, readme_block(readme), config_dir, www, bases, {}) {}

    // The certificate and key of a site that listens with TLS.
    struct tls_files {
        std::string certificate;
        std::string key;
    };

    // The same with the server block `server` (a sample site of the installed layout): its listen
    // line and the installed paths are replaced by the test's; `tls` replaces the installed
    // certificate and key of an HTTPS block.
    nginx_site(const std::string& nginx, std::string server, const std::string& config_dir, const std::string& www,
               const std::string& bases, const tls_files& tls)
        : config_dir_(config_dir) {
        if (server.find("server {") == std::string::npos) throw std::runtime_error("no nginx server block");
        port_ = free_port();
        tls_ = server.find(" ssl;") != std::string::npos;
        replace_all(server, "listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
        replace_all(server, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
        replace_all(server, "/etc/ulvo/tls/server.pem", tls.certificate);
        replace_all(server, "/etc/ulvo/tls/server.key", tls.key);
        // BasesDir first: in the installed layout it lies inside the web root. A mark in between,
        // since the test's paths may hold the installed ones (a staged tree).
        replace_all(server, "/var/lib/ulvo/www/update", "\x01" "bases" "\x01");
        replace_all(server, "/var/lib/ulvo/www", www);
        replace_all(server, "\x01" "bases" "\x01", bases);
        ::mkdir(config_dir.c_str(), 0755);
        std::string user;
        if (::geteuid() == 0) {
            // The workers drop to the unprivileged account of this system.
            const passwd* account = ::getpwuid(65534);
            const group* account_group = ::getgrgid(65534);
            if (account == nullptr || account_group == nullptr) throw std::runtime_error("no account 65534");
            user = "user " + std::string(account->pw_name) + " " + account_group->gr_name + ";\n";
        }
        write_bytes(config_dir + "/nginx.conf",
                    user + "daemon off;\nworker_processes 1;\npid " + config_dir + "/nginx.pid;\n"
                    "error_log " + config_dir + "/error.log;\nevents { worker_connections 16; }\n"
                    "http {\n  access_log off;\n  client_body_temp_path " + config_dir + "/body;\n"
                    "  proxy_temp_path " + config_dir + "/proxy;\n  fastcgi_temp_path " + config_dir +
                    "/fastcgi;\n  uwsgi_temp_path " + config_dir + "/uwsgi;\n  scgi_temp_path " + config_dir +
                    "/scgi;\n" + server + "}\n");
        try {
            server_ = std::make_unique<server_process>(
                std::vector<std::string>{nginx, "-p", config_dir, "-e", config_dir + "/error.log", "-c",
                                         config_dir + "/nginx.conf"},
                std::vector<std::uint16_t>{port_});
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + ": " + error_log());
        }
    }

    // "http://127.0.0.1:<port>/", or "https://..." for a site with TLS.
    std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + "/"; }
    std::string error_log() const { return read_bytes(config_dir_ + "/error.log"); }

private:
    static std::string readme_block(const std::string& readme) {
        std::string server = readme_server_block(readme);
        if (server.find("server {") == std::string::npos) throw std::runtime_error("README.md has no nginx server block");
        return server;
    }

    static void replace_all(std::string& text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }

    std::string config_dir_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
    std::unique_ptr<server_process> server_;
};

}  // namespace test_support
