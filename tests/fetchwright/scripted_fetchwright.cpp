// The worker's entry over a scripted run, for the entry's process-level tests. The run does what
// its "update_task_alias" names:
//   ready        opens the stop event, writes "package_1.2_x.bin" into the destination directory and
//                reports it; the fourth line is the built-in key in hexadecimal (so a test sees which
//                product key the run read)
//   up_to_date   -2;  canceled   -3
//   missing      application error 5655 with a URL
//   std_error    a std::runtime_error
//   environment  as ready, but the fourth line is what the run finds: "secure=<AT_SECURE>",
//                "openssl_fips=<1 when OpenSSL's configuration asks for FIPS properties>",
//                "death_signal=<the signal it gets when its parent ends, 0 for none>" and
//                every variable of its environment as "NAME=value", separated by ";"
#include <sys/auxv.h>
#include <sys/prctl.h>

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "common/fs_utils.h"
#include "common/hex_text.h"
#include "common/path_helpers.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "fetchwright/worker_entry.h"

using common::app_error;

extern char** environ;

namespace {

std::wstring environment_report() {
    int death_signal = -1;
    ::prctl(PR_GET_PDEATHSIG, &death_signal);
    std::string text = "secure=" + std::to_string(::getauxval(AT_SECURE)) +
                       ";openssl_fips=" + std::to_string(EVP_default_properties_is_fips_enabled(nullptr)) +
                       ";death_signal=" + std::to_string(death_signal);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) text += std::string(";") + *entry;
    return std::wstring(text.begin(), text.end());
}

updater::update_result scripted_run(const updater::fetchwright_parameters& parameters,
                                    const updater::public_key_source& builtin_key) {
    const std::wstring& mode = parameters.update_task_alias;
    if (mode == L"ready" || mode == L"environment") {
        const handle_holder stop = sync_helpers::open_event_for_sync(parameters.stop_event_name);
        const std::wstring package = path_helpers::concatenate_paths(parameters.destination_directory, L"package_1.2_x.bin");
        fs_utils::write_file(package, {'p', 'k', 'g'});
        const std::vector<std::uint8_t> key = builtin_key();
        const std::string hex = test_support::hex_text(std::string(key.begin(), key.end()));
        const std::wstring fourth = mode == L"environment" ? environment_report() : std::wstring(hex.begin(), hex.end());
        return {{L"2021-07-04T10:00:00Z", package, L"", fourth}, updater::exit_code_success};
    }
    if (mode == L"up_to_date") return {{}, updater::exit_code_up_to_date};
    if (mode == L"canceled") return {{}, updater::exit_code_canceled};
    if (mode == L"missing") {
        throw common::application_error(app_error::file_not_on_server, {L"https://127.0.0.1:4433/update/0/info2.txt"});
    }
    throw std::runtime_error("scripted failure");
}

}  // namespace

int main() { return fetchwright::program_main(scripted_run); }
