#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "diag_core/string_conversion.h"
#include "platform/descriptor.h"
#include "platform/termination_signals.h"
#include "ulvo/service_host.h"

namespace ulvo {

int run_program(int argc, char** argv, const program_seams& seams) {
    platform::ensure_standard_descriptors();
    // Before any thread exists, so that every thread inherits the mask and only the service's
    // own sigwait (or the client's wait) takes the stop request.
    platform::block_termination_signals();
    std::vector<std::wstring> arguments;
    try {
        for (int i = 0; i < argc; ++i) arguments.push_back(string_conversion::utf8_to_wide(argv[i]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: an argument is not valid UTF-8 (%s)\n", e.what());
        return 1;
    }
    std::vector<const wchar_t*> wide_argv;
    for (const std::wstring& argument : arguments) wide_argv.push_back(argument.c_str());
    wide_argv.push_back(nullptr);
    return is_service_mode(argc, wide_argv.data()) ? run_as_service(argc, wide_argv.data(), seams)
                                                   : run_as_cli(argc, wide_argv.data(), seams);
}

}  // namespace ulvo
