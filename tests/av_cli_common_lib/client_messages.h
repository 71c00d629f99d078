// What the client's tests share: the command table of ulvo, the message ids the client shows (each
// with the number of arguments it is given), and a catalogue in which every one of them echoes
// itself, "[0x42010590] wait|[0x42010577]", so that what a test prints shows which ids and
// arguments were used, whatever the English wording.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "av_cli_common_lib/av_cli_exceptions.h"
#include "av_cli_common_lib/command_table.h"
#include "av_cli_common_lib/option_table.h"
#include "av_cli_common_lib/parsed_parameters.h"
#include "localization/catalogue_fixture.h"

namespace client_test {

struct message_use {
    std::uint32_t id;
    unsigned arguments;
};

// The command table as the host of ulvo builds it.
inline av_cli::command_table ulvo_commands() {
    av_cli::command_table table;
    av_cli::add_update_command_descriptions(table);
    av_cli::add_updates_destination_dir_command_description(table);
    av_cli::add_wait_command_description(table);
    return table;
}

// Parsed parameters of the entries in order, "-script" added when asked.
inline av_cli::parsed_parameters with(std::initializer_list<std::pair<const std::wstring, std::wstring>> entries,
                                      bool in_script = false) {
    av_cli::parsed_parameters parameters(entries);
    if (in_script) parameters.emplace(L"-script", L"");
    return parameters;
}

// The text of the invalid_cl_argument the call ends with; empty when it returns.
inline std::wstring refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const av_cli::invalid_cl_argument& e) {
        return e.wide_what();
    }
    return {};
}

inline void add_range(std::vector<message_use>& uses, std::uint32_t first, std::uint32_t last, unsigned arguments) {
    for (std::uint32_t id = first; id <= last; ++id) uses.push_back({id, arguments});
}

// Every id of the client but the audit events, with its count of arguments.
inline std::vector<message_use> client_messages() {
    std::vector<message_use> uses = {
        // The command line.
        {0x420103FF, 1}, {0x42010402, 1}, {0x42010408, 1}, {0x42010409, 1}, {0x420104FA, 1}, {0x420104FE, 1},
        {0x42010401, 0}, {0x420104FB, 0}, {0x420104FC, 0}, {0x420104FD, 0}, {0x420104B6, 0}, {0x420104B7, 0},
        {0x42010478, 2}, {0x42010BE0, 1}, {0x42010BE1, 2}, {0x42010BE2, 2}, {0x42010BE3, 2}, {0x42010BE4, 1},
        {0x42010BE5, 1}, {0x42010BE6, 2}, {0x42010BE7, 3}, {0x42010BE8, 2},
        // Conversion messages that handlers pass instead of the option's.
        {0x420104EC, 1}, {0x420104ED, 1},
        // Help.
        {0x420105DF, 1}, {0x42010400, 1}, {0x4201058A, 0}, {0x4201058B, 1}, {0x4201058C, 0}, {0x4201058D, 1},
        {0x4201058E, 0}, {0x4201058F, 0}, {0x42010590, 2}, {0x42010591, 1}, {0x42010469, 0}, {0x4201046A, 0},
        // Command output.
        {0x420104BC, 1}, {0x420104BD, 1}, {0x420104BE, 1}, {0x420104DE, 1}, {0x420104DF, 1}, {0x420104C0, 3},
        {0x420104C1, 1}, {0x420104C2, 1}, {0x420104C3, 1}, {0x420104E0, 5}, {0x420104C4, 2}, {0x420104C5, 17},
        {0x420104E9, 2}, {0x420104B8, 2}, {0x420104B9, 1}, {0x420104BA, 1}, {0x420205DD, 1}, {0x420105DC, 0},
        {0x420104B3, 2}, {0x42010407, 1}, {0x420104E8, 0},
        // Words.
        {0x4201041E, 0}, {0x42010441, 0}, {0x42010442, 0}, {0x420104CA, 0}, {0x420104CB, 0}, {0x420104C6, 0},
        {0x420104C7, 0}, {0x420104C8, 0}, {0x420104C9, 0}, {0x420104F4, 0}, {0x420104E1, 0}, {0x420104E2, 0},
        {0x420104EA, 0}, {0x420104EB, 0},
    };
    add_range(uses, 0x420104E3, 0x420104E7, 0);  // update task states
    add_range(uses, 0x420103E8, 0x420103EC, 0);  // scan job states
    add_range(uses, 0x42010455, 0x42010459, 0);  // quarantine job states
    // Every option's help text, and its conversion message (the value as typed) where it has one.
    for (const av_cli::option_description& option : av_cli::option_table) {
        uses.push_back({option.help_message_id, 0});
        if (option.value_message_id != 0) uses.push_back({option.value_message_id, 1});
    }
    for (const av_cli::domain_description& domain : av_cli::domain_table) uses.push_back({domain.help_message_id, 0});
    std::set<std::uint32_t> command_help;
    for (const auto& entry : ulvo_commands()) command_help.insert(entry.second.help_message_id);
    for (const std::uint32_t id : command_help) uses.push_back({id, 0});
    return uses;
}

inline std::string hex_id(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

// Makes the echo catalogue the process's catalogue for its lifetime; `left_out` has no text.
class echo_catalogue {
public:
    explicit echo_catalogue(const std::set<std::uint32_t>& left_out = {}) {
        std::string messages;
        for (const message_use& use : client_messages()) {
            if (left_out.contains(use.id)) continue;
            std::string text = "[" + hex_id(use.id) + "]";
            for (unsigned i = 1; i <= use.arguments; ++i) text += (i == 1 ? " %" : "|%") + std::to_string(i);
            messages += test_support::message(hex_id(use.id).c_str(), "en-US", text);
        }
        catalogue_.write(messages);
    }

private:
    test_support::catalogue_fixture catalogue_;
};

}  // namespace client_test
