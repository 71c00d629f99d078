// The installed layout, staged into a temporary directory by scripts/install, and the unit.
// As root the accounts are the fixture's (so the install reuses them) and owners, groups and the
// log directory's access list are checked too.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "certificate_sdk_wrapper/publisher_checks.h"
#include "common/handle_holder.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "install/install_script.h"
#include "support/nginx_site.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace {

struct expected_entry {
    const char* path;
    bool directory;
    mode_t mode;
    const char* group;  // "admin", "web" or "root"; checked as root
};

std::string group_name(gid_t gid) {
    const group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// The standard output of a shell command, or "" when it failed.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        if (::pclose(pipe) != 0) return "";
    }
    return out;
}

class install_layout : public ::testing::Test {
protected:
    void SetUp() override {
        // The service's and the worker's key.
        product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        if (::geteuid() == 0) {
            const auto account = test_support::test_account();
            ASSERT_TRUE(account) << "run as root, the install needs the fixture's account";
            worker_ = account->name;
            // A group the worker is not in: an install whose worker account is one of the
            // administrators is refused, as the service's start refuses it.
            admin_group_ = "staff";
        }
        const install_test::script_result result = install_test::install(root_, worker_, admin_group_, scratch_);
        ASSERT_EQ(result.status, 0) << result.output;
        installed_output_ = result.output;
    }

    std::string at(const std::string& path) const { return root_ + path; }

    // A self-signed server certificate for 127.0.0.1 in scratch_ (server.pem, server.key).
    void make_certificate() const {
        ASSERT_EQ(test_support::run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                             scratch_ / "server.key", "-out", scratch_ / "server.pem"}),
                  0);
    }

    uid_t worker_uid() const {
        const passwd* entry = ::getpwnam(worker_.c_str());
        return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
    }

    test_support::temp_dir scratch_;
    std::string root_ = scratch_ / "root";
    std::string worker_ = "nobody";
    std::string admin_group_ = "staff";
    std::string installed_output_;
};

