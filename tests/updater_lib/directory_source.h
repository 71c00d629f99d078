// A directory update source for tests of the worker's run: "info2.txt", "info.txt", a package
// signed with the two test keys (the first as the parameters' key, the second as the built-in one)
// and an update utility in a directory of its own, each as a row of a table asks for it.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "package_writer/package_writer.h"
#include "support/ec_test_keys.h"
#include "support/temp_dir.h"

namespace worker_test {

inline constexpr const char* release_date = "2021-07-04T10:00:00Z";
inline constexpr const char* package_name = "bases_1.2.3_x.bin";
inline constexpr const char* utility_name = "updater_util.exe";

struct source_layout {
    // The texts of the information files; nullopt: the file is missing.
    std::optional<std::string> info2 = std::string("\n") + release_date + "\n" + package_name + "\n";
    std::optional<std::string> info = std::string("\n") + release_date + "\n" + package_name + "\n";
    bool with_package = true;
    std::uint32_t compatibility_version = 0;
    bool tampered = false;  // one byte of the package's file data changed after signing
    std::string package_data = "bases";  // the data of the package's one file
};

// The keys of the test packages.
inline const package_tools::ec_signer& first_key() {
    static const package_tools::ec_signer key(test_support::from_hex(test_support::first_test_key.scalar));
    return key;
}
inline const package_tools::ec_signer& second_key() {
    static const package_tools::ec_signer key(test_support::from_hex(test_support::second_test_key.scalar));
    return key;
}

// The package of the release date above with one file.
inline std::string package_bytes(std::uint32_t compatibility_version, bool tampered,
                                 const std::string& data = "bases") {
    package_tools::package_layout layout;
    layout.compatibility_version = compatibility_version;
    package_tools::file_entry file;
    file.name = package_tools::utf16_name(u"bases.dat");
    file.data.assign(data.begin(), data.end());
    layout.files.push_back(file);
    package_tools::written_package written = package_tools::write_package(layout, first_key(), second_key());
    if (tampered) written.bytes[written.regions.at("file0.data").offset] ^= 1;
    return {written.bytes.begin(), written.bytes.end()};
}

// Writes the source into `source` (and the utility into `utility_source`), both created here.
inline void write_source(const std::string& source, const std::string& utility_source, const source_layout& layout) {
    ::mkdir(source.c_str(), 0755);
    ::mkdir(utility_source.c_str(), 0755);
    if (layout.info2) test_support::write_bytes(source + "/info2.txt", *layout.info2);
    if (layout.info) test_support::write_bytes(source + "/info.txt", *layout.info);
    if (layout.with_package) {
        test_support::write_bytes(source + "/" + package_name, package_bytes(layout.compatibility_version, layout.tampered, layout.package_data));
    }
    test_support::write_bytes(utility_source + "/" + utility_name, "utility");
}

// The names in a directory, sorted.
inline std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace worker_test
