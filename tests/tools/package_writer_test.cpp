/*
 * Runs the package writer program as a child process and checks its output with the updater
 * library's own readers. writer_arguments builds the common command line, with signing keys given
 * as hex scalars from the shared test keys. The tests cover the package and information files that
 * get written, refused arguments (status 2) and keys read from openssl-made PEM files, where a bad
 * key gives status 1.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "support/ec_test_keys.h"
#include "support/temp_dir.h"
#include "updater_lib/updater_common.h"
#include "updater_lib/package.h"

namespace {

// Runs ulvo-package-writer with its output discarded; its exit status.
int run_writer(std::vector<std::string> arguments) {
    // The program path becomes argv[0] of the child.
    arguments.insert(arguments.begin(), ULVO_PACKAGE_WRITER_PATH);
    return test_support::run_quietly(arguments);
}

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    const std::string text = test_support::read_bytes(path);
    return {text.begin(), text.end()};
}

// "--info" and its directory are kept as the last two arguments, so callers can remove them with
// resize.
std::vector<std::string> writer_arguments(const test_support::temp_dir& dir) {
    return {"--out", dir / "bases_2.4.1_demo.bin", "--key1", std::string(test_support::first_test_key.scalar),
            "--key2", std::string(test_support::second_test_key.scalar), "--date", "2024-02-29T23:59:58Z",
            "--info", dir.path()};
}

// The files the tool writes are the ones the worker's readers accept, with one release date.
TEST(package_writer_program, writes_information_files_the_worker_reads_with_the_package_date) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "bases.dat", "bases");
    const updater::public_key_list keys{test_support::from_hex(test_support::first_test_key.compressed),
                                        test_support::from_hex(test_support::second_test_key.compressed)};

    // Both passes write into the same directory; the pass without a utility then expects an empty
    // utility name, which shows that info2.txt is rewritten and not left over.
    for (const bool with_utility : {true, false}) {
        SCOPED_TRACE(with_utility);
        std::vector<std::string> arguments = writer_arguments(dir);
        if (with_utility) arguments.insert(arguments.end(), {"--utility", "tool.sh"});
        arguments.push_back(dir / "bases.dat");
        ASSERT_EQ(run_writer(arguments), 0);

        const updater::package_release_date_and_file_info package =
            updater::get_package_release_date_and_file_info(dir.wide("bases_2.4.1_demo.bin"), keys);
        EXPECT_EQ(package.release_date, L"2024-02-29T23:59:58Z");
        const updater::update_information info2 = updater::deserialize_update_information(bytes_of(dir / "info2.txt"));
        EXPECT_EQ(info2.release_date, package.release_date);
        EXPECT_EQ(info2.update_file_name, L"bases_2.4.1_demo.bin");
        EXPECT_EQ(info2.version, L"2.4.1");
        EXPECT_EQ(info2.update_util_file_name, with_utility ? L"tool.sh" : L"");
        const updater::update_information info = updater::deserialize_update_information(bytes_of(dir / "info.txt"));
        EXPECT_EQ(info.release_date, package.release_date);
        EXPECT_EQ(info.update_file_name, L"bases_2.4.1_demo.bin");
        // info.txt carries no utility name even when --utility was given.
        EXPECT_EQ(info.update_util_file_name, L"");
    }
}

TEST(package_writer_program, refuses_a_utility_without_information_files_or_with_a_path) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "bases.dat", "bases");
    std::vector<std::string> no_info = writer_arguments(dir);
    // Drops "--info" and its directory, leaving --utility with no information files to go into.
    no_info.resize(no_info.size() - 2);
    no_info.insert(no_info.end(), {"--utility", "tool.sh", dir / "bases.dat"});
    EXPECT_EQ(run_writer(no_info), 2);
    std::vector<std::string> a_path = writer_arguments(dir);
    a_path.insert(a_path.end(), {"--utility", "../tool.sh", dir / "bases.dat"});
    EXPECT_EQ(run_writer(a_path), 2);
    // Neither refused run got as far as writing information files.
    EXPECT_FALSE(std::filesystem::exists(dir / "info2.txt"));
}

// The keys an administrator makes with openssl sign as their scalars in hex do; a file without a
// secp256k1 private key is refused by name.
TEST(package_writer_program, reads_the_signing_keys_from_pem_files_as_well_as_hex) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "bases.dat", "bases");
    const std::string first = dir / "first.pem", second = dir / "second.pkcs8.pem", other = dir / "p256.pem";
    // Makes two secp256k1 keys, the second in PKCS#8 form, and a prime256v1 key for the refusal
    // cases.
    ASSERT_EQ(std::system(("(openssl ecparam -name secp256k1 -genkey -noout -out " + first +
                           " && openssl ecparam -name secp256k1 -genkey | openssl pkcs8 -topk8 -nocrypt -out " + second +
                           " && openssl ecparam -name prime256v1 -genkey -noout -out " + other + ") 2>/dev/null")
                              .c_str()),
              0);
    const auto public_point = [&](const std::string& pem) {
        const std::string bin = pem + ".bin";
        // A compressed point is 33 bytes, one prefix byte plus the 32-byte x coordinate, and it
        // ends the DER SubjectPublicKeyInfo, so tail keeps only the point.
        EXPECT_EQ(std::system(("openssl ec -in " + pem + " -pubout -conv_form compressed -outform DER 2>/dev/null | "
                               "tail -c 33 > " + bin).c_str()),
                  0);
        return bytes_of(bin);
    };
    const updater::public_key_list keys{public_point(first), public_point(second)};

    ASSERT_EQ(run_writer({"--out", dir / "package.bin", "--key1", first, "--key2", second, dir / "bases.dat"}), 0);
    // No --date was given, so the expected value is the date the tool applies by default.
    EXPECT_EQ(updater::get_package_release_date_and_file_info(dir.wide("package.bin"), keys).release_date,
              L"2021-07-04T10:00:00Z");

    const std::string printed = dir / "printed.txt";
    ASSERT_EQ(std::system((std::string(ULVO_PACKAGE_WRITER_PATH) + " --public-key " + first + " > " + printed).c_str()),
              0);
    const std::vector<std::uint8_t> point = keys.at(0);
    std::string hex;
    // Lower-case hex, high nibble first, two digits per byte; byte 0x2f gives "2f".
    for (const std::uint8_t b : point) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(test_support::read_bytes(printed), hex + "\n");

    // A key on another curve, a file with no key and a missing file are each refused with status
    // 1, and no output file is left behind.
    for (const std::string& refused : {other, dir / "bases.dat", dir / "missing.pem"}) {
        EXPECT_EQ(run_writer({"--out", dir / "refused.bin", "--key1", refused, "--key2", second, dir / "bases.dat"}), 1)
            << refused;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.bin"));
}

}  // namespace