TEST_F(install_layout, places_every_file_with_its_mode_owner_and_setting) {
    const bool root = ::geteuid() == 0;
    const expected_entry entries[] = {
        {"/usr/bin/ulvo", false, 0755, "root"},
        {"/usr/sbin/ulvo-registry-set", false, 0755, "root"},
        {"/usr/lib/ulvo", true, 0755, "root"},
        {"/usr/lib/ulvo/fetchwright", false, 0755, "root"},
        {"/usr/lib/ulvo/fetchwright.sig", false, 0644, "root"},
        {"/usr/lib/ulvo/codesign-ca.pem", false, 0644, "root"},
        {"/usr/lib/ulvo/codesign.pem", false, 0644, "root"},
        {"/usr/lib/ulvo/ulvo_messages.xml", false, 0644, "root"},
        {"/usr/lib/systemd/system/ulvo.service", false, 0644, "root"},
        {"/usr/lib/tmpfiles.d/ulvo.conf", false, 0644, "root"},
        {"/usr/share/doc/ulvo/examples/nginx-site.conf", false, 0644, "root"},
        {"/usr/share/doc/ulvo/examples/nginx-site-https.conf", false, 0644, "root"},
        {"/etc/ulvo", true, 0755, "root"},
        {"/etc/ulvo/registry.reg", false, 0644, "root"},
        {"/var/lib/ulvo/config", true, 0755, "root"},
        {"/var/lib/ulvo/config/ulvo.xml", false, 0644, "root"},
        {"/var/lib/ulvo/config/fetchwright.xml", false, 0644, "root"},
        {"/var/lib/ulvo/www", true, 0755, "web"},
        {"/var/lib/ulvo/www/update", true, 0755, "web"},
        {"/var/lib/ulvo/www/index.html", false, 0644, "web"},
        {"/var/lib/ulvo/www/update/no_utils.htm", false, 0644, "web"},
        // setgid: what the service writes there belongs to the admin group.
        {"/var/log/ulvo", true, 02750u, "admin"},
        {"/var/log/ulvo/fetchwright", true, 02750u, "admin"},
    };
    for (const expected_entry& e : entries) {
        SCOPED_TRACE(e.path);
        struct stat st {};
        ASSERT_EQ(::lstat(at(e.path).c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), e.directory);
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        if (!root) continue;
        // The worker's own log directory is the only thing the worker account owns.
        EXPECT_EQ(st.st_uid, std::string(e.path) == "/var/log/ulvo/fetchwright" ? worker_uid() : 0u);
        const std::string group = std::string(e.group) == "admin" ? admin_group_
                                  : std::string(e.group) == "web" ? "www-data"
                                                                  : "root";
        EXPECT_EQ(group_name(st.st_gid), group);
    }
    // Nothing but the registry in /etc: settings files, database and staging live in ConfigsDir.
    for (const auto& entry : std::filesystem::directory_iterator(at("/etc/ulvo"))) {
        EXPECT_TRUE(entry.path().filename() == "registry.reg" || entry.path().filename() == "registry.reg.lock")
            << entry.path();
    }
    if (root) {
        // The worker's passage through LogsDir to its own directory, and nothing more.
        const std::string acl = command_output("getfacl -cp " + at("/var/log/ulvo"));
        EXPECT_EQ(acl, "user::rwx\nuser:" + worker_ + ":--x\ngroup::r-x\nmask::r-x\nother::---\n\n");
        EXPECT_NE(installed_output_.find("Account " + worker_ + ": reused"), std::string::npos) << installed_output_;
        EXPECT_NE(installed_output_.find("Group " + admin_group_ + ": reused"), std::string::npos) << installed_output_;
    }

    // The values the programs read.
    {
        test_support::scoped_environment environment;
        environment.set("ULVO_REGISTRY", at("/etc/ulvo/registry.reg"));
        namespace settings = product_registry_settings;
        EXPECT_EQ(settings::get_install_path(), L"/usr/lib/ulvo");
        EXPECT_EQ(settings::get_localization_dll_path(), L"/usr/lib/ulvo/ulvo_messages.xml");
        EXPECT_EQ(settings::get_configs_dir(), L"/var/lib/ulvo/config");
        EXPECT_EQ(settings::get_logs_dir(), L"/var/log/ulvo");
        EXPECT_EQ(settings::get_bases_dir(), L"/var/lib/ulvo/www/update");
        EXPECT_EQ(settings::get_ulvo_index_file_path(), L"/var/lib/ulvo/www/index.html");
        EXPECT_EQ(settings::get_runtime_dir(), L"/run/ulvo");
        EXPECT_EQ(settings::get_worker_account(), string_conversion::utf8_to_wide(worker_));
        EXPECT_EQ(settings::get_admin_group(), string_conversion::utf8_to_wide(admin_group_));
        EXPECT_EQ(settings::get_publisher_ca_file(), L"/usr/lib/ulvo/codesign-ca.pem");
        EXPECT_EQ(settings::get_publisher_certificate_file(), L"/usr/lib/ulvo/codesign.pem");
    }
    // The product language: the worker's language set-up finds it and has nothing to warn about.
    EXPECT_NE(test_support::read_bytes(at("/etc/ulvo/registry.reg"))
                  .find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern]\n\"ProductLocale\"=\"en-US\""),
              std::string::npos);

    // The sample site is README's server block (which another test serves files with), and valid
    // for nginx (checked on a socket of the test's, as nginx -t binds).
    std::string site = test_support::read_bytes(at("/usr/share/doc/ulvo/examples/nginx-site.conf"));
    const std::string readme = test_support::read_bytes(std::string(ULVO_SOURCE_DIR) + "/README.md");
    const std::size_t block = readme.find("```nginx\n");
    ASSERT_NE(block, std::string::npos);
    EXPECT_NE(site.find(readme.substr(block + 9, readme.find("```", block + 9) - block - 9)), std::string::npos);
    if (!command_output("command -v nginx").empty()) {
        const std::string https_site = test_support::read_bytes(at("/usr/share/doc/ulvo/examples/nginx-site-https.conf"));
        make_certificate();
        for (std::string checked : {site, https_site}) {
            checked = std::regex_replace(checked, std::regex("listen 80;"), "listen unix:" + (scratch_ / "site.sock") + ";");
            checked = std::regex_replace(checked, std::regex("listen 443 ssl;"),
                                         "listen unix:" + (scratch_ / "site.sock") + " ssl;");
            checked = std::regex_replace(checked, std::regex("/etc/ulvo/tls/server\\.pem"), scratch_ / "server.pem");
            checked = std::regex_replace(checked, std::regex("/etc/ulvo/tls/server\\.key"), scratch_ / "server.key");
            test_support::write_bytes(scratch_ / "nginx.conf", "pid " + (scratch_ / "nginx.pid") +
                                                                   ";\nerror_log stderr;\nevents {}\nhttp {\naccess_log off;\n" +
                                                                   checked + "}\n");
            EXPECT_NE(command_output("nginx -t -q -e stderr -p " + scratch_.path() + " -c " + (scratch_ / "nginx.conf") +
                                     " && echo valid"),
                      "")
                << checked;
        }
    }

    // The same checks the service makes, with the publisher settings naming the staged files.
    test_support::write_bytes(scratch_ / "check.reg",
                              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n"
                              "\"PublisherCaFile\"=\"" + at("/usr/lib/ulvo/codesign-ca.pem") + "\"\n"
                              "\"PublisherCertificateFile\"=\"" + at("/usr/lib/ulvo/codesign.pem") + "\"\n");
    test_support::scoped_environment check_environment;
    check_environment.set("ULVO_REGISTRY", scratch_ / "check.reg");
    const std::string worker = at("/usr/lib/ulvo/fetchwright");
    const handle_holder file(::open(worker.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.is_valid());
    EXPECT_NO_THROW(certificate::check_program_file(file, string_conversion::utf8_to_wide(worker)));
}

