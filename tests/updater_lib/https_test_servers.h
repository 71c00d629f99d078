// Real servers on 127.0.0.1 for the downloader's tests: a test PKI made with the openssl command,
// nginx serving HTTPS with one certificate per port, tinyproxy with and without Basic credentials.
// Each server runs in the foreground with its own configuration inside a temporary directory, on
// ports picked free, and is stopped by its pid when its owner ends, also when a test fails.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace updater_test {

inline void run_quietly(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline void write_text(const std::string& path, const std::string& text) { test_support::write_bytes(path, text); }

using test_support::accepts_connections;
using test_support::free_port;
using test_support::server_process;

// A test CA ("ca") and leaves in `dir`: "<name>.pem" and "<name>.key".
class test_pki {
public:
    explicit test_pki(const std::string& dir) : dir_(dir) {
        write_text(dir_ + "/ca.cnf", "[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = " + dir_ +
                                         "/index.txt\nnew_certs_dir = " + dir_ + "\nserial = " + dir_ +
                                         "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                         "[any]\ncommonName = supplied\n");
        write_text(dir_ + "/index.txt", "");
        write_text(dir_ + "/serial", "1000\n");
        make_ca("ca", "ulvo test CA");
        make_ca("other_ca", "another test CA");
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A leaf signed by `ca` for `subject_alt_name`, valid from `start` to `end` (YYYYMMDDHHMMSSZ;
    // empty: from now for 30 days).
    void issue(const std::string& name, const std::string& subject_alt_name, const std::string& ca = "ca",
               const std::string& start = "", const std::string& end = "") const {
        request(name, "ulvo test server");
        write_text(path(name + ".ext"), "subjectAltName = " + subject_alt_name + "\n");
        const std::string dates = start.empty() ? std::string(" -days 30") : " -startdate " + start + " -enddate " + end;
        run_quietly("openssl ca -batch -notext -config '" + path("ca.cnf") + "' -cert '" + path(ca + ".pem") +
                    "' -keyfile '" + path(ca + ".key") + "' -extfile '" + path(name + ".ext") + "' -in '" +
                    path(name + ".csr") + "' -out '" + path(name + ".pem") + "'" + dates);
    }

    // A self-signed certificate with this common name and an IP SAN of 127.0.0.1.
    void self_signed(const std::string& name, const std::string& common_name) const {
        run_quietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '/CN=" +
                    common_name + "' -addext subjectAltName=IP:127.0.0.1 -keyout '" + path(name + ".key") +
                    "' -out '" + path(name + ".pem") + "'");
    }

private:
    void request(const std::string& name, const std::string& common_name) const {
        run_quietly("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
                    common_name + "' -keyout '" + path(name + ".key") + "' -out '" + path(name + ".csr") + "'");
    }
    void make_ca(const std::string& name, const std::string& common_name) const {
        run_quietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '/CN=" +
                    common_name + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout '" +
                    path(name + ".key") + "' -out '" + path(name + ".pem") + "'");
    }

    std::string dir_;
};

// Takes connections (the kernel completes them from the backlog) and never says a word.
class mute_listener {
public:
    mute_listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("no listening socket");
        }
        port_ = ntohs(address.sin_port);
    }
    ~mute_listener() { ::close(fd_); }
    mute_listener(const mute_listener&) = delete;
    mute_listener& operator=(const mute_listener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The certificates of the downloader's tests, made once in `dir` (created if missing) and shared
// by every test process of the run: the first process makes them under a lock, the others wait
// and reuse them. Made again once they are a week old, since the good ones last 30 days.
inline void make_shared_test_pki(const std::string& dir) {
    ::mkdir(dir.c_str(), 0755);
    const int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir);
    struct stat done {};
    const bool fresh = ::stat((dir + "/done").c_str(), &done) == 0 && ::time(nullptr) - done.st_mtime < 7 * 24 * 3600;
    if (!fresh) {
        ::unlink((dir + "/done").c_str());
        const test_pki pki(dir);
        pki.issue("good", "IP:127.0.0.1");
        pki.issue("other_name", "DNS:update.example.org");
        pki.issue("other_address", "IP:127.0.0.2");
        pki.issue("expired", "IP:127.0.0.1", "ca", "20200101000000Z", "20210101000000Z");
        pki.issue("not_yet_valid", "IP:127.0.0.1", "ca", "20990101000000Z", "21000101000000Z");
        pki.issue("unknown_ca", "IP:127.0.0.1", "other_ca");
        pki.self_signed("self_signed", "QELT");
        write_text(dir + "/done", "");
    }
    ::close(lock);  // releases the lock
}

// nginx with one HTTPS server per certificate, all serving `dir`/www ("/" answers 200 with
// "index.html"), and one more whose "/" answers 302.
class nginx_server {
public:
    struct site {
        std::string certificate;  // name in the PKI
        std::uint16_t port = 0;
    };

    nginx_server(const test_support::temp_dir& dir, const std::string& pki, const std::vector<std::string>& certificates) {
        ::mkdir((dir / "www").c_str(), 0755);
        ::mkdir((dir / "nginx_tmp").c_str(), 0755);
        write_text(dir / "www/index.html", "ulvo test server\n");
        process_ = test_support::start_on_free_ports([&] { return start(dir, pki, certificates); });
    }

    std::uint16_t port_of(const std::string& certificate) const {
        for (const auto& s : sites_) {
            if (s.certificate == certificate) return s.port;
        }
        throw std::runtime_error("no site for " + certificate);
    }
    std::uint16_t redirect_port() const { return redirect_port_; }

private:
    std::unique_ptr<server_process> start(const test_support::temp_dir& dir, const std::string& pki,
                                          const std::vector<std::string>& certificates) {
        sites_.clear();
        std::string servers;
        for (const auto& certificate : certificates) {
            sites_.push_back({certificate, free_port()});
            servers += server_block(sites_.back(), pki, dir, "");
        }
        redirect_port_ = free_port();
        servers += server_block({"good", redirect_port_}, pki, dir, "location = / { return 302 /elsewhere; }\n");
        const std::string temp = dir / "nginx_tmp";
        write_text(dir / "nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (dir / "nginx.pid") +
                       ";\nerror_log " + (dir / "nginx_error.log") + ";\nevents { worker_connections 64; }\n"
                       "http {\naccess_log " + (dir / "nginx_access.log") + ";\nclient_body_temp_path " + temp +
                       "/body;\nproxy_temp_path " + temp + "/proxy;\nfastcgi_temp_path " + temp + "/fastcgi;\n"
                       "uwsgi_temp_path " + temp + "/uwsgi;\nscgi_temp_path " + temp + "/scgi;\n" + servers + "}\n");
        std::vector<std::uint16_t> ports{redirect_port_};
        for (const auto& s : sites_) ports.push_back(s.port);
        return std::make_unique<server_process>(
            std::vector<std::string>{"nginx", "-p", dir.path(), "-e", dir / "nginx_error.log", "-c", dir / "nginx.conf"},
            ports);
    }

    static std::string server_block(const site& s, const std::string& pki, const test_support::temp_dir& dir,
                                    const std::string& extra) {
        return "server {\nlisten 127.0.0.1:" + std::to_string(s.port) + " ssl;\nssl_certificate " +
               pki + "/" + s.certificate + ".pem" + ";\nssl_certificate_key " + pki + "/" + s.certificate + ".key" +
               ";\nroot " + (dir / "www") + ";\n" + extra + "}\n";
    }

    std::vector<site> sites_;
    std::uint16_t redirect_port_ = 0;
    std::unique_ptr<server_process> process_;
};

// tinyproxy in the foreground; with a user name, Basic credentials are required. No ConnectPort
// line unless `extra` (lines added to the configuration) has one, so CONNECT reaches any port.
class tinyproxy_server {
public:
    tinyproxy_server(const test_support::temp_dir& dir, const std::string& name, const std::string& user = "",
                     const std::string& password = "", const std::string& extra = "") {
        process_ = test_support::start_on_free_ports([&] {
            port_ = free_port();
            std::string config = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                 (dir / (name + ".log")) + "\"\nLogLevel Info\nPidFile \"" + (dir / (name + ".pid")) +
                                 "\"\nMaxClients 16\nAllow 127.0.0.1\n";
            if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
            config += extra;
            write_text(dir / (name + ".conf"), config);
            return std::make_unique<server_process>(
                std::vector<std::string>{"tinyproxy", "-d", "-c", dir / (name + ".conf")},
                std::vector<std::uint16_t>{port_});
        });
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<server_process> process_;
};

// The scripted TLS fault server of tools/ (see its help for the plans), or with `proxy_mode` its
// CONNECT proxy ("tunnel", "407", "drop", "silent"). Its log holds one record per request.
class fault_server {
public:
    struct request {
        std::string path;
        std::string range;  // empty: no Range header
        int status = 0;
        std::uint64_t sent = 0;
    };

    fault_server(const test_support::temp_dir& dir, const std::string& pki, const std::string& root,
                 const std::vector<std::string>& plans, const std::string& name = "fault")
        : log_(dir / (name + ".log")) {
        std::vector<std::string> arguments{"--cert", pki + "/good.pem", "--key", pki + "/good.key", "--root", root};
        for (const auto& plan : plans) {
            arguments.push_back("--plan");
            arguments.push_back(plan);
        }
        start(arguments);
    }

    // A CONNECT proxy in the given mode.
    fault_server(const test_support::temp_dir& dir, const std::string& proxy_mode)
        : log_(dir / ("proxy_" + proxy_mode + ".log")) {
        start({"--proxy", "--proxy-mode", proxy_mode});
    }

    std::uint16_t port() const { return port_; }

    // The requests received so far for `path` (all paths when empty), in order; status and sent
    // stay 0 until the request has ended.
    std::vector<request> requests(const std::string& path = "") const {
        std::vector<std::pair<std::string, request>> all;  // by id
        const std::string text = test_support::read_bytes(log_);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) break;  // a line still being written
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const std::string id = raw_field(line, "id");
            if (string_field(line, "event") == "request") {
                all.push_back({id, request{string_field(line, "path"), string_field(line, "range")}});
                continue;
            }
            for (auto& [known, r] : all) {
                if (known != id) continue;
                r.status = std::atoi(raw_field(line, "status").c_str());
                r.sent = std::strtoull(raw_field(line, "sent").c_str(), nullptr, 10);
            }
        }
        std::vector<request> found;
        for (const auto& [id, r] : all) {
            if (path.empty() || r.path == path) found.push_back(r);
        }
        return found;
    }
    std::string log_text() const { return test_support::read_bytes(log_); }

private:
    void start(const std::vector<std::string>& options) {
        process_ = test_support::start_on_free_ports([&] {
            port_ = free_port();
            std::vector<std::string> arguments{ULVO_PYTHON3, ULVO_FAULT_SERVER, "--port", std::to_string(port_),
                                               "--log", log_};
            arguments.insert(arguments.end(), options.begin(), options.end());
            return std::make_unique<server_process>(arguments, std::vector<std::uint16_t>{port_});
        });
    }

    static std::string raw_field(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\": ";
        const std::size_t at = line.find(key);
        if (at == std::string::npos) return {};
        const std::size_t begin = at + key.size();
        return line.substr(begin, line.find_first_of(",}", begin) - begin);
    }
    static std::string string_field(const std::string& line, const std::string& name) {
        const std::string raw = raw_field(line, name);
        return raw.size() >= 2 && raw.front() == '"' ? raw.substr(1, raw.size() - 2) : std::string();
    }

    std::uint16_t port_ = 0;
    std::string log_;
    std::unique_ptr<server_process> process_;
};

}  // namespace updater_test
