// `ulvo`: the update service with "-service", its command-line client otherwise.
#include "ulvo/service_host.h"

int main(int argc, char** argv) { return ulvo::run_program(argc, argv); }
