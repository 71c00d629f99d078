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

#include "updater_lib/release_date.h"
#include "updater_lib/update_information.h"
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

// The time limit of each information file's pull, in seconds, unless the download limit
// (`file_download_timeout_sec`) is shorter.
inline constexpr std::int64_t information_file_timeout_seconds = 120;
// The most of an information file that is fetched and read.
inline constexpr std::uint64_t max_information_file_size = 65536;

// The run, in order: the pull function of the source; the cancel event opened for waiting as the
// token; the keys (the parameters' key, then `builtin_key`'s); "info2.txt" (a missing one, win32
// error 2 or 5655, leads to "info.txt" and 5656 "8.2", or 5655 when that is missing too, each
// naming info2.txt where it was looked for); its record; 5651 for another product (named); -2
// when is_up_to_date; "info.txt" (may be missing); the package, opened and verified with both keys
// (its errors, a failed signature naming the package where the source has it), 5387 for another compatibility version; in server mode the utility, moved to the
// utilities directory; the package moved, the information files moved or deleted as copy_info_txt
// says. Returns the release date, the package's path, the utility's path or "", the version.
// Cancellation (5391), or any failure while the task is canceled, returns -3. The ".part" files
// of the run are removed on every outcome but success (a guard that cannot remove one logs it).
update_result run_update(const fetchwright_parameters& parameters, const public_key_source& builtin_key);

// True when the record's release is not later than `previous_release_date` (is_later_release of
// the parsed dates, however either is spelt). An empty previous text is never up to date. 5388 /
// 5390 for a text that does not parse; 5354 when the record's date is out of range or names a day
// its month does not have. The previous date is the service's own record and is only parsed.
bool is_up_to_date(const update_information& information, const std::wstring& previous_release_date);

namespace details {

// Test seams of a run: `after_pull` is called with each remote name once its pull has succeeded.
struct run_hooks {
    std::function<void(const std::wstring& remote_file_name)> after_pull;
};
update_result run_update(const fetchwright_parameters& parameters, const public_key_source& builtin_key,
                         const run_hooks& hooks);

}  // namespace details

}  // namespace updater
