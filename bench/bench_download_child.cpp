// One download of the benchmark in a process of its own, so that its CPU time and peak memory
// are measured apart from the benchmark's: <server URL> <remote name> <block size> <directory>.
// The test CA comes through SSL_CERT_FILE; ULVO_REGISTRY names a registry file without settings.
#include <Poco/Net/SSLManager.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "updater_lib/cancellation_token.h"
#include "updater_lib/worker/https_downloader.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <server URL> <remote name> <block size> <directory>\n", argv[0]);
        return 2;
    }
    try {
        Poco::Net::initializeSSL();
        product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        const std::wstring server_url = string_conversion::utf8_to_wide(argv[1]);
        const std::wstring remote_name = string_conversion::utf8_to_wide(argv[2]);
        updater::https_parameters parameters;
        parameters.block_size = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        parameters.max_retry_count = 3;
        parameters.time_between_retries_sec = 0;
        const updater::cancellation_token token(sync_helpers::create_basic_manual_reset_event());
        updater::download_file(server_url, server_url + L"update/0", remote_name, remote_name + L".part", parameters,
                               string_conversion::utf8_to_wide(argv[4]), token, 600);
        Poco::Net::uninitializeSSL();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
