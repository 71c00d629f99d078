// The download worker: one update run per process, started by the update service's worker manager.
#include <Poco/Net/SSLManager.h>

#include "fetchwright/worker_entry.h"

int main() {
    Poco::Net::initializeSSL();
    const int exit_code = fetchwright::program_main(updater::run_update);
    Poco::Net::uninitializeSSL();
    return exit_code;
}