// Who may do what in the log directory: the worker account changes no name there (it writes in
// its own subdirectory), members of the admin group read the service's and the worker's logs, and
// any other user reads none. The service's files are made as it makes them: by root, mode 0640.
TEST_F(install_layout, only_the_admin_group_reads_the_logs_and_the_worker_writes_only_its_own) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the fixture's account";
    const std::string logs = at("/var/log/ulvo");
    for (const char* name : {"ulvo.log", "ulvo_2026-12-13.zip"}) {
        const int fd = ::open((logs + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, "root's", 6), 6);
        ::close(fd);
    }
    const int logs_fd = ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int worker_fd = ::open((logs + "/fetchwright").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(logs_fd, 0);
    ASSERT_GE(worker_fd, 0);

    // The worker account, which is none of the administrators: it reads none of the service's logs.
    const int as_worker = test_support::run_in_child([&] {
        if (!test_support::become(*account)) return 99;
        int failures = 0;
        const int made = ::openat(logs_fd, "planted.log", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (made >= 0 || errno != EACCES) failures |= 1;
        if (::unlinkat(logs_fd, "ulvo.log", 0) == 0 || errno != EACCES) failures |= 2;
        if (::renameat(logs_fd, "ulvo.log", logs_fd, "moved.log") == 0 || errno != EACCES) failures |= 4;
        if (::mkfifoat(logs_fd, "info_file.ulvo.log", 0666) == 0 || errno != EACCES) failures |= 8;
        const int own = ::openat(worker_fd, "fetchwright.log", O_WRONLY | O_CREAT | O_EXCL, 0640);
        if (own < 0) failures |= 16;
        ::close(own);
        for (const char* name : {"ulvo.log", "ulvo_2026-12-13.zip"}) {
            if (::openat(logs_fd, name, O_RDONLY) >= 0 || errno != EACCES) failures |= 32;
        }
        return failures;
    });
    EXPECT_EQ(as_worker, 0);
    struct stat st {};
    ASSERT_EQ(::stat((logs + "/fetchwright/fetchwright.log").c_str(), &st), 0);
    EXPECT_EQ(group_name(st.st_gid), admin_group_);
    ASSERT_EQ(::stat((logs + "/ulvo.log").c_str(), &st), 0);
    EXPECT_EQ(group_name(st.st_gid), admin_group_);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Anybody else reads nothing: not the directory, not a file.
    const int as_other = test_support::run_unprivileged([&] {
        int failures = 0;
        if (::openat(logs_fd, ".", O_RDONLY | O_DIRECTORY) >= 0) failures |= 1;
        for (const char* name : {"ulvo.log", "ulvo_2026-12-13.zip"}) {
            if (::openat(logs_fd, name, O_RDONLY) >= 0 || errno != EACCES) failures |= 2;
        }
        if (::openat(worker_fd, "fetchwright.log", O_RDONLY) >= 0 || errno != EACCES) failures |= 4;
        return failures;
    });
    EXPECT_EQ(as_other, 0);
    ::close(logs_fd);
    ::close(worker_fd);
}

TEST_F(install_layout, uninstall_keeps_the_data_and_a_reinstall_keeps_the_settings) {
    test_support::write_bytes(at("/var/lib/ulvo/config/ulvo.xml"), "<log_settings/>");
    test_support::write_bytes(at("/var/lib/ulvo/www/update/kept.txt"), "a published file");
    test_support::write_bytes(at("/var/lib/ulvo/www/index.html"), "<p>the administrator's page</p>");
    const install_test::script_result removed =
        install_test::run_script("uninstall", {}, {{"DESTDIR", root_}}, scratch_);
    ASSERT_EQ(removed.status, 0) << removed.output;
    for (const char* gone : {"/usr/bin/ulvo", "/usr/lib/ulvo", "/usr/lib/systemd/system/ulvo.service",
                             "/usr/lib/tmpfiles.d/ulvo.conf",
                             "/usr/share/doc/ulvo", "/usr/share/ulvo"}) {
        EXPECT_FALSE(std::filesystem::exists(at(gone))) << gone;
    }
    for (const char* kept : {"/etc/ulvo/registry.reg", "/var/lib/ulvo/config/fetchwright.xml",
                             "/var/lib/ulvo/www/update/kept.txt", "/var/log/ulvo"}) {
        EXPECT_TRUE(std::filesystem::exists(at(kept))) << kept;
    }

    // An administrator's value and settings file survive a reinstall; the layout's values are
    // written again.
    const std::string registry_file = at("/etc/ulvo/registry.reg");
    ASSERT_NE(command_output(std::string(ULVO_BINARY_DIR) + "/tools/ulvo-registry-set --file " + registry_file +
                             " server AuditLevel=dword:4 InstallDir=sz:/elsewhere && echo written"),
              "");
    const install_test::script_result again = install_test::install(root_, worker_, admin_group_, scratch_);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(test_support::read_bytes(at("/var/lib/ulvo/config/ulvo.xml")), "<log_settings/>");
    EXPECT_EQ(test_support::read_bytes(at("/var/lib/ulvo/www/index.html")), "<p>the administrator's page</p>");
    test_support::scoped_environment environment;
    environment.set("ULVO_REGISTRY", registry_file);
    EXPECT_EQ(product_registry_settings::get_audit_level(), 4u);
    EXPECT_EQ(product_registry_settings::get_install_path(), L"/usr/lib/ulvo");
}

// An administrator moved the data, named other accounts and signed the worker by hand: a reinstall
// keeps each of those values, says so, and makes and owns the missing directories they name; a
// value that went missing gets its default. The first install said nothing of the kind.
TEST_F(install_layout, a_reinstall_keeps_the_layout_accounts_and_publisher_files_the_registry_names) {
    EXPECT_EQ(installed_output_.find(" kept: "), std::string::npos) << installed_output_;
    const std::string registry_file = at("/etc/ulvo/registry.reg");
    const std::pair<const char*, const char*> changed[] = {
        {"ConfigsDir", "/srv/ulvo/config"},
        {"BasesDir", "/srv/ulvo/www/update"},
        {"IndexPath", "/srv/ulvo/www/start.html"},
        {"RuntimeDir", "/run/ulvo-mirror"},
        {"WorkerAccount", "daemon"},
        {"AdminGroup", "adm"},
        {"WebGroup", "nogroup"},
        {"PublisherCaFile", "/etc/ulvo/publisher/ca.pem"},
        {"PublisherCertificateFile", "/etc/ulvo/publisher/signer.pem"},
    };
    std::string command = std::string(ULVO_BINARY_DIR) + "/tools/ulvo-registry-set --file " + registry_file + " server";
    for (const auto& [name, value] : changed) command += std::string(" ") + name + "=sz:" + value;
    ASSERT_EQ(command_output(command + " && echo written"), "written\n");
    // A value an administrator removed by hand.
    const std::string text = test_support::read_bytes(registry_file);
    const std::string without_logs = std::regex_replace(text, std::regex("\"LogsDir\"=[^\n]*\n"), "");
    ASSERT_NE(without_logs, text);
    test_support::write_bytes(registry_file, without_logs);

    const install_test::script_result again = install_test::install(root_, worker_, admin_group_, scratch_);
    ASSERT_EQ(again.status, 0) << again.output;
    for (const auto& [name, value] : changed) {
        EXPECT_NE(again.output.find(std::string(name) + " kept: " + value + " ("), std::string::npos)
            << name << "\n" << again.output;
    }
    EXPECT_EQ(again.output.find("LogsDir kept"), std::string::npos) << again.output;
    {
        test_support::scoped_environment environment;
        environment.set("ULVO_REGISTRY", registry_file);
        namespace settings = product_registry_settings;
        EXPECT_EQ(settings::get_configs_dir(), L"/srv/ulvo/config");
        EXPECT_EQ(settings::get_bases_dir(), L"/srv/ulvo/www/update");
        EXPECT_EQ(settings::get_ulvo_index_file_path(), L"/srv/ulvo/www/start.html");
        EXPECT_EQ(settings::get_runtime_dir(), L"/run/ulvo-mirror");
        EXPECT_EQ(settings::get_worker_account(), L"daemon");
        EXPECT_EQ(settings::get_admin_group(), L"adm");
        EXPECT_EQ(settings::get_web_group(), L"nogroup");
        EXPECT_EQ(settings::get_publisher_ca_file(), L"/etc/ulvo/publisher/ca.pem");
        EXPECT_EQ(settings::get_publisher_certificate_file(), L"/etc/ulvo/publisher/signer.pem");
        EXPECT_EQ(settings::get_logs_dir(), L"/var/log/ulvo");
    }
    // The directories the registry names, with what the service and the web server find there.
    for (const char* made : {"/srv/ulvo/config/ulvo.xml", "/srv/ulvo/config/fetchwright.xml",
                             "/srv/ulvo/www/start.html", "/srv/ulvo/www/update/no_utils.htm"}) {
        EXPECT_TRUE(std::filesystem::exists(at(made))) << made;
    }
    if (::geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::stat(at("/srv/ulvo/www/update").c_str(), &st), 0);
        EXPECT_EQ(group_name(st.st_gid), "nogroup");
        // The log directories existed: kept as they were, with the new worker's passage added, and
        // its own directory, still the former worker's, named.
        ASSERT_EQ(::stat(at("/var/log/ulvo/fetchwright").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, worker_uid());
        EXPECT_EQ(group_name(st.st_gid), admin_group_);
        EXPECT_EQ(command_output("getfacl -cp " + at("/var/log/ulvo")),
                  "user::rwx\nuser:daemon:--x\nuser:" + worker_ + ":--x\ngroup::r-x\nmask::r-x\nother::---\n\n");
        EXPECT_NE(again.output.find("LogsDir /var/log/ulvo: the access-list entry user:daemon:--x added"),
                  std::string::npos)
            << again.output;
        EXPECT_NE(again.output.find("/var/log/ulvo/fetchwright belongs to " + worker_ +
                                    ", not to the worker account daemon"),
                  std::string::npos)
            << again.output;
        EXPECT_NE(again.output.find("Account daemon: reused"), std::string::npos) << again.output;
    }

    // A certificate given to the install is the one the worker is signed with now: both publisher
    // files name its copies again.
    const std::string ca = scratch_ / "ca.pem", signer = scratch_ / "signer.pem";
    ASSERT_NE(command_output("cd " + scratch_.path() +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                             " -subj /CN=ca -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE"
                             " -addext keyUsage=critical,keyCertSign 2>/dev/null"
                             " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=signer"
                             " -keyout signer.key -out signer.csr 2>/dev/null"
                             " && printf 'extendedKeyUsage=codeSigning\\nkeyUsage=critical,digitalSignature\\n' > ext"
                             " && openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2"
                             " -extfile ext -out signer.pem 2>/dev/null && echo made"),
              "");
    const install_test::script_result signed_with_certificate = install_test::run_script(
        "install", {"--build-dir", ULVO_BINARY_DIR, "--certificate", signer, "--key", scratch_ / "signer.key", "--ca", ca},
        {{"DESTDIR", root_}, {"ULVO_WORKER_ACCOUNT", worker_}, {"ULVO_ADMIN_GROUP", admin_group_}}, scratch_);
    ASSERT_EQ(signed_with_certificate.status, 0) << signed_with_certificate.output;
    EXPECT_NE(signed_with_certificate.output.find(
                  "PublisherCertificateFile: /etc/ulvo/publisher/signer.pem replaced by /usr/lib/ulvo/codesign.pem"),
              std::string::npos)
        << signed_with_certificate.output;
    test_support::scoped_environment environment;
    environment.set("ULVO_REGISTRY", registry_file);
    EXPECT_EQ(product_registry_settings::get_publisher_ca_file(), L"/usr/lib/ulvo/codesign-ca.pem");
    EXPECT_EQ(product_registry_settings::get_publisher_certificate_file(), L"/usr/lib/ulvo/codesign.pem");
    EXPECT_EQ(product_registry_settings::get_bases_dir(), L"/srv/ulvo/www/update");
    EXPECT_EQ(test_support::read_bytes(at("/usr/lib/ulvo/codesign.pem")), test_support::read_bytes(signer));

    // The removal names the moved directories it keeps, read as the programs read them: those the
    // reinstall made as the administrator's to remove, RuntimeDir (the service's) with what in it
    // is ulvo's.
    const install_test::script_result removed = install_test::run_script("uninstall", {}, {{"DESTDIR", root_}}, scratch_);
    ASSERT_EQ(removed.status, 0) << removed.output;
    for (const char* moved : {"ConfigsDir /srv/ulvo/config", "BasesDir /srv/ulvo/www/update",
                              "IndexPath's directory /srv/ulvo/www"}) {
        EXPECT_NE(removed.output.find(std::string("Kept the directory the registry names as ") + moved +
                                      ", which the installation made: remove it too"),
                  std::string::npos)
            << moved << "\n" << removed.output;
    }
    EXPECT_NE(removed.output.find("as RuntimeDir /run/ulvo-mirror, which the installation did not make: remove only "
                                  "what in it is ulvo's (the service's sockets"),
              std::string::npos)
        << removed.output;
    EXPECT_EQ(removed.output.find("LogsDir"), std::string::npos) << removed.output;
}

// A layout moved into directories that were there before the installation (a site's root, the
// system's log directory) and into ones it made: the removal names only those it made for removal,
// and of the others what in them is ulvo's. A note of made directories that another account may
// have written is not taken.
TEST_F(install_layout, uninstall_names_for_removal_only_the_directories_the_installation_made) {
    ASSERT_EQ(command_output("mkdir -p " + at("/var/www/html") + " && echo '<p>the site</p>' >" +
                             at("/var/www/html/index.nginx-debian.html") + " && " + ULVO_BINARY_DIR +
                             "/tools/ulvo-registry-set --file " + at("/etc/ulvo/registry.reg") +
                             " server IndexPath=sz:/var/www/html/index.html BasesDir=sz:/var/www/html/update"
                             " LogsDir=sz:/var/log ConfigsDir=sz:/srv/ulvo/config && echo moved"),
              "moved\n");
    const install_test::script_result moved = install_test::install(root_, worker_, admin_group_, scratch_);
    ASSERT_EQ(moved.status, 0) << moved.output;
    EXPECT_EQ(test_support::read_bytes(at("/etc/ulvo/made-directories")), "/srv/ulvo/config\n/var/www/html/update\n");

    const std::map<std::string, std::string> expected = {
        {"ConfigsDir /srv/ulvo/config", "which the installation made: remove it too"},
        {"BasesDir /var/www/html/update", "which the installation made: remove it too"},
        {"IndexPath's directory /var/www/html",
         "which the installation did not make: remove only what in it is ulvo's (the index page index.html), "
         "never the directory itself"},
        {"LogsDir /var/log",
         "a directory of the system's: remove only what in it is ulvo's (the folder fetchwright, "
         "info_file.ulvo.log, the service's logs, dumps and archives, whose names begin with ulvo, and its core "
         "files, <YYYY-mm-dd_HH-MM-SS>_<pid>*.dmp), never the directory itself"},
    };
    const install_test::script_result removed = install_test::run_script("uninstall", {}, {{"DESTDIR", root_}}, scratch_);
    ASSERT_EQ(removed.status, 0) << removed.output;
    std::map<std::string, std::string> named;
    const std::regex kept_line("Kept the directory the registry names as ([^,\n]*), ([^\n]*)");
    for (auto it = std::sregex_iterator(removed.output.begin(), removed.output.end(), kept_line);
         it != std::sregex_iterator(); ++it) {
        named[(*it)[1].str()] = (*it)[2].str();
    }
    EXPECT_EQ(named, expected) << removed.output;
    EXPECT_TRUE(std::filesystem::exists(at("/var/www/html/index.nginx-debian.html")));

    // The same note, once another account may write it, names nothing for removal.
    const install_test::script_result again = install_test::install(root_, worker_, admin_group_, scratch_);
    ASSERT_EQ(again.status, 0) << again.output;
    ASSERT_EQ(::chmod(at("/etc/ulvo/made-directories").c_str(), 0666), 0);
    const install_test::script_result untrusted = install_test::run_script("uninstall", {}, {{"DESTDIR", root_}}, scratch_);
    ASSERT_EQ(untrusted.status, 0) << untrusted.output;
    EXPECT_EQ(untrusted.output.find("remove it too"), std::string::npos) << untrusted.output;
    EXPECT_NE(untrusted.output.find("BasesDir /var/www/html/update, which the installation did not make"),
              std::string::npos)
        << untrusted.output;
}

// The directories the removal names, each with what it says of it.
std::map<std::string, std::string> kept_directories(const std::string& output) {
    std::map<std::string, std::string> named;
    const std::regex kept_line("Kept the directory the registry names as ([^,\n]*), ([^\n]*)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), kept_line); it != std::sregex_iterator(); ++it) {
        named[(*it)[1].str()] = (*it)[2].str();
    }
    return named;
}

// A directory the installation made may hold, in time, what is not ulvo's: a web server's page in a
// site root made before the server was installed, or a site root that a staged install made and
// that the machine it is laid over had already. The removal names it for removal only while it
// holds nothing but ulvo's; otherwise only what in it is ulvo's.
TEST_F(install_layout, uninstall_names_a_made_directory_for_removal_only_while_it_holds_nothing_but_ulvos) {
    const std::string tool = std::string(ULVO_BINARY_DIR) + "/tools/ulvo-registry-set --file ";
    const std::string site_root =
        " server IndexPath=sz:/var/www/html/index.html BasesDir=sz:/var/www/html/update && echo moved";
    const std::map<std::string, std::string> expected = {
        {"BasesDir /var/www/html/update", "which the installation made: remove it too"},
        {"IndexPath's directory /var/www/html",
         "which the installation noted as made, and which holds more than what is ulvo's: remove only what in it "
         "is ulvo's (the index page index.html), never the directory itself"},
    };
    const std::string page = "/var/www/html/index.nginx-debian.html";

    ASSERT_EQ(command_output(tool + at("/etc/ulvo/registry.reg") + site_root), "moved\n");
    const install_test::script_result moved = install_test::install(root_, worker_, admin_group_, scratch_);
    ASSERT_EQ(moved.status, 0) << moved.output;
    test_support::write_bytes(at(page), "<p>the web server's page</p>\n");
    const install_test::script_result joined = install_test::run_script("uninstall", {}, {{"DESTDIR", root_}}, scratch_);
    ASSERT_EQ(joined.status, 0) << joined.output;
    EXPECT_EQ(kept_directories(joined.output), expected) << joined.output;

    const std::string stage = scratch_ / "stage", machine = scratch_ / "machine";
    ASSERT_EQ(command_output("mkdir -p " + stage + "/etc/ulvo " + machine + "/var/www/html && " + tool + stage +
                             "/etc/ulvo/registry.reg --create" + site_root),
              "moved\n");
    const install_test::script_result staged = install_test::install(stage, worker_, admin_group_, scratch_);
    ASSERT_EQ(staged.status, 0) << staged.output;
    test_support::write_bytes(machine + page, "<p>the web server's page</p>\n");
    ASSERT_EQ(command_output("cp -a " + stage + "/. " + machine + " && echo laid"), "laid\n");
    const install_test::script_result laid = install_test::run_script("uninstall", {}, {{"DESTDIR", machine}}, scratch_);
    ASSERT_EQ(laid.status, 0) << laid.output;
    EXPECT_EQ(kept_directories(laid.output), expected) << laid.output;
}

// A removal run as root over a stage that another account could change would run that account's
// program and follow its links: it refuses the stage before it runs or removes anything, as the
// install refuses it. An install into a missing stage where other accounts may make names says
// that DESTDIR is what to name anew.
TEST_F(install_layout, a_stage_another_account_could_change_is_refused_before_anything_runs_or_is_removed) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the fixture's account";
    const std::string plain = account->name;
    const std::string sticky = scratch_ / "sticky";
    ASSERT_EQ(command_output("mkdir -m 1777 " + sticky + " && chmod 1777 " + sticky + " && echo made"), "made\n");
    const install_test::script_result below_sticky =
        install_test::install(sticky + "/stage", worker_, admin_group_, scratch_);
    EXPECT_EQ(below_sticky.status, 1);
    EXPECT_NE(below_sticky.output.find("DESTDIR (" + sticky + "/stage) is not taken as the stage"), std::string::npos)
        << below_sticky.output;
    EXPECT_FALSE(std::filesystem::exists(sticky + "/stage"));

    const std::string root = scratch_ / "case", decoy = scratch_ / "decoy", ran = scratch_ / "ran";
    const struct {
        const char* name;
        std::string prepare;  // shell lines run in the stage
        std::string said;
    } cases[] = {
        {"a plain account's stage", "chown -R " + plain + " .", root + " belongs to " + plain},
        {"a plain account's link in root's stage",
         "rm -rf usr/lib && ln -s " + decoy + " usr/lib && chown -h " + plain + " usr/lib",
         root + "/usr/lib is a symbolic link (to " + decoy + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        std::filesystem::remove_all(decoy);
        // The stage's registry tool, run as root, would leave a file behind.
        ASSERT_EQ(command_output("mkdir -p " + decoy + "/ulvo && cp -a " + root_ + " " + root + " && cd " + root +
                                 " && printf '#!/bin/sh\\ntouch " + ran + "\\n' >usr/sbin/ulvo-registry-set && " +
                                 c.prepare + " && echo prepared"),
                  "prepared\n");
        const std::string listing = "find " + root + " " + decoy + " -printf '%p %y %u %m %l\\n' | sort";
        const std::string before = command_output(listing);
        const install_test::script_result removed =
            install_test::run_script("uninstall", {}, {{"DESTDIR", root}}, scratch_);
        EXPECT_EQ(removed.status, 1);
        for (const std::string& part :
             {"refusing the stage DESTDIR " + root + ": " + c.said, std::string("nothing was removed")}) {
            EXPECT_NE(removed.output.find(part), std::string::npos) << part << "\n" << removed.output;
        }
        EXPECT_EQ(command_output(listing), before);
        EXPECT_FALSE(std::filesystem::exists(ran));
    }
}

// Everything of a staged tree but its programs: each entry's type, owners, mode, size and link,
// each file's digest, and every access list.
std::string tree_state(const std::string& root) {
    return command_output("cd " + root + " && find . -path ./usr -prune -o -printf '%p %y %u %g %m %s %l\\n' | sort" +
                          " && find . -path ./usr -prune -o -type f -exec sha256sum {} + | sort" +
                          " && getfacl -R -P -p -n etc var srv 2>/dev/null");
}

// Reinstalls over an installation an administrator (or another account) changed: what root alone
// may not change is refused before anything is, no link is followed, a directory the install did
// not make stays as it was, and values are read as the programs read them. Each case over a copy of
// the first install's tree (its programs shared).
TEST_F(install_layout, a_reinstall_takes_only_what_root_alone_may_change_and_leaves_what_it_did_not_make) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the fixture's account";
    const std::string tool = std::string(ULVO_BINARY_DIR) + "/tools/ulvo-registry-set";
    const std::string plain = account->name;
    const std::string plain_group = plain + "-x";  // a group the fixture's account is in
    struct reinstall_case {
        const char* name;
        std::string prepare;                  // shell lines run in the case's root
        int status;                           // the install's exit status
        bool refused;                         // stopped before any change: the tree as it was
        std::vector<std::string> said;        // parts of the output
        std::vector<std::string> kept_state = {};  // paths whose state (owner, mode, access list) stays
        std::string read_back = "";           // ConfigsDir as the programs read it after the reinstall
        std::map<std::string, std::string> after = {};  // shell lines run in the case's root: their output
    };
    const std::string set = tool + " --file etc/ulvo/registry.reg server ";
    const std::string force = tool + " --file etc/ulvo/registry.reg --force server ";
    const reinstall_case cases[] = {
        {"registry file of a plain account",
         "chown " + plain + " etc/ulvo/registry.reg && " + force + "WorkerAccount=sz:" + plain +
             " LogsDir=sz:/srv/logs",
         1, true, {"Refusing the registry file", "may be written by its owner, the user " + plain, "nothing was changed"}},
        {"registry directory a plain account may write",
         "setfacl -m u:" + plain + ":rwx etc/ulvo",
         1, true, {"its parent", "/etc/ulvo", "the user " + plain + " through its access list", "nothing was changed"}},
        {"link in a moved LogsDir's path",
         "mkdir -p srv && ln -s ../var/lib srv/logs && " + set + "LogsDir=sz:/srv/logs/ulvo",
         1, true, {"refusing the directory", "/srv/logs on its path is a symbolic link (to ../var/lib)",
                "LogsDir (/srv/logs/ulvo)", "nothing was changed"}},
        {"LogsDir of another owner with an access list",
         "mkdir -p srv/site && chown " + plain + " srv/site && setfacl -m u:daemon:r-x srv/site && " + set +
             "LogsDir=sz:/srv/site",
         1, true, {"/srv/site: the directory itself (owner " + plain, "LogsDir (/srv/site)", "nothing was changed"}},
        {"web root of another owner with an access list",
         "mkdir -p srv/site && chown " + plain + " srv/site && setfacl -m u:daemon:r-x srv/site && " + set +
             "IndexPath=sz:/srv/site/index.html",
         1, true, {"/srv/site: the directory itself (owner " + plain, "IndexPath's directory (/srv/site)",
                "nothing was changed"}},
        // Another account could lay the name root makes there (a link, a directory of its own)
        // between the checks and the making: sticky or not, such a directory is refused.
        {"missing LogsDir below a sticky directory",
         "mkdir -m 1777 tmp && " + set + "LogsDir=sz:/tmp/ulvo-logs",
         1, true, {"/tmp/ulvo-logs: it does not exist, and ",
                "/tmp, where it would be made, is sticky, and other accounts may make names in it (mode 1777)",
                "name a directory below one that only root may write", "LogsDir (/tmp/ulvo-logs)",
                "nothing was changed"}},
        {"ConfigsDir with a missing directory below a sticky one on its path",
         "mkdir -m 1777 tmp && " + set + "ConfigsDir=sz:/tmp/ulvo-cfg/config",
         1, true, {"/tmp/ulvo-cfg on its path does not exist, and ", "ConfigsDir (/tmp/ulvo-cfg/config)",
                "nothing was changed"}},
        {"LogsDir that is a sticky directory",
         "mkdir -m 1777 tmp && " + set + "LogsDir=sz:/tmp",
         1, true, {"/tmp: it is sticky, and other accounts may make names in it (mode 1777)", "LogsDir (/tmp)",
                "nothing was changed"}},
        {"missing LogsDir below a sticky directory a group may write",
         "mkdir -m 1770 srv && chgrp " + plain_group + " srv && chmod 1770 srv && " + set + "LogsDir=sz:/srv/logs",
         1, true, {"/srv, where it would be made, is sticky, and other accounts may make names in it (mode 1770)",
                "LogsDir (/srv/logs)", "nothing was changed"}},
        {"LogsDir of root's in a sticky directory",
         "mkdir -m 1777 tmp && mkdir tmp/ulvo-logs && " + set + "LogsDir=sz:/tmp/ulvo-logs",
         0, false, {"LogsDir kept: /tmp/ulvo-logs ("}},
        // mkdir -p gives every directory it makes the entries of the default list above them.
        {"missing LogsDir below a default access list that lets a plain account write",
         "mkdir -p srv/share && setfacl -d -m u:" + plain + ":rwx srv/share && " + set + "LogsDir=sz:/srv/share/a/logs",
         1, true, {"/srv/share/a on its path does not exist, and ", "/srv/share, where it would be made, has a default "
                "access list that lets the user " + plain + " (user:" + plain + ":rwx), an account other than root, "
                "write what is made in it", "LogsDir (/srv/share/a/logs)", "nothing was changed"}},
        // The service makes RuntimeDir, or takes it, as root.
        {"RuntimeDir that is a sticky directory",
         "mkdir -m 1777 tmp && " + set + "RuntimeDir=sz:/tmp",
         1, true, {"/tmp: it is sticky, and other accounts may make names in it (mode 1777)", "RuntimeDir (/tmp)",
                "nothing was changed"}},
        {"missing RuntimeDir below a sticky directory",
         "mkdir -m 1777 tmp && " + set + "RuntimeDir=sz:/tmp/ulvo-run",
         1, true, {"/tmp/ulvo-run: it does not exist, and ", "RuntimeDir (/tmp/ulvo-run)", "nothing was changed"}},
        // Made on the way to ConfigsDir, LogsDir is the installation's all the same: the
        // administrators read the logs, and the removal names it as made.
        {"LogsDir on ConfigsDir's path, both missing",
         set + "LogsDir=sz:/srv/u ConfigsDir=sz:/srv/u/config",
         0, false, {}, {}, "/srv/u/config",
         {{"stat -c '%U %G %a' srv/u && getfacl -cp srv/u",
           "root " + admin_group_ + " 2750\nuser::rwx\nuser:" + worker_ + ":--x\ngroup::r-x\nmask::r-x\nother::---\n\n"},
          {"cat etc/ulvo/made-directories", "/srv/u/config\n/srv/u\n"}}},
        {"layout directories the administrator changed",
         "chmod 0750 var/lib/ulvo/www && chgrp daemon var/lib/ulvo/www/update && chmod 0700 var/lib/ulvo/config && "
         "setfacl -m g:adm:r-x var/log/ulvo",
         0, false, {}, {"/var/lib/ulvo/www", "/var/lib/ulvo/www/update", "/var/lib/ulvo/config", "/var/log/ulvo"}},
        {"ConfigsDir named as the programs fold it",
         "sed -i 's|^\"ConfigsDir\"=.*|\"Conf\xC4\xB1gsdir\"=\"/srv/moved/config\"|' etc/ulvo/registry.reg",
         0, false, {"ConfigsDir kept: /srv/moved/config ("}, {}, "/srv/moved/config"},
        {"worker account in AdminGroup",
         force + "AdminGroup=sz:" + plain_group,
         1, false, {"AdminGroup kept: " + plain_group, "a member of the group \"" + plain_group + "\"",
                 "so it is not restarted"}},
    };
    for (const reinstall_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = scratch_ / "case";
        std::filesystem::remove_all(root);
        ASSERT_EQ(command_output("mkdir " + root + " && cp -a " + at("/etc") + " " + at("/var") + " " + root +
                                 " && ln -s " + at("/usr") + " " + root + "/usr && cd " + root + " && " + c.prepare +
                                 " && echo prepared"),
                  "prepared\n");
        std::map<std::string, std::string> kept;
        for (const std::string& path : c.kept_state) {
            kept[path] = command_output("stat -c '%U %G %a' " + root + path + " && getfacl -cp " + root + path);
        }
        const std::string before = tree_state(root);
        const install_test::script_result again = install_test::install(root, worker_, admin_group_, scratch_);
        EXPECT_EQ(again.status, c.status) << again.output;
        for (const std::string& part : c.said) EXPECT_NE(again.output.find(part), std::string::npos) << part << "\n" << again.output;
        if (c.refused) {
            EXPECT_EQ(tree_state(root), before);
            EXPECT_EQ(again.output.find("Programs installed"), std::string::npos) << again.output;
        }
        for (const auto& [path, state] : kept) {
            EXPECT_EQ(command_output("stat -c '%U %G %a' " + root + path + " && getfacl -cp " + root + path), state) << path;
        }
        for (const auto& [command, output] : c.after) {
            EXPECT_EQ(command_output("cd " + root + " && " + command), output) << command;
        }
        if (!c.read_back.empty()) {
            test_support::scoped_environment environment;
            environment.set("ULVO_REGISTRY", root + "/etc/ulvo/registry.reg");
            EXPECT_EQ(product_registry_settings::get_configs_dir(), string_conversion::utf8_to_wide(c.read_back));
            EXPECT_TRUE(std::filesystem::exists(root + c.read_back + "/ulvo.xml"));
        }
    }
}

