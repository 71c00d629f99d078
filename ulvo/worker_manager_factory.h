// The worker manager factory the service hands to its update tasks. The shipped program links
// worker_manager_factory.cpp; the build of the program that the tests of the whole system run
// links one of its own, so that no test variable reaches the shipped program.
#pragma once

#include "updater_lib/fetchwright_manager.h"

namespace ulvo {

updater::fetchwright_manager_factory worker_manager_factory();

}  // namespace ulvo
