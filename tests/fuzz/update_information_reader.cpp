// Fuzz target: the worker's reader of the information files that the update source serves. Only
// the reader's own errors may escape: 5385, 5388, 5390, 5354, 5031.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "updater_lib/updater_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const updater::update_information information =
            updater::deserialize_update_information(std::vector<std::uint8_t>(data, data + size));
        if (information.update_file_name.find_first_of(L"/\\") != std::wstring::npos) std::abort();
    } catch (const std::system_error& e) {
        const int code = e.code().value();
        if (code != 5385 && code != 5388 && code != 5390 && code != 5354 && code != 5031) std::abort();
    }
    return 0;
}
