// A parsed command line of the client: option name (as the option table writes it, ':' included)
// to value (empty for a switch). Names sort as wide strings; entries of one name keep the order of
// the command line (std::multimap inserts an equal key after the ones already there).
#pragma once

#include <map>
#include <string>

namespace av_cli {

using parsed_parameters = std::multimap<std::wstring, std::wstring>;

}  // namespace av_cli
