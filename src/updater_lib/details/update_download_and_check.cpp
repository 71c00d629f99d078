/*
 * run_update ignores both arguments and always throws std::logic_error, so no update run happens
 * in this build.
 */
#include "updater_lib/details/update_download_and_check.h"

#include <stdexcept>

#include "logger/cpplogger.h"

namespace updater {

update_result run_update(const fetchwright_parameters&, const public_key_source&) {
    ULVO_TRACE_SCOPE("updater::run_update");
    throw std::logic_error("The update run is not available in this build.");
}

}  // namespace updater
