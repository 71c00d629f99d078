/*
 * Rewrites the start tag of the web index page's link to the latest update utility.
 * update_index_file checks that the page exists, claims its directory through the service context
 * and reads it. It splits the page into the text before the tag, the tag inside the div with its
 * id, and the text after. The tag is replaced by one whose href points below "update/" at the
 * utility's path relative to BasesDir, and the page is joined and published. Any failure along the
 * way is rethrown as index_page_update_failed carrying the caught text.
 */
#include "updates_management/index_page.h"

#include <exception>

#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updates_management/details/published_files.h"
#include "updates_management/service_context.h"

using common::app_error;

namespace management::updates {
namespace {

constexpr std::string_view div_tag = "div";
constexpr std::string_view div_id = "last_update_util_ref_div";
constexpr std::string_view link_tag = "a";
constexpr std::string_view link_id = "last_update_util_ref_a";
const wchar_t no_utils_page[] = L"no_utils.htm";

// The utility's path below BasesDir, without the separator: only a path inside the directory
// (not one of a sibling that shares its name's beginning) has an href there.
std::wstring relative_to_bases_dir(const std::wstring& base, const std::wstring& util_file_path) {
    // For base "/var/bases", "/var/bases/u/x.exe" gives "u/x.exe", while "/var/bases2/x.exe" is
    // refused because the character after the base is not a separator.
    const bool inside = !base.empty() && util_file_path.size() > base.size() + 1 &&
                        util_file_path.compare(0, base.size(), base) == 0 && util_file_path[base.size()] == L'/';
    if (!inside) {
        common::throw_application_error(app_error::href_of_utility_unknown, L"Update util file path : ", util_file_path,
                                        L", bases dir : ", base);
    }
    return util_file_path.substr(base.size() + 1);
}

std::string link_target(details::settings_snapshot& settings, const std::wstring& util_file_path) {
    // An empty path links to the no_utils page instead.
    if (util_file_path.empty()) return string_conversion::wide_to_utf8(no_utils_page);
    return string_conversion::wide_to_utf8(relative_to_bases_dir(settings.bases_dir(), util_file_path));
}

// 5647 naming the page and its setting, which the administrator has to mend.
void require_index_file(const std::wstring& index_path) {
    if (fs_utils::file_exists(index_path)) return;
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::file_not_exist),
                                             "File not exist: " + string_conversion::wide_to_utf8(index_path) +
                                                 " (IndexPath)"),
               L"index file path : ", index_path);
}

[[noreturn]] void throw_index_page_error(const std::exception& e) {
    ULVO_THROW(common::application_error(app_error::index_page_update_failed,
                                         {string_conversion::utf8_to_wide_lenient(e.what())}));
}

void rewrite_index_file(const details::service_context& context, details::settings_snapshot& settings,
                        const std::wstring& util_file_path) {
    const std::wstring index_path = settings.index_path();
    require_index_file(index_path);
    context.claim(L"directory of " + product_names::get_index_path_value_name(),
                  path_helpers::get_directory_path(index_path));
    const std::vector<std::uint8_t> bytes = fs_utils::read_file(index_path);
    // parts holds three entries with the link's start tag at index 1, or deserialize_index_html
    // has already thrown.
    std::vector<details::index_html_part> parts = details::deserialize_index_html(std::string(bytes.begin(), bytes.end()));
    parts[1].bytes = details::make_last_update_util_link(link_target(settings, util_file_path));
    const std::string page = details::serialize_index_html(parts);
    // Mode, owner and group stay; the web server reads the old page or the new one.
    details::publish_file(index_path, std::vector<std::uint8_t>(page.begin(), page.end()));
}

}  // namespace

// Takes its own context and settings snapshot for this one call.
void update_index_file(const std::wstring& util_file_path) {
    const details::service_context context;
    details::settings_snapshot settings = context.take_settings_snapshot();
    update_index_file(context, settings, util_file_path);
}

