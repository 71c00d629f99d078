// The download worker: one update run per process, started by the update service's worker manager.
#include "fetchwright/worker_entry.h"

int main() { return fetchwright::program_main(updater::run_update); }
