// Packages written by a shell script with printf and the openssl command open in the reader.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl_cli.h"
#include "support/temp_dir.h"
#include "updater_lib/package.h"

namespace {

using updater_test::bytes;

// Runs the shell script for packages of zero, one and two files, each signed with two keys made by
// the openssl command. The reader then opens each package with the first key in compressed form
// and the second in uncompressed form.
TEST(cli_package, packages_of_0_1_and_2_files_open_with_their_names_sizes_and_signatures) {
    test_support::temp_dir dir;
    const updater_test::cli_key first = updater_test::make_cli_key(dir, "first");
    const updater_test::cli_key second = updater_test::make_cli_key(dir, "second");
    test_support::write_bytes(dir / "a.dat", "alpha data");
    test_support::write_bytes(dir / "b.dat", std::string(70000, 'b'));
    // Each inner list holds pairs: the name inside the package, then the source file in `dir`.
    // b.dat's 70000 bytes exceed 65535.
    const std::vector<std::vector<std::string>> packages = {{}, {"one.dat", "a.dat"}, {"x", "a.dat", "bases2.bin", "b.dat"}};
    for (std::size_t p = 0; p < packages.size(); ++p) {
        SCOPED_TRACE(p);
        const std::string out = dir / ("p" + std::to_string(p) + ".pkg");
        // Every argument is single-quoted for sh: the output path and the two PEM keys, then a
        // name and a path for each file.
        std::string command = "sh '" + std::string(ULVO_MAKE_CLI_PACKAGE) + "' '" + out + "' '" + first.pem + "' '" +
                              second.pem + "'";
        for (std::size_t i = 0; i < packages[p].size(); i += 2) {
            command += " '" + packages[p][i] + "' '" + (dir / packages[p][i + 1]) + "'";
        }
        updater_test::run(command);

        const updater::package opened =
            updater::open_package(std::wstring(out.begin(), out.end()), {first.compressed, second.uncompressed});
        // Every package gives the same release date, whatever its files.
        EXPECT_EQ(opened.get_package_info().release, (updater::date_time_t{10, 0, 0, 3, 6, 2021}));
        const std::vector<updater::file_info> files = opened.get_all_files_info();
        ASSERT_EQ(files.size(), packages[p].size() / 2);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string& name = packages[p][2 * i];
            EXPECT_EQ(files[i].name, std::wstring(name.begin(), name.end()));
            EXPECT_EQ(files[i].size, test_support::read_bytes(dir / packages[p][2 * i + 1]).size());
            // The script leaves each file's two signatures as <package>.sig/<index>_1.der and
            // _2.der, and these must equal the reader's signatures in key order.
            const std::string signatures = out + ".sig/" + std::to_string(i);
            EXPECT_EQ(files[i].signatures, (std::vector<bytes>{updater_test::to_bytes(test_support::read_bytes(signatures + "_1.der")),
                                                               updater_test::to_bytes(test_support::read_bytes(signatures + "_2.der"))}));
        }
    }
}

}  // namespace
