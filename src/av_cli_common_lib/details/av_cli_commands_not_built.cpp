// The handlers of the configuration commands and of wait are bound already, so that the table
// check passes; until they are built, each refuses to run with the error of a command that has
// no handler, naming the command in the log.
#include "av_cli_common_lib/av_cli_commands_common.h"
#include "av_cli_common_lib/av_cli_commands_updates.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"

namespace av_cli {

namespace {

[[noreturn]] void not_built(const wchar_t* command) {
    ULVO_THROW(common::application_exception(common::make_application_error_code(5310)),
               L"Command handler was not set for: ", command);
}

}  // namespace

void get_update_parameters(const parsed_parameters&, const pipe_channel_names&) { not_built(L"get_update_parameters"); }
void set_update_parameters(const parsed_parameters&, const pipe_channel_names&) { not_built(L"set_update_parameters"); }
void get_update_source_parameters(const parsed_parameters&, const pipe_channel_names&) {
    not_built(L"get_update_source_parameters");
}
void set_update_source_parameters(const parsed_parameters&, const pipe_channel_names&) {
    not_built(L"set_update_source_parameters");
}
void get_update_schedule(const parsed_parameters&, const pipe_channel_names&) { not_built(L"get_update_schedule"); }
void set_update_schedule(const parsed_parameters&, const pipe_channel_names&) { not_built(L"set_update_schedule"); }
void wait_for_a_job(const parsed_parameters&, const pipe_channel_names&) { not_built(L"wait"); }

}  // namespace av_cli