// The unit verifies with the built program in its ExecStart (verify refuses a missing program).
TEST(install_unit, verifies_with_systemd) {
    if (command_output("command -v systemd-analyze").empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    test_support::temp_dir dir;
    std::ifstream in(std::string(ULVO_SOURCE_DIR) + "/ulvo/ulvo.service");
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(unit.find("\nExecStart=/usr/bin/ulvo -service\n"), std::string::npos);
    unit = std::regex_replace(unit, std::regex("\nExecStart=/usr/bin/ulvo"), "\nExecStart=" + std::string(ULVO_PROGRAM));
    test_support::write_bytes(dir / "ulvo.service", unit);
    // Warnings (an unknown key, a bad value) do not change the exit status: any output fails.
    const std::string output =
        command_output("systemd-analyze verify --man=no --generators=no " + (dir / "ulvo.service") + " 2>&1; echo rc=$?");
    EXPECT_EQ(output, "rc=0\n");
}

// Each sample site, run by a real nginx over the staged web root, answers every link of the
// installed index page (the listing of update/ and no_utils.htm) with 200.
TEST_F(install_layout, both_sample_sites_serve_the_index_page_and_its_links) {
    if (command_output("command -v nginx").empty()) GTEST_SKIP() << "nginx is not installed";
    make_certificate();
    // nginx's workers read the staged tree through its modes.
    ::chmod(scratch_.path().c_str(), 0755);
    ::chmod(root_.c_str(), 0755);
    const std::string page = test_support::read_bytes(at("/var/lib/ulvo/www/index.html"));
    std::vector<std::string> links{""};
    const std::regex href("href=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), href); it != std::sregex_iterator(); ++it) {
        links.push_back((*it)[1].str());
    }
    ASSERT_GE(links.size(), 3u) << page;
    for (const char* name : {"nginx-site.conf", "nginx-site-https.conf"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<test_support::nginx_site> site;
        try {
            site = std::make_unique<test_support::nginx_site>(
                ULVO_NGINX, test_support::read_bytes(at(std::string("/usr/share/doc/ulvo/examples/") + name)),
                scratch_ / (std::string("nginx-") + name), at("/var/lib/ulvo/www"), at("/var/lib/ulvo/www/update"),
                test_support::nginx_site::tls_files{scratch_ / "server.pem", scratch_ / "server.key"});
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        for (const std::string& link : links) {
            EXPECT_EQ(test_support::run_program({"curl", "-sS", "--fail", "--max-time", "20", "--cacert",
                                                 scratch_ / "server.pem", "-o", "/dev/null", site->url() + link}),
                      0)
                << link << ": " << site->error_log();
        }
    }
}

}  // namespace
