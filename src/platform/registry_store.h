// The registry file on disk: where it is, how it is read and how it is replaced.
//
// Readers take no lock: they read and parse the whole file, which writers only ever replace by a
// rename, so a reader sees either the old or the new file, never a mix. The parsed document is
// kept per path while the file stays the same (device, inode, size, modification and change
// time), so a read of an unchanged file costs one stat; it is trusted only when the file's change
// time lies more than the file systems' time granularity (2 s) before the moment it was read,
// since a file changed within that window could change again with the same times. A write by this
// process replaces the kept document. Writers serialize on a
// lock file beside the registry file ("<file>.lock", an open-file-description lock, which needs
// write access to that file, so an account that may only read the registry cannot hold writers
// up). A write reads the current file under the lock, edits it, writes "<file>.tmp" with the old
// file's mode (and, for root, owner), syncs it, renames it over the file and syncs the directory
// (platform::replace_file). A corrupt file is never replaced: the installer's values are not lost
// to a file that holds one new value.
//
// A symbolic link at the registry path is read through but never written through: a write fails
// with result_symbolic_link and changes nothing, since replacing the link would leave its target
// behind as a stale copy. Point ULVO_REGISTRY at the file itself.
//
// A process that takes its settings from the file only while no account but root and its own may
// change it (the service: judge_every_read) judges the file on every read and every write, as
// platform::check_path_writers judges a path, and reads the object that check ended on, so a link
// or directory swapped after the check leads the read nowhere else. A file found open to another
// account is not used: a read gives the document of the path's last trusted read (the settings
// the process last trusted), or result_untrusted when there was none, and a write is refused with
// result_untrusted.
//
// Results are Win32 numbers, as the registry calls return them: 0 success, 2 missing file, 1009
// corrupt file (also anything but a regular file at the path), 87 a value that would make the file
// too large, result_symbolic_link a write through a link, result_untrusted a file another account
// may change (judged reads only), else the number of the errno of the failed call
// (error_lib/last_error.h). Nothing here logs or throws except for allocation failure.
// Every function may run on any thread, and in any number of processes, at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/access_control.h"
#include "platform/registry_text.h"

namespace platform::registry {

inline constexpr std::uint32_t result_success = 0;
inline constexpr std::uint32_t result_not_found = 2;
inline constexpr std::uint32_t result_invalid_handle = 6;
inline constexpr std::uint32_t result_invalid_parameter = 87;
inline constexpr std::uint32_t result_more_data = 234;
inline constexpr std::uint32_t result_corrupt = 1009;
// ELOOP as error_lib numbers an errno it has no Win32 code for.
inline constexpr std::uint32_t result_symbolic_link = 0x20000000u | 40u;
// EPERM as error_lib numbers an errno it has no Win32 code for (EPERM itself maps to 5, so this
// number stands for nothing else).
inline constexpr std::uint32_t result_untrusted = 0x20000000u | 1u;

inline constexpr const char* default_registry_file = "/etc/ulvo/registry.reg";

// Told, on the reading thread and outside every lock of this module, when a judged path becomes
// open to another account (`writer` says what lets it) and when it is trusted again (nullptr).
// It must not throw; anything it throws is dropped.
using trust_observer = std::function<void(const std::string& path, const directory_owner* writer)>;
// From now on, every read and write of this process judges the file first (see above), and
// `observer` hears of each change of the verdict. For the whole process; not undone.
void judge_every_read(trust_observer observer);
// $ULVO_REGISTRY when it is set and not empty, else default_registry_file. Read on every call.
std::string registry_file_path();

// Reads and parses the file at `path`, or gives the kept document of an unchanged file. The
// document is shared and must not be changed. On 1009, `failure` (when given) says what is wrong.
std::uint32_t load_shared(const std::string& path, std::shared_ptr<const document>& out,
                          parse_failure* failure = nullptr);
// The same as a copy the caller may edit.
std::uint32_t load(const std::string& path, document& out, parse_failure* failure = nullptr);

// Under the writers' lock: loads the file (a missing file starts as an empty document), runs
// `edit`, and replaces the file when `edit` returns true. A corrupt file gives 1009 and stays
// byte for byte as it was; `edit` is not run then. On any failure the file is unchanged and no
// temporary file is left behind.
std::uint32_t update(const std::string& path, const std::function<bool(document&)>& edit,
                     parse_failure* failure = nullptr);

namespace testing {
// Called by update() after the temporary file is written and synced, just before the rename. A
// non-zero errno value it returns fails the write as if the rename had failed with it. Pass an
// empty function to remove it. Not synchronized: set it before writers start.
void set_before_rename_hook(std::function<int()> hook);
// Called by a judged read between the judgment and the read of what was judged, each time the
// file is read rather than taken from the kept document. Not synchronized, as above.
void set_before_judged_read_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace platform::registry
