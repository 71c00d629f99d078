// Clearing a directory tree of what the service did not put there. The members that remove
// packages (one package, the old ones, the temporary ones, the unexpected subdirectories of the
// bases directory) are the package store's (package_store.h).
#pragma once

#include <set>
#include <string>

namespace management::updates::details {

// The deepest level the walk of remove_directory_recursive enters (the starting directory is 0).
inline constexpr int max_removal_depth = 10;

// Removes every subdirectory of `directory` whose name is not in `names_to_keep`, with what it
// holds; files directly in `directory` stay. Inside the removed subdirectories entries named in
// `names_to_keep` stay too, and so does a directory at max_removal_depth (logged), so their parents
// cannot be removed: "RemoveDirectoryW" ends the walk, with what was removed until then gone.
// Symbolic links and other special files are left alone, and the walk never follows a link: every
// step is relative to a directory it has open, so a directory swapped for a link is not entered.
// "CreateFileW" when `directory` cannot be opened (a symbolic link there included), "DeleteFileW"
// for a file that cannot be removed.
void remove_directory_recursive(const std::wstring& directory, const std::set<std::wstring>& names_to_keep);

}  // namespace management::updates::details
