// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

class temp_dir {
public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with owner-only
    // access; a failure throws, so a temp_dir always names a directory it created.
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvo_store_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Errors go to ignored, so the destructor never throws, even when removal fails.
    ~temp_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted, so only one object removes a given directory.
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
