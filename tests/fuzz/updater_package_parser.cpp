// Fuzz target: the package reader behind a signature check that always says yes, to reach the
// parser of HEAD and the file entries that real signatures guard.
#include "updater_package_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_package::open_input(data, size, [size](const std::wstring& path) {
        const updater::package opened = updater::open_package_with_signature_check_for_tests(
            path, fuzz_package::test_keys(),
            [](const std::vector<std::vector<std::uint8_t>>&, const updater::public_key_list&,
               const std::vector<std::uint8_t>&) { return true; });
        std::uint64_t total = 0;
        for (const updater::file_info& file : opened.get_all_files_info()) total += file.size;
        if (total > size) std::abort();
    });
    return 0;
}
