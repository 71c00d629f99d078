// The name of a list that a mistyped one most likely meant, for "did you mean" hints.
//
// Pure function; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nearest_name {

// The candidate closest to `name` by edits of one character (insert, delete, replace, or swap of
// two neighbours; ASCII letter case ignored), when at most a third of the longer name's
// characters (at least one) must change; empty when none is that close. Of equally close
// candidates the one nearest in length wins ("list_updatez" means "list_updates", not
// "list_update"), then the first.
std::wstring find_nearest(std::wstring_view name, const std::vector<std::wstring_view>& candidates);

// The candidate path (names joined by `separator`) that `path` most likely meant: their names
// pair in order, each pair the same (ASCII letter case ignored) or as close as find_nearest asks,
// with at most one name of either left out, never its last one (a path below a candidate, or one
// of its ancestors, is a path of its own). Empty when none pairs so, or when `path` is one of them.
// Of several, the one with the fewest names changed or left out wins, then the first.
std::wstring find_nearest_path(std::wstring_view path, const std::vector<std::wstring_view>& candidates,
                               wchar_t separator);

}  // namespace nearest_name
