// The published tree served for real: Debian's nginx with the README's server block, in its own
// configuration in the test's directory, on a free port of 127.0.0.1, and curl as the client.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "publishing_fixture.h"
#include "support/nginx_site.h"
#include "updates_management/index_page.h"
#include "updates_management/package_store.h"

namespace {

using namespace management::updates;
using test_support::curl_get;

// Serves a page and package published by the service through a real nginx built from the README's
// server block. Files are fetched with curl and compared byte for byte with the files on disk.
class nginx_serving : public service_test::publishing_fixture {
protected:
    // curl's exit code for a request with `method` (22 when the server refuses it).
    static int fetch_with_method(const std::string& method, const std::string& url) {
        // With --fail, an HTTP error status gives a non-zero exit code. The -o /dev/null option
        // discards the body, and --max-time bounds a request that hangs.
        return test_support::run_program({"curl", "-s", "--fail", "--max-time", "20", "-X", method, "-o", "/dev/null", url});
    }
};

TEST_F(nginx_serving, the_readme_server_block_serves_the_published_files_byte_identical) {
    // The test is skipped, not failed, where the nginx binary is not executable.
    if (::access(ULVO_NGINX, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";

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
    // The package row is added straight to storage as accepted and then made current.
    // `update_info_file` writes its info files, and `update_index_file` points the link at its
    // utility.
    const std::int64_t id = details::add_update_package_info_to_the_storage(
        L"2021-07-04T10:00:00Z", L"1.0", wide(packages() + "/a.pkg"), wide(packages() + "/utils/tool.sh"), *storage,
        package_status_t::accepted, 1625392800);
    service->set_current_update_id(id);
    service->update_info_file(id);
    update_index_file(service->get_update_util_file_path(id));

    std::unique_ptr<test_support::nginx_site> nginx;
    try {
        // A failure to start nginx is reported with its message instead of stopping the test run.
        nginx = std::make_unique<test_support::nginx_site>(ULVO_NGINX, ULVO_README, dir / "nginx", www, bases());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }

    const std::string site = nginx->url();
    const std::string got = dir / "got";
    // On a failed fetch, nginx's error log is shown with the failure.
    ASSERT_EQ(curl_get(site, got), 0) << nginx->error_log();
    const std::string page = test_support::read_bytes(got);
    EXPECT_EQ(page, test_support::read_bytes(index_path()));
    const std::string href_marker = "href=\"";
    // The href is searched for only after the link's id, so an earlier href on the page cannot
    // match.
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
        ASSERT_EQ(curl_get(site + s.path, got), 0);
        EXPECT_EQ(test_support::read_bytes(got), test_support::read_bytes(s.file));
    }
    // Read-only: a client cannot change what is published.
    ::unlink(got.c_str());
    // Both methods must be refused, and the package must still exist afterwards.
    EXPECT_NE(fetch_with_method("PUT", site + "update/0/a.pkg"), 0);
    EXPECT_NE(fetch_with_method("DELETE", site + "update/0/a.pkg"), 0);
    EXPECT_TRUE(test_support::exists(packages() + "/a.pkg"));
}

}  // namespace
