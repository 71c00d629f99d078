// Fuzz target: the worker's reading of its start parameters, from the UTF-16LE text on its standard
// input to the checked-free record: split by the command-line rules, the logger pairs, the rest of
// the list. Only the reader's own errors may escape: 5380, 5381, 5382 and 5449 (Base64).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/process_management.h"
#include "diag_core/string_conversion.h"
#include "updater_lib/details/updater_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size & ~std::size_t{1});
    std::vector<std::wstring> items =
        process_management::split_command_line(string_conversion::utf16le_to_wide(bytes));
    try {
        const updater::logger_parameters logger = updater::deserialize_logger_parameters(items);
        updater::deserialize_fetchwright_parameters(items, logger);
    } catch (const std::system_error& e) {
        const int code = e.code().value();
        if (code != 5380 && code != 5381 && code != 5382 && code != 5449) std::abort();
    }
    return 0;
}
