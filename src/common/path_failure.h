// Why a path that a setting names could not be used, in the words an administrator acts on: which
// directory on the way is missing or is no directory, else the system's cause; never the name of a
// system call. For the failures of the directories and files the service makes or opens for a
// start or a job, which reach an administrator in a refused start or a failed job's event.
//
// No shared state: any thread may call at any time. Looking at the path reads the file system as
// it is when the text is made, which may differ from what the failed operation met.
#pragma once

#include <string>
#include <system_error>

#include "error_lib/win32_error.h"

namespace path_failure {

// What is missing on the way to the absolute `path`: "it does not exist" when only `path` itself
// is missing; "its parent directory <dir> does not exist" or "the directory <dir> above it does not
// exist" for the nearest missing directory above it; "<entry> on its path is not a directory" for
// a file in the way. Empty when everything on the way exists, or the way cannot be looked at.
std::string missing_on_path(const std::wstring& path);

// Why an operation on `path` failed with `code` (win32 category), as a clause for after a colon:
// missing_on_path for a path that was not found (2, 3) where it tells what is missing, else the
// code's cause without its number (win32::cause_text: "Access is denied.").
std::string cause(const std::wstring& path, const std::error_code& code);

// As win32::exception_about, with the cause told for `path`: "<what_failed>: <cause>".
win32::exception exception_about(const std::error_code& code, const std::wstring& path, const std::string& what_failed);

// The failure of a directory the service creates or opens: an exception with `code` whose text is
// "Could not <verb> the directory <path> (<setting>): <cause>". `setting` names where the path
// comes from ("BasesDir", "the staging directory in ConfigsDir /etc/ulvo").
win32::exception directory_failure(const std::error_code& code, const std::string& verb, const std::wstring& path,
                                   const std::wstring& setting);

}  // namespace path_failure
