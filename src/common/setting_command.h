// The command an administrator types to change a setting, for texts that name the fix.
#pragma once

#include <string>

namespace setting_command {

// "ulvo-registry-set server <name>=sz:<value>" for a text value of the server key, with
// "--file <registry file>" after the program's name when the registry file is not the default one
// (ULVO_REGISTRY names another), so that the command writes the file this process read. Words
// that the shell would split or expand are quoted for it.
std::string set_server_text(const std::string& name, const std::string& value);

}  // namespace setting_command
