// The worker's error-report pattern through std::regex: the oracle for the hand-written parser on
// short texts only (std::regex recurses per character and overflows the stack on long ones).
#pragma once

#include <optional>
#include <regex>
#include <string>

#include "updater_lib/details/fetchwright_output.h"

namespace worker_output_oracle {

inline std::optional<updater::details::worker_error> match_with_regex(const std::string& text) {
    static const std::regex pattern(
        "^application_exception \\[code: (\\d+)\\](?:|(?:(?:\\n|\\r)+)([^\\n|\\r]*(?:(?:(?:\\n|\\r)+)[^\\n|\\r]+)*)"
        "(?:(?:\\n|\\r)*))$",
        std::regex::ECMAScript);
    std::smatch groups;
    if (!std::regex_match(text, groups, pattern)) return std::nullopt;
    try {
        std::size_t used = 0;
        const int code = std::stoi(groups[1].str(), &used, 10);
        return updater::details::worker_error{code, groups[2].str()};
    } catch (const std::out_of_range&) {
        return std::nullopt;  // a code beyond int is no match
    }
}

}  // namespace worker_output_oracle
