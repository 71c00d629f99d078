#include "common/setting_command.h"

#include "platform/registry_store.h"

namespace setting_command {
namespace {

// The word as the shell reads it back: as it stands when it holds only characters the shell takes
// literally, else between single quotes (a quote inside as '\'').
std::string shell_word(const std::string& word) {
    static constexpr const char* plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=@%+,";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

std::string set_server_text(const std::string& name, const std::string& value) {
    const std::string file = platform::registry::registry_file_path();
    std::string command = "ulvo-registry-set ";
    if (file != platform::registry::default_registry_file) command += "--file " + shell_word(file) + " ";
    return command + "server " + shell_word(name + "=sz:" + value);
}

}  // namespace setting_command
