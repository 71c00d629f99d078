// The download worker: one update run per process, started by the update service's worker manager.
#include <openssl/crypto.h>

#include "fetchwright/worker_entry.h"
#include "updater_lib/worker/https_downloader_session.h"

int main() {
    // The process ends with its run: the system takes OpenSSL's memory back at once, where
    // OpenSSL's own clean-up at exit would free its tables piece by piece first. This has to be
    // the first call into OpenSSL to have its effect. The TLS layer itself is readied by the
    // run's first HTTPS session.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const int exit_code = fetchwright::program_main(updater::run_update);
    updater::details::release_tls();
    return exit_code;
}
