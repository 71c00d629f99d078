// Fuzz target: the package reader with real signature verification, the surface a hostile update
// server reaches before anything is authenticated (AU01 and L, the final SIGN section, its block,
// the DER signatures). Signed seeds use the fixed test keys of tests/support.
#include "updater_package_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_package::open_input(data, size, [](const std::wstring& path) {
        const updater::package opened = updater::open_package(path, fuzz_package::test_keys());
        if (opened.get_all_files_info().size() != opened.get_package_info().file_count) std::abort();
    });
    return 0;
}
