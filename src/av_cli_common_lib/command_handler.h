// What a command of the client is run with: its handler, and the names of the service's channels
// that the handler may open.
#pragma once

#include <functional>
#include <string>

#include "av_cli_common_lib/parsed_parameters.h"

namespace av_cli {

// Built by the host before the command runs. get_pipe_name answers the channel of the caller's own
// group (administrators' or users'); get_administrators_pipe_name always the administrators'.
struct pipe_channel_names {
    std::function<std::wstring()> get_pipe_name;
    std::function<std::wstring()> get_administrators_pipe_name;
};

// Carries out one command; every failure is thrown.
using command_handler = void (*)(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);

}  // namespace av_cli
