// Shared by the package reader's fuzz targets: each input becomes a package file that the reader
// opens; the property is no crash and no error but the reader's own.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>

#include "error_lib/application_exception.h"
#include "support/ec_test_keys.h"
#include "updater_lib/package.h"

namespace fuzz_package {

// A private directory for the input file and for the inspection files of signature mismatches;
// it is emptied after every input and removed when the program exits, so replays leave nothing in
// the system's temporary directory.
inline const std::string& work_directory() {
    struct directory {
        std::string path;
        directory() : path(std::filesystem::temp_directory_path().string() + "/ulvo_fuzz_package_XXXXXX") {
            if (::mkdtemp(path.data()) == nullptr) std::abort();
            ::setenv("TMPDIR", path.c_str(), 1);
        }
        ~directory() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const directory made;
    return made.path;
}

inline const updater::public_key_list& test_keys() {
    static const updater::public_key_list keys{test_support::from_hex(test_support::first_test_key.compressed),
                                               test_support::from_hex(test_support::second_test_key.compressed)};
    return keys;
}

inline bool expected_error(const std::system_error& e) {
    if (e.code().category() != common::get_application_category()) {
        return std::string(e.code().category().name()) == "win32";
    }
    for (const int code : {5163, 5329, 5331, 5336, 5337, 5344, 5345, 5354, 5356, 5359, 5360, 5362}) {
        if (e.code().value() == code) return true;
    }
    return false;
}

inline void open_input(const std::uint8_t* data, std::size_t size,
                       const std::function<void(const std::wstring&)>& open) {
    const std::string& dir = work_directory();
    const std::string path = dir + "/input.pkg";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        open(std::wstring(path.begin(), path.end()));
    } catch (const std::system_error& e) {
        if (!expected_error(e)) std::abort();
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
}

}  // namespace fuzz_package
