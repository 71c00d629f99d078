// One update run of the worker: the information files fetched, the up-to-date decision, the
// package fetched and verified, every file moved to its final name, and the result lines.
//
// Every file is fetched under its name plus ".part" in its destination directory and moved to its
// final name only when the whole run has succeeded; on every other outcome the run removes the
// ".part" files it made. Runs on the calling thread; nothing is shared between runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updater_lib/updater_parameters.h"

namespace updater {

// A public key as raw point octets.
using public_key_t = std::vector<std::uint8_t>;
// Where the run takes its second (built-in) verification key from.
using public_key_source = std::function<public_key_t()>;

// What a run ends with: the four result lines and 0, or no lines and -2 (up to date) or -3
// (canceled). Failures are thrown.
struct update_result {
    std::vector<std::wstring> lines;
    std::int32_t exit_code = 0;
};

inline constexpr std::int32_t exit_code_success = 0;
inline constexpr std::int32_t exit_code_failure = -1;
inline constexpr std::int32_t exit_code_up_to_date = -2;
inline constexpr std::int32_t exit_code_canceled = -3;

update_result run_update(const fetchwright_parameters& parameters, const public_key_source& builtin_key);

}  // namespace updater
