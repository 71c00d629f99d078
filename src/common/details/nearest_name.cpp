#include "common/nearest_name.h"

#include <algorithm>
#include <cstddef>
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

}  // namespace

std::wstring find_nearest(std::wstring_view name, const std::vector<std::wstring_view>& candidates) {
    ULVO_TRACE_SCOPE("nearest_name::find_nearest");
    std::wstring_view best;
    std::size_t best_distance = 0;
    for (const std::wstring_view candidate : candidates) {
        const std::size_t distance = edit_distance(name, candidate);
        // Beyond a third of the name a hint names a different word, not a typo of this one.
        const std::size_t allowed = std::max<std::size_t>(1, std::max(name.size(), candidate.size()) / 3);
        if (distance > allowed) continue;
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

}  // namespace nearest_name
