// Shared by the fuzz targets that write a file per input: one directory of this process, made on
// first use and removed, with what is in it, when the process ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_support {

// The directory "fuzz_<target>.<pid>" under the system's temporary directory.
inline const std::filesystem::path& work_directory(const std::string& target) {
    static const struct owned {
        explicit owned(const std::string& target)
            : dir(std::filesystem::temp_directory_path() / ("fuzz_" + target + "." + std::to_string(::getpid()))) {
            std::filesystem::create_directories(dir);
        }
        ~owned() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        std::filesystem::path dir;
    } work(target);
    return work.dir;
}

}  // namespace fuzz_support