void update_index_file(const details::service_context& context, details::settings_snapshot& settings,
                       const std::wstring& util_file_path) {
    ULVO_TRACE_SCOPE("management::updates::update_index_file");
    // Every std::exception, including require_index_file's file_not_exist, becomes
    // index_page_update_failed with the caught text.
    try {
        rewrite_index_file(context, settings, util_file_path);
    } catch (const std::exception& e) {
        throw_index_page_error(e);
    }
}

void check_index_file_exists(details::settings_snapshot& settings) {
    ULVO_TRACE_SCOPE("management::updates::check_index_file_exists");
    try {
        require_index_file(settings.index_path());
    } catch (const std::exception& e) {
        throw_index_page_error(e);
    }
}

namespace details {

std::optional<std::pair<std::size_t, std::size_t>> find_element(std::string_view text, std::string_view tag,
                                                                std::string_view id) {
    // Only the first match in text is tried. Without an id the search text is "<tag>"; with one it
    // is "<tag ", and the id attribute must come before that tag's first '>'. For <div id="x"> and
    // id "x", start is 0 and close is 11, giving (0, 12).
    if (text.empty() || tag.empty()) return std::nullopt;
    // Appended, not joined with "<" +: GCC 12 takes that for an overlapping copy (-Wrestrict).
    std::string searched(1, '<');
    searched.append(tag).append(id.empty() ? ">" : " ");
    const std::size_t start = text.find(searched);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t after = start + searched.size();
    if (id.empty()) return std::make_pair(start, after);
    const std::size_t close = text.find('>', after);
    const std::size_t id_at = text.find("id=\"" + std::string(id) + "\"", after);
    if (close == std::string_view::npos || id_at == std::string_view::npos || id_at > close) return std::nullopt;
    return std::make_pair(start, close + 1);
}

std::optional<std::pair<std::size_t, std::size_t>> find_element_content(std::string_view text, std::string_view tag,
                                                                        std::string_view id) {
    const auto start_tag = find_element(text, tag, id);
    if (!start_tag) return std::nullopt;
    // The first closing tag anywhere in text is used and must not precede the start tag's end; the
    // result is the content's offset and length, not an end.
    const std::size_t closing = text.find("</" + std::string(tag) + ">");
    if (closing == std::string_view::npos || closing < start_tag->second) return std::nullopt;
    return std::make_pair(start_tag->second, closing - start_tag->second);
}

std::optional<std::pair<std::size_t, std::size_t>> find_last_update_util_link(std::string_view page) {
    const auto content = find_element_content(page, div_tag, div_id);
    if (!content) return std::nullopt;
    // The link is searched only within the div's content, and its offsets are shifted back onto
    // the whole page.
    const auto link = find_element(page.substr(content->first, content->second), link_tag, link_id);
    if (!link) return std::nullopt;
    return std::make_pair(content->first + link->first, content->first + link->second);
}

std::vector<index_html_part> deserialize_index_html(const std::string& page) {
    ULVO_TRACE_SCOPE("management::updates::details::deserialize_index_html");
    const auto link = find_last_update_util_link(page);
    if (!link) {
        common::throw_application_error(app_error::index_page_deserialization_failed, L"Invalid index file: ",
                                        string_conversion::utf8_to_wide_lenient(page));
    }
    // The parts are the text before, the tag itself and the text after; serialize_index_html joins
    // them back to the same bytes.
    return {{index_html_part::plain_text, page.substr(0, link->first)},
            {index_html_part::link_start_tag, page.substr(link->first, link->second - link->first)},
            {index_html_part::plain_text, page.substr(link->second)}};
}

std::string serialize_index_html(const std::vector<index_html_part>& parts) {
    std::string page;
    for (const index_html_part& part : parts) page += part.bytes;
    return page;
}

std::string make_last_update_util_link(std::string_view target) {
    std::string escaped;
    // Escapes the four characters that could end or break a double-quoted attribute: "a&b" becomes
    // "a&amp;b".
    for (const char c : target) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '"': escaped += "&quot;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += c; break;
        }
    }
    // The new tag keeps the id that find_element looks for, so the next rewrite finds it again.
    return "<a id=\"" + std::string(link_id) + "\" href=\"update/" + escaped + "\">";
}

}  // namespace details
}  // namespace management::updates
