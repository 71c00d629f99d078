// The worker's reader of its start parameters: the name-value list that
// serialize_fetchwright_parameters writes, read back into the same record, and the checks the
// record must pass before a run.
//
// The list is read strictly in the writer's order: every name must come exactly where the writer
// puts it (compared case-sensitively as a whole), the three "_for_utils" pairs only in server mode,
// nothing may be left over. A value converts only as a whole (numbers and flags by a wide stream
// with its defaults, no sign; enumerations by their exact texts; the key from Base64), so a value
// can never shift the list or turn into another. Failures are application errors thrown through
// the exception thrower, with the offending name or value as logged detail; the caller's record is
// never half filled. The password is only copied, never logged.
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updater_lib/updater_parameters.h"

namespace updater {

// The first three pairs, read before the logger exists.
struct logger_parameters {
    std::wstring configs_path;
    std::wstring main_config_name;
    std::wstring logs_path;
};

// Reads pairs 1 to 3 ("configs_path", "main_config_name", "logs_path") and removes those six items
// from the front of `items`. 5380 for an empty list or an odd item count; 5381 and 5382 as
// deserialize_item. `items` is unchanged on failure.
logger_parameters deserialize_logger_parameters(std::vector<std::wstring>& items);

// Reads the rest of the list into a record. With `logger` its three fields are copied and the list
// starts at "update_mode"; without it the list starts with the three logger pairs. 5380 for an
// empty list, an odd item count or items left after "public_key_txt".
fetchwright_parameters deserialize_fetchwright_parameters(const std::vector<std::wstring>& items,
                                                         const std::optional<logger_parameters>& logger);

// In this order: 5383 for an empty stop event name; 5384 when the destination directory (and, in
// server mode, the utilities' one) is not a directory, 5367 when it is empty; 5139 for a block
// size above 268435456; 5448 for an empty key.
void check_parameters(const fetchwright_parameters& parameters);

// One pair: the name at `current` must be `name`, its value follows. 5381 when the name or its
// value is missing; 5382 ("parameter_name = " and the name) for another name, and ("Can't convert
// " and the value) for a value that does not convert. `current` advances past the pair only on
// success.
using parameter_position = std::vector<std::wstring>::const_iterator;
void deserialize_item(const wchar_t* name, std::wstring& field, parameter_position& current, parameter_position end);
void deserialize_item(const wchar_t* name, std::uint16_t& field, parameter_position& current, parameter_position end);
void deserialize_item(const wchar_t* name, std::uint32_t& field, parameter_position& current, parameter_position end);
void deserialize_item(const wchar_t* name, bool& field, parameter_position& current, parameter_position end);
void deserialize_item(const wchar_t* name, update_mode& field, parameter_position& current, parameter_position end);
void deserialize_item(const wchar_t* name, update_source_type& field, parameter_position& current,
                      parameter_position end);
void deserialize_item(const wchar_t* name, proxy_mode_type& field, parameter_position& current, parameter_position end);
// The key: Base64 decoded into its bytes.
void deserialize_item(const wchar_t* name, std::vector<std::uint8_t>& field, parameter_position& current,
                      parameter_position end);

}  // namespace updater
