// Fuzz target: the service's readers of the worker's standard output and standard error. The first
// byte picks the reader; on texts of 256 bytes or less the error parser must agree with the
// pattern it stands for (std::regex). Only the readers' documented errors may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "updater_lib/details/fetchwright_output.h"
#include "updater_lib/worker_output_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        try {
            updater::details::parse_update_information(text);
        } catch (const std::system_error& e) {
            const int code = e.code().value();
            if (code != 5397 && code != 5388 && code != 5390) std::abort();
        }
        return 0;
    }
    const auto actual = updater::details::match_error_output(text);
    // What the service shows of a failed download, read from the same bytes.
    if (actual) (void)updater::details::download_failure_in_one_line(actual->message);
    if (text.size() <= 256) {
        const auto expected = worker_output_oracle::match_with_regex(text);
        if (actual.has_value() != expected.has_value()) std::abort();
        if (actual && (actual->code != expected->code || actual->message != expected->message)) std::abort();
    }
    return 0;
}
