/*
 * Cleans up after update tasks that ended before committing, then makes the published information
 * files and index page agree with the current package. It removes publishing leftovers and deletes
 * files named in staging file lists that no package or utility row refers to, but only in the
 * current packages directory and its utils subdirectory. It then restores each list's published
 * file and removes staging leftovers. Last, it compares the names in both info files and the index
 * page's utility link with those built for the current package and republishes both on any
 * mismatch. Errors are logged and never leave the method.
 */
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"
#include "platform/files.h"
#include "updater_lib/updater_common.h"
#include "updater_lib/update_information.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/details/files_list_names.h"
#include "updates_management/details/package_copy.h"
#include "updates_management/details/published_files.h"
#include "updates_management/details/update_staging.h"
#include "updates_management/bases_directory.h"
#include "updates_management/index_page.h"
#include "updates_management/package_store.h"
#include "updates_management/publisher.h"

namespace management::updates::details {
namespace {

// Splits the file on '\n' and decodes each line leniently from UTF-8; empty lines are skipped, a
// '\r' stays in its line, and bytes after the last newline are not returned.
std::vector<std::wstring> read_list(const std::wstring& path) {
    const std::vector<std::uint8_t> bytes = fs_utils::read_file(path);
    std::vector<std::wstring> lines;
    std::string line;
    for (const std::uint8_t byte : bytes) {
        if (byte != '\n') {
            line.push_back(static_cast<char>(byte));
            continue;
        }
        if (!line.empty()) lines.push_back(string_conversion::utf8_to_wide_lenient(line));
        line.clear();
    }
    return lines;
}

// The file and utility names an information file gives, as the reader sees them.
std::optional<std::pair<std::wstring, std::wstring>> names_in(const std::vector<std::uint8_t>& bytes) {
    try {
        // A parse failure yields nullopt, which compares unequal to any expected pair, so an
        // unreadable file counts as differing.
        const updater::update_information record = updater::deserialize_update_information(bytes);
        return std::make_pair(record.update_file_name, record.update_util_file_name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the index page links another utility than `utility` (the current package's, or none).
// A page that is missing or has no link is left to the next rewrite, which reports it.
bool index_links_another_utility(settings_snapshot& settings, const std::wstring& utility) {
    const std::wstring base = settings.bases_dir();
    std::wstring target = L"no_utils.htm";
    if (!utility.empty()) {
        // The utility must lie under the bases directory: with base "/b" and utility
        // "/b/utils/u.exe" the link target is "utils/u.exe", while a path outside it returns
        // false.
        if (utility.size() <= base.size() + 1 || utility.compare(0, base.size(), base) != 0 || utility[base.size()] != L'/') {
            return false;
        }
        target = utility.substr(base.size() + 1);
    }
    try {
        const std::vector<std::uint8_t> bytes = fs_utils::read_file(settings.index_path());
        const std::vector<index_html_part> parts = deserialize_index_html(std::string(bytes.begin(), bytes.end()));
        // at(1) throws on a page with fewer than two parts, and the catch turns that into false.
        return parts.at(1).bytes != make_last_update_util_link(string_conversion::wide_to_utf8(target));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void publisher::recover_interrupted_update_tasks() noexcept {
    settings_snapshot settings = context_.take_settings_snapshot();
    remove_publishing_leftovers(settings);
    try {
        ULVO_TRACE_SCOPE("management::updates::details::publisher::recover_interrupted_update_tasks");
        const std::wstring configs = settings.configs_dir();
        const std::wstring root = get_staging_root(configs);
        const std::wstring packages = get_bases_dir_for_current_version(settings.bases_dir());
        const std::wstring utils = path_helpers::concatenate_paths(packages, L"utils");

        std::set<std::wstring> stored;
        persistence::sqlite_storage& storage = *context_.storage;
        for (const update_package_info_t& row : storage.filter_objects(persistence::query_filter<update_package_info_t>())) {
            // Every path a package or utility row names is kept, even when a list names it.
            stored.insert(field::package_file_path(row));
        }
        for (const update_util_info_t& row : storage.filter_objects(persistence::query_filter<update_util_info_t>())) {
            stored.insert(field::util_file_path(row));
        }

        std::vector<std::wstring> lists;
        platform::list_directory(string_conversion::wide_to_utf8(root), [&](const std::string& name, platform::entry_kind kind) {
            if (kind == platform::entry_kind::regular && is_files_list_name(name)) {
                lists.push_back(path_helpers::concatenate_paths(root, string_conversion::utf8_to_wide_lenient(name)));
            }
            return true;
        });
        for (const std::wstring& list : lists) {
            try {
                for (const std::wstring& path : read_list(list)) {
                    if (stored.count(path) != 0) continue;
                    const std::wstring directory = path_helpers::trim_last_slash(path_helpers::get_directory_path(path));
                    // Only the two directories a task ever writes; the list is the service's own,
                    // but a path elsewhere has no business being removed.
                    if (directory != packages && directory != utils) continue;
                    ULVO_LOG(info) << L"Removing a file of an update that never committed: " << path;
                    if (!remove_file_in(directory, path_helpers::get_file_name(path))) {
                        ULVO_LOG(error) << L"Failed to remove " << path;
                    }
                }
                // The list's published file is restored with no saved bytes once its files are
                // handled, whether or not each removal succeeded.
                restore_published_file(saved_file{list, std::nullopt});
            } catch (const std::exception& e) {
                ULVO_LOG(error) << L"Failed to settle the update list " << list << L": " << exception_text(e);
            }
        }
        remove_staging_leftovers(configs);

        const std::int64_t current = packages_.get_current_update_id_safe();
        // Without a current package id there is nothing to compare the published files with.
        if (current <= 0) return;
        const update_package_info_t row = packages_.get_update_package_info(current);
        std::wstring utility;
        // When several utility rows have field 0 equal to current, the last one read is used.
        for (const update_util_info_t& u : storage.filter_objects_by_field<update_util_info_t>(0, current)) {
            utility = field::util_file_path(u);
        }
        const updater::update_information expected_record = information_record(row, utility);
        const auto expected = names_in(updater::serialize_update_information(expected_record));
        // The first info file is compared with a record that has no utility and no product, so its
        // expected utility name is empty.
        updater::update_information without_utility = expected_record;
        without_utility.update_util_file_name.clear();
        without_utility.product.clear();
        const auto expected_info = names_in(updater::serialize_update_information(without_utility));

        const published_files published = save_published_files(settings);
        // A missing info2 counts as differing; a missing info file does not.
        const bool info2_differs = !published.info2.bytes || names_in(*published.info2.bytes) != expected;
        const bool info_differs = published.info.bytes && names_in(*published.info.bytes) != expected_info;
        // Republishing happens only when at least one of the three checks finds a difference.
        if (!info2_differs && !info_differs && !index_links_another_utility(settings, utility)) return;
        ULVO_LOG(warn) << L"The information files or the index page name another package than the current one (id "
                       << current << L"); they are published again for it.";
        update_info_file(current, settings);
        update_index_file(context_, settings, utility);
    } catch (const std::exception& e) {
        try {
            ULVO_LOG(error) << L"Recovery of interrupted updates failed: " << exception_text(e);
        } catch (...) {
        }
    }
}

}  // namespace management::updates::details
