/*
 * Returns updater::get_fetchwright_manager_for_server itself, not a call of it, as the worker
 * manager factory.
 */
#include "ulvo/worker_manager_factory.h"

namespace ulvo {

updater::fetchwright_manager_factory worker_manager_factory() { return updater::get_fetchwright_manager_for_server; }

}  // namespace ulvo
