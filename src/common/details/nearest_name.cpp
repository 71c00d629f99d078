#include "common/nearest_name.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "logger/cpplogger.h"

namespace nearest_name {
namespace {

wchar_t fold(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Edits between a and b, a swap of neighbours counting as one (optimal string alignment).
std::size_t edit_distance(std::wstring_view a, std::wstring_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Whether a name `distance` edits away from `name` is still a slip of it: beyond a third of the
// longer name a hint names a different word, not a typo of this one.
bool within_reach(std::wstring_view name, std::wstring_view candidate, std::size_t distance) {
    return distance <= std::max<std::size_t>(1, std::max(name.size(), candidate.size()) / 3);
}

std::vector<std::wstring_view> split(std::wstring_view path, wchar_t separator) {
    std::vector<std::wstring_view> names;
    for (std::size_t from = 0;;) {
        const std::size_t at = path.find(separator, from);
        names.push_back(path.substr(from, at == std::wstring_view::npos ? std::wstring_view::npos : at - from));
        if (at == std::wstring_view::npos) return names;
        from = at + 1;
    }
}

// The names that differ when the two lists pair one to one; nullopt when a pair is neither the
// same name nor within reach.
std::optional<std::size_t> unequal_pairs(const std::vector<std::wstring_view>& a,
                                         const std::vector<std::wstring_view>& b) {
    if (a.size() != b.size()) return std::nullopt;
    std::size_t unequal = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t distance = edit_distance(a[i], b[i]);
        if (distance == 0) continue;
        if (!within_reach(a[i], b[i], distance)) return std::nullopt;
        ++unequal;
    }
    return unequal;
}

// How far two paths are apart as find_nearest_path pairs them; nullopt when they do not pair.
std::optional<std::size_t> path_distance(const std::vector<std::wstring_view>& path,
                                         const std::vector<std::wstring_view>& candidate) {
    if (path.size() == candidate.size()) return unequal_pairs(path, candidate);
    const bool path_longer = path.size() > candidate.size();
    const std::vector<std::wstring_view>& longer = path_longer ? path : candidate;
    const std::vector<std::wstring_view>& shorter = path_longer ? candidate : path;
    if (longer.size() != shorter.size() + 1) return std::nullopt;
    std::optional<std::size_t> best;
    // Never the last name: a path with a name below a candidate's, or a candidate's ancestor, is
    // a path of its own.
    for (std::size_t left_out = 0; left_out + 1 < longer.size(); ++left_out) {
        std::vector<std::wstring_view> rest = longer;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(left_out));
        const std::optional<std::size_t> unequal = unequal_pairs(rest, shorter);
        if (unequal && (!best || *unequal + 1 < *best)) best = *unequal + 1;
    }
    return best;
}

}  // namespace

std::wstring find_nearest(std::wstring_view name, const std::vector<std::wstring_view>& candidates) {
    ULVO_TRACE_SCOPE("nearest_name::find_nearest");
    std::wstring_view best;
    std::size_t best_distance = 0;
    for (const std::wstring_view candidate : candidates) {
        const std::size_t distance = edit_distance(name, candidate);
        if (!within_reach(name, candidate, distance)) continue;
        const auto length_gap = [&](std::wstring_view other) {
            return other.size() > name.size() ? other.size() - name.size() : name.size() - other.size();
        };
        if (best.empty() || distance < best_distance ||
            (distance == best_distance && length_gap(candidate) < length_gap(best))) {
            best = candidate;
            best_distance = distance;
        }
    }
    return std::wstring(best);
}

std::wstring find_nearest_path(std::wstring_view path, const std::vector<std::wstring_view>& candidates,
                               wchar_t separator) {
    ULVO_TRACE_SCOPE("nearest_name::find_nearest_path");
    const std::vector<std::wstring_view> names = split(path, separator);
    std::wstring_view best;
    std::size_t best_distance = 0;
    for (const std::wstring_view candidate : candidates) {
        const std::optional<std::size_t> distance = path_distance(names, split(candidate, separator));
        if (!distance) continue;
        if (*distance == 0) return {};  // the path is this candidate
        if (best.empty() || *distance < best_distance) {
            best = candidate;
            best_distance = *distance;
        }
    }
    return std::wstring(best);
}

}  // namespace nearest_name
