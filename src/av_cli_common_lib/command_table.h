// The commands of the client and the help domains that group them.
//
// A command is described by its id, its help domain, its help text, usage examples (command lines
// without the program name) and the options its help lists; the dispatcher binds its handler
// later. The list of options is the help's, and the parser's for what a refusal may point to; it
// limits neither what the parser accepts nor what the handler reads (set_update_source_parameters
// also reads "-alias:").
//
// The command table is ordered by name. Each builder adds its commands without replacing a name
// that is already there, so calling it twice changes nothing; it inserts only once all its
// descriptions are built, so a failure leaves the table as it was.
//
// The domain table and the program names are constants built before main; any thread may read
// them. A command table belongs to the thread that builds it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "av_cli_common_lib/command_handler.h"
#include "av_cli_common_lib/option_table.h"

namespace av_cli {

struct command_description {
    std::uint32_t id = 0;
    std::uint32_t domain = 0;
    std::uint32_t help_message_id = 0;
    std::vector<std::wstring> usage_examples;
    std::vector<option_description> parameters;
    command_handler handler = nullptr;
};

// By command name (the value of "-c:"). Names are ASCII, so wide-string order is also the order of
// their UTF-16 code units.
using command_table = std::map<std::wstring, command_description>;

struct domain_description {
    std::uint32_t id = 0;
    std::wstring name;
    std::uint32_t help_message_id = 0;
    std::vector<std::wstring> usage_examples;
    std::vector<std::wstring> programs;  // the programs whose help shows this domain
};

// The two programs built on this library; the help of this one is the help of "ulvo".
inline constexpr std::wstring_view av_cli_program_name = L"av_cli";
inline constexpr std::wstring_view ulvo_program_name = L"ulvo";

// The ten help domains, in alphabetical order. Only "common" (7) and "updater" (8) belong to ulvo.
extern const std::array<domain_description, 10> domain_table;

namespace domains {
inline constexpr std::uint32_t common = 7;
inline constexpr std::uint32_t updater = 8;
}  // namespace domains

// The update commands: 56 to 67, 69 and 70.
void add_update_command_descriptions(command_table& table);
// get_updates_destination_dir (68).
void add_updates_destination_dir_command_description(command_table& table);
// wait (55).
void add_wait_command_description(command_table& table);

}  // namespace av_cli
