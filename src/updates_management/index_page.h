// The clients' index page (the file named by the setting IndexPath): after a package became the
// current one, the start tag of its link to the latest update utility is rewritten to point at that
// package's utility, or at "no_utils.htm". The page is handled as bytes: one start tag is replaced,
// every other byte is written back as it was.
//
// The link is the first "a" element with id "last_update_util_ref_a" inside the content of the
// page's first "div" element, which must carry id "last_update_util_ref_div". Markers are ASCII and
// matched case-sensitively.
//
// The page is replaced atomically (a reader sees the old page or the new one, never a part) and
// keeps its mode, owner and group; a failure leaves it byte-identical. Any thread; writers of the
// page are serialized by the update service's run lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace management::updates {

// Rewrites the link for the utility at `util_file_path` (a path below BasesDir) or, when it is
// empty, for "no_utils.htm". Throws only application error 5646 "Cannot update index html file: %1"
// with the inner error's text: 5647 (no page; the text names it), 5316 (over 65536 bytes), 5649
// (no link), 5648 (the utility is not below BasesDir), and the errors of reading and writing.
void update_index_file(const std::wstring& util_file_path);

namespace details {
class settings_snapshot;
struct service_context;
}
// The same with BasesDir and IndexPath as `settings` holds them, IndexPath's directory claimed
// through `context` first (its refusal is the inner error).
void update_index_file(const details::service_context& context, details::settings_snapshot& settings,
                       const std::wstring& util_file_path);
// 5646 as update_index_file throws it when IndexPath names no existing file (5647, its text naming
// the page): an update checks this before its worker downloads anything.
void check_index_file_exists(details::settings_snapshot& settings);

namespace details {

struct index_html_part {
    enum kind_t : int { plain_text = 0, link_start_tag = 1 };
    int kind = plain_text;
    std::string bytes;
    bool operator==(const index_html_part&) const = default;
};

// (start, end) of the first start tag of `tag` in `text`: with an id, "<tag " whose first ">"
// comes after ` id="<id>"`; without, "<tag>". Nothing for an empty text or tag.
std::optional<std::pair<std::size_t, std::size_t>> find_element(std::string_view text, std::string_view tag,
                                                                std::string_view id);
// (start, length) of what lies between that start tag and the first "</tag>" of the whole text.
std::optional<std::pair<std::size_t, std::size_t>> find_element_content(std::string_view text, std::string_view tag,
                                                                        std::string_view id);
// (start, end) of the link's start tag in the page.
std::optional<std::pair<std::size_t, std::size_t>> find_last_update_util_link(std::string_view page);

// Three parts: the text before the link's start tag, the tag, the text after it. 5649 when there
// is no link.
std::vector<index_html_part> deserialize_index_html(const std::string& page);
// The parts' bytes in order.
std::string serialize_index_html(const std::vector<index_html_part>& parts);

// The link's new start tag for a target below the served "update/" path (UTF-8, '/' separators).
// The target comes from the update server, so '&', '"', '<' and '>' are written as entities.
std::string make_last_update_util_link(std::string_view target);

}  // namespace details
}  // namespace management::updates
